/*
 * Checks that CDXReference keeps both value and null state through copying and assignment, and
 * that CSqlNumberArray stores null numbers as entries of their own and answers an index out of
 * range with null.
 */
#include "platform/repos/dxreference.h"
#include "platform/repos/sqlnumberarray.h"

#include <gtest/gtest.h>

namespace {

TEST(DXReference, ConstructionAndAssignmentKeepValueAndNullState) {
  CDXReference r;
  EXPECT_EQ(r.is_null(), 1);
  // Zero is a value, distinct from null.
  r = 0;
  EXPECT_EQ(r.is_null(), 0);
  EXPECT_TRUE(r == CSqlNumber(0));

  CDXReference id(CSqlNumber("123456789012345678901234567890"));
  CDXReference copy(id);
  EXPECT_TRUE(copy == id);
  CDXReference other;
  other = id;
  EXPECT_TRUE(other == id);
  other = CDXReference();
  EXPECT_EQ(other.is_null(), 1);
  other = CSqlNumber(-5);
  EXPECT_EQ(long(other), -5);
}

TEST(SqlNumberArray, AddGetAtRemoveAll) {
  CSqlNumberArray a;
  EXPECT_EQ(a.GetSize(), 0);
  // Add returns the index of the new entry, so the first call gives 0, which is not a failure code
  // here.
  EXPECT_EQ(a.Add(CSqlNumber(7)), 0);
  EXPECT_EQ(a.Add(CSqlNumber()), 1);
  EXPECT_EQ(a.Add(CSqlNumber("12.5")), 2);
  EXPECT_EQ(a.GetSize(), 3);
  EXPECT_TRUE(a.GetAt(0) == CSqlNumber(7));
  EXPECT_EQ(a.GetAt(1).is_null(), 1);
  EXPECT_TRUE(a.GetAt(2) == CSqlNumber("12.5"));

  // GetAt hands out a copy: changing it leaves the entry alone.
  CSqlNumber got = a.GetAt(0);
  got.set_null();
  EXPECT_TRUE(a.GetAt(0) == CSqlNumber(7));

  EXPECT_EQ(a.GetAt(3).is_null(), 1);
  EXPECT_EQ(a.GetAt(-1).is_null(), 1);

  a.RemoveAll();
  EXPECT_EQ(a.GetSize(), 0);
  CObject* asObject = &a;  // a CObject, deletable through the base
  EXPECT_NE(asObject, nullptr);
}

}  // namespace
