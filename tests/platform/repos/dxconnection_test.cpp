/*
 * Checks the lookup between element type ids and names, and the schema functions that fill the
 * tables behind it. The fixture writes three types through a connection of its own, which closes
 * before the test opens a CDXConnection on the same file. Lookups report failure by value: an
 * empty string for a name, a null number for an id, both for unknown keys and for a connection
 * that was not made.
 */
#include "platform/repos/dxconnection.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/repos/schema.h"
#include "repos_fixture.h"

namespace {

using repos_test::MakeRepository;
using repos_test::TempDir;

// At 38 digits this exceeds any 64-bit integer and the precision of a double, so a detour through
// either would change it.
const std::string kBigId = "12345678901234567890123456789012345678";

class DXConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("repo.db");
    MakeRepository(path, nullptr, nullptr);
    CSqlConnection writer(path.c_str());
    ASSERT_EQ(ReposAddElementType(writer, CSqlNumber(17), "Table"), 0);
    ASSERT_EQ(ReposAddElementType(writer, CSqlNumber(kBigId.c_str()), "Big"), 0);
    ASSERT_EQ(ReposAddElementType(writer, CSqlNumber(-3), "O'Brien \"quoted\""), 0);
  }
  TempDir dir;
  std::string path;
};

TEST_F(DXConnectionTest, NamesAndIdsResolveBothWays) {
  // This test opens the file with the "sqlite:" prefix, the others by bare path; both forms
  // connect.
  CDXConnection dx(("sqlite:" + path).c_str());
  ASSERT_EQ(dx.get_connection().is_connected(), 1);
  EXPECT_EQ(&dx.get_connection(), &dx.get_connection());

  struct Case {
    const char* id;
    const char* name;
  } cases[] = {{"17", "Table"}, {kBigId.c_str(), "Big"}, {"-3", "O'Brien \"quoted\""}};
  for (const Case& c : cases) {
    EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(c.id)), c.name);
    CSqlNumber id = dx.ElemDefFromName(c.name);
    EXPECT_TRUE(id == CSqlNumber(c.id)) << c.name;
  }
  // The id is matched by value, whatever text it was made from.
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(" 017.000")), "Table");
}

TEST_F(DXConnectionTest, UnknownIdsAndNamesGiveEmptyTextAndNull) {
  CDXConnection dx(path.c_str());
  // 17.5 must not be rounded or cut to the existing id 17.
  for (const char* id : {"18", "0", "17.5"}) {
    const char* name = dx.ElemNameFromDef(CSqlNumber(id));
    ASSERT_NE(name, nullptr) << id;
    EXPECT_STREQ(name, "") << id;
  }
  ASSERT_NE(dx.ElemNameFromDef(CSqlNumber()), nullptr);
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber()), "");

  // Names match exactly, with case and trailing blanks counting. The last one must be compared as
  // plain data: pasted into the SQL text, its quotes would turn the condition into one that is
  // true for all rows.
  for (const char* name : {"table", "Table ", "", "x' or '1'='1"}) {
    EXPECT_EQ(dx.ElemDefFromName(name).is_null(), 1) << name;
  }
  EXPECT_EQ(dx.ElemDefFromName(nullptr).is_null(), 1);

  // A connection that never connected answers the same way.
  CDXConnection none(dir.File("missing.db").c_str());
  EXPECT_EQ(none.get_connection().is_connected(), 0);
  EXPECT_STREQ(none.ElemNameFromDef(CSqlNumber(17)), "");
  EXPECT_EQ(none.ElemDefFromName("Table").is_null(), 1);
}

TEST_F(DXConnectionTest, ReturnedNameStaysValidUntilTheNextCall) {
  CDXConnection dx(path.c_str());
  const char* first = dx.ElemNameFromDef(CSqlNumber(17));
  // The text is copied because the later ElemNameFromDef call may overwrite what first points to;
  // from then on the test looks at copy alone.
  std::string copy = first;
  dx.ElemDefFromName("Big");  // a name lookup does not disturb it
  EXPECT_STREQ(first, "Table");
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(-3)), "O'Brien \"quoted\"");
  EXPECT_EQ(copy, "Table");
}

// Creating the schema and setting an item can be repeated, but adding an element type cannot: ids
// and names must each be unique, and an id must be a whole, non-null number.
TEST(ReposSchema, CreatesTablesOnceAndRefusesBadTypes) {
  TempDir dir;
  const std::string path = dir.File("repo.db");
  CSqlConnection c;
  ASSERT_EQ(c.connect(path.c_str(), true), 0) << c.last_error();
  std::string error;
  ASSERT_EQ(ReposCreateSchema(c, &error), 0) << error;
  ASSERT_EQ(ReposSetInfo(c, "UUID", "first", &error), 0) << error;
  ASSERT_EQ(ReposCreateSchema(c, &error), 0) << "a second run keeps the tables: " << error;
  ASSERT_EQ(ReposSetInfo(c, "UUID", "second", &error), 0) << "replaces: " << error;

  ASSERT_EQ(ReposAddElementType(c, CSqlNumber(1), "A", &error), 0) << error;
  // The refused calls leave the connection usable and add no row, which the empty name for id 2
  // confirms below.
  EXPECT_NE(ReposAddElementType(c, CSqlNumber(1), "B"), 0) << "duplicate id";
  EXPECT_NE(ReposAddElementType(c, CSqlNumber(2), "A"), 0) << "duplicate name";
  EXPECT_NE(ReposAddElementType(c, CSqlNumber(), "C"), 0) << "NULL id";
  EXPECT_NE(ReposAddElementType(c, CSqlNumber("2.5"), "C"), 0) << "fractional id";
  EXPECT_NE(ReposAddElementType(c, CSqlNumber(3), nullptr), 0);
  EXPECT_NE(ReposSetInfo(c, nullptr, "x"), 0);

  CDXConnection dx(path.c_str());
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(1)), "A");
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(2)), "");

  // Without a connection the schema call fails and puts a reason into error.
  CSqlConnection closed;
  EXPECT_NE(ReposCreateSchema(closed, &error), 0);
  EXPECT_NE(error, "");
}

}  // namespace
