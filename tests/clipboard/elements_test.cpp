/*
 * Checks that the element records CClipElement and CTQbElementDefn behave as plain values: they
 * copy what they are given, carry NULLs through assignment and free themselves through base
 * pointers. CTQbElementDefn extends the basic record with an auxiliary number and an operation
 * type, which have to travel with the rest. A null number pointer passed in becomes a NULL field.
 * The type name is limited to 240 characters, and a cut is reported only while diagnostic mask
 * 4740 is on.
 */
#include "tqbsvc/elements.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/diag/diag_capture.h"

namespace {

// Used here only on numbers that are not NULL; NULL is tested with is_null instead. The longest
// value has 30 digits, well within the 64 bytes.
std::string Text(const CSqlNumber& n) {
  char buf[64];
  n.to_char(buf, sizeof buf, nullptr);
  return buf;
}

TEST(ClipElement, DefaultRecordsHoldNullsAndAnEmptyName) {
  CClipElement e;
  for (const CSqlNumber* n : {e.GetElementId(), e.GetSecondId(), e.GetExtraNumber1(),
                              e.GetExtraNumber2(), e.GetTypeId()})
    EXPECT_TRUE(n->is_null());
  EXPECT_STREQ(e.GetTypeName(), "");

  CTQbElementDefn d;
  EXPECT_TRUE(d.GetAuxNumber()->is_null());
  EXPECT_TRUE(d.GetElementId()->is_null());
  EXPECT_EQ(d.GetOpType(), 0);
}

TEST(ClipElement, ConstructorCopiesValuesAndNullPointersGiveNull) {
  // Thirty digits are more than a 64-bit integer can hold, so the comparison further down fails if
  // a number ever passes through a built-in integer type.
  CSqlNumber id(17), type(3), second(5), x1("123456789012345678901234567890");
  CClipElement withNulls(id, nullptr, type, "Table", nullptr, nullptr);
  EXPECT_EQ(Text(*withNulls.GetElementId()), "17");
  EXPECT_EQ(Text(*withNulls.GetTypeId()), "3");
  EXPECT_STREQ(withNulls.GetTypeName(), "Table");
  EXPECT_TRUE(withNulls.GetSecondId()->is_null());
  EXPECT_TRUE(withNulls.GetExtraNumber1()->is_null());
  EXPECT_TRUE(withNulls.GetExtraNumber2()->is_null());

  // The same variable feeds both the second id and the second extra number. Each must take its own
  // copy: after the variable becomes 99, both still read 5.
  CClipElement full(id, &second, type, "T", &x1, &second);
  // The record holds copies: changing the caller's numbers changes nothing.
  second = CSqlNumber(99);
  id.set_null();
  EXPECT_EQ(Text(*full.GetElementId()), "17");
  EXPECT_EQ(Text(*full.GetSecondId()), "5");
  EXPECT_EQ(Text(*full.GetExtraNumber1()), "123456789012345678901234567890");
  EXPECT_EQ(Text(*full.GetExtraNumber2()), "5");

  // The number 0 is a value, not NULL.
  CClipElement zero(CSqlNumber(0), nullptr, CSqlNumber(0), "", nullptr, nullptr);
  EXPECT_FALSE(zero.GetElementId()->is_null());
  EXPECT_FALSE(zero.GetTypeId()->is_null());
}

struct NameCase {
  size_t length;
  int masks;  // 0: none, 1: 4740, 2: 256 only
  bool reported;
};

class TypeNameLength : public testing::TestWithParam<NameCase> {};

TEST_P(TypeNameLength, NameIsCutTo240AndReportedOnlyUnderMask4740) {
  const NameCase& c = GetParam();
  // The capture has to exist before the record is built, because the constructor does the
  // reporting. The chosen capture is constructed in place, without a copy or move.
  DiagCapture capture = c.masks == 1 ? DiagCapture({4740}) : c.masks == 2 ? DiagCapture({256})
                                                                         : DiagCapture();
  std::string name;
  // Cycling through the alphabet makes a shifted or misplaced cut visible, where a single repeated
  // letter would show only a wrong length.
  for (size_t i = 0; i < c.length; ++i) name += static_cast<char>('a' + i % 26);
  CTQbElementDefn e(CSqlNumber(1), nullptr, nullptr, CSqlNumber(2), name.c_str(), nullptr,
                    nullptr, TQbOpSelect);
  // For names shorter than 240 characters substr returns the whole text, so one expectation covers
  // both cases: 239 stays 239, and 241 becomes 240.
  EXPECT_EQ(std::string(e.GetTypeName()), name.substr(0, 240));
  auto failed = capture.FailedLines();
  if (c.reported) {
    // One report for each name, however much is lost: 5000 characters give a single line, as 241
    // do. The line number is only required to be positive, so the reporting code may move.
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].first, "tqcclipm");
    EXPECT_GT(failed[0].second, 0);
  } else {
    EXPECT_TRUE(failed.empty());
  }
}

// Lengths 239, 240 and 241 bracket the limit: 240 still fits and is not reported, while 241 loses
// one character and is. The last two cases repeat 241 without mask 4740, where the cut still
// happens but silently.
INSTANTIATE_TEST_SUITE_P(Cases, TypeNameLength,
                         testing::Values(NameCase{0, 1, false}, NameCase{239, 1, false},
                                         NameCase{240, 1, false}, NameCase{241, 1, true},
                                         NameCase{5000, 1, true}, NameCase{241, 0, false},
                                         NameCase{241, 2, false}));

TEST(ClipElement, AssignmentCopiesNullsToo) {
  CSqlNumber five(5), x(8);
  CClipElement source(CSqlNumber(1), nullptr, CSqlNumber(2), "Src", nullptr, nullptr);
  // Every field of the target starts out filled, with a longer name, so that anything assignment
  // fails to overwrite shows up: the 5 and both 8s must become NULL, and nothing of the old name
  // may follow "Src".
  CClipElement target(CSqlNumber(9), &five, CSqlNumber(9), "a longer target name", &x, &x);
  target = source;
  EXPECT_EQ(Text(*target.GetElementId()), "1");
  EXPECT_TRUE(target.GetSecondId()->is_null());
  EXPECT_TRUE(target.GetExtraNumber1()->is_null());
  EXPECT_TRUE(target.GetExtraNumber2()->is_null());
  EXPECT_EQ(Text(*target.GetTypeId()), "2");
  EXPECT_STREQ(target.GetTypeName(), "Src");
}

TEST(TQbElementDefn, AssignmentAndCopyCarryAuxNumberAndOpType) {
  CSqlNumber aux(44);
  CTQbElementDefn sel(CSqlNumber(1), nullptr, nullptr, CSqlNumber(2), "S", nullptr, nullptr,
                      TQbOpSelect);
  EXPECT_TRUE(sel.GetAuxNumber()->is_null());
  EXPECT_EQ(sel.GetOpType(), 4);

  // The operation type is stored as given, without a range check, so 37 comes back as 37.
  CTQbElementDefn other(CSqlNumber(7), nullptr, &aux, CSqlNumber(8), "O", nullptr, nullptr,
                        static_cast<TQbOpType>(37));
  EXPECT_EQ(Text(*other.GetAuxNumber()), "44");
  EXPECT_EQ(other.GetOpType(), 37);
  // A NULL must replace the 44 and the type 4 must replace 37. An assignment that handled only the
  // base record's fields would leave both old values in place.
  other = sel;
  EXPECT_TRUE(other.GetAuxNumber()->is_null());
  EXPECT_EQ(other.GetOpType(), 4);
  EXPECT_EQ(Text(*other.GetElementId()), "1");

  CTQbElementDefn copy(CTQbElementDefn(CSqlNumber(3), nullptr, &aux, CSqlNumber(4), "C", nullptr,
                                       nullptr, static_cast<TQbOpType>(99)));
  EXPECT_EQ(Text(*copy.GetAuxNumber()), "44");
  EXPECT_EQ(copy.GetOpType(), 99);
  EXPECT_STREQ(copy.GetTypeName(), "C");
}

TEST(ClipElement, AccessorsAndSettersReachTheFieldsThemselves) {
  CSqlNumber n(12);
  CClipElement e(CSqlNumber(1), nullptr, CSqlNumber(2), "", nullptr, nullptr);
  *e.GetSecondId() = CSqlNumber(6);
  // GetTypeName gives the record's own writable buffer. strcpy checks no length, so whoever writes
  // this way must keep within the name limit.
  std::strcpy(e.GetTypeName(), "Renamed");
  e.SetExtraNumber1(&n);
  e.SetExtraNumber2(&n);
  EXPECT_EQ(Text(*e.GetSecondId()), "6");
  EXPECT_STREQ(e.GetTypeName(), "Renamed");
  EXPECT_EQ(Text(*e.GetExtraNumber1()), "12");
  // Both extra numbers were set from the same variable, yet clearing one leaves the other at 12.
  e.SetExtraNumber2(nullptr);
  EXPECT_TRUE(e.GetExtraNumber2()->is_null());
  EXPECT_EQ(Text(*e.GetExtraNumber1()), "12");
}

TEST(ClipElement, VirtualSlotsAreCObjects) {
  CTQbElementDefn d;
  const CObject& o = d;
  // The records have no runtime class of their own, so runtime class information cannot tell them
  // from a plain CObject.
  EXPECT_EQ(o.GetRuntimeClass(), RUNTIME_CLASS(CObject));
}

// Watches the destructor of the most derived class; deleting through a base
// pointer must reach it.
int g_destroyed = 0;
struct WatchedElement : CTQbElementDefn {
  ~WatchedElement() override { ++g_destroyed; }
};

TEST(TQbElementDefn, DeletingThroughABasePointerRunsTheWholeChain) {
  // The counter is global and would carry over if the test were repeated in one process.
  g_destroyed = 0;
  CObject* o = new WatchedElement;
  delete o;
  CClipObject* c = new WatchedElement;
  delete c;
  // One for each delete, the first through CObject and the second through CClipObject.
  EXPECT_EQ(g_destroyed, 2);
}

}  // namespace
