/*
 * Checks the lookup between element type ids and names in a repository's dictionary, in both
 * directions, and the functions that create and fill its tables. The fixture writes three rows
 * through one connection, and its tests read them back through a CDXConnection opened on the same
 * path. The two tests without the fixture start from an empty database of their own: one makes the
 * dictionary table by hand for each column declaration, the other runs the schema functions.
 */
#include "platform/repos/dxconnection.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/repos/backend.h"
#include "platform/repos/schema.h"
#include "repos_fixture.h"

namespace {

using repos_test::MakeRepository;
using repos_test::TempDir;

// At 38 digits the id fits neither a 64-bit integer (at most 19 digits) nor a double (about 17),
// so a lookup that passed it through either would miss the row.
const std::string kBigId = "12345678901234567890123456789012345678";

class DXConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("repo.db");
    MakeRepository(path, nullptr, nullptr);
    // The writer is local to SetUp and gone before the test body runs, so the tests depend on what
    // reached the database, not on this connection's state.
    CSqlConnection writer(path.c_str());
    ASSERT_EQ(ReposAddElementType(writer, CSqlNumber(17), "Table"), 0);
    ASSERT_EQ(ReposAddElementType(writer, CSqlNumber(kBigId.c_str()), "Big"), 0);
    ASSERT_EQ(ReposAddElementType(writer, CSqlNumber(-3), "O'Brien \"quoted\""), 0);
  }
  TempDir dir;
  std::string path;
};

TEST_F(DXConnectionTest, NamesAndIdsResolveBothWays) {
  // The other tests pass the bare path; with the "sqlite:" prefix the same database must open.
  CDXConnection dx(("sqlite:" + path).c_str());
  ASSERT_EQ(dx.get_connection().is_connected(), 1);
  EXPECT_EQ(&dx.get_connection(), &dx.get_connection());

  struct Case {
    const char* id;
    // The quotes in the last name would break a lookup that pasted the name into its SQL text.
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
  // 17.5 sits next to the stored 17: a lookup that cut off the fraction would wrongly answer
  // "Table".
  for (const char* id : {"18", "0", "17.5"}) {
    const char* name = dx.ElemNameFromDef(CSqlNumber(id));
    ASSERT_NE(name, nullptr) << id;
    EXPECT_STREQ(name, "") << id;
  }
  ASSERT_NE(dx.ElemNameFromDef(CSqlNumber()), nullptr);
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber()), "");

  // Near misses: names match by case and trailing blank, and the last text would match every row
  // if it became part of the SQL.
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
  // first keeps the returned pointer and copy its text. After the second ElemNameFromDef only copy
  // is compared, since first need not be valid any more.
  const char* first = dx.ElemNameFromDef(CSqlNumber(17));
  std::string copy = first;
  dx.ElemDefFromName("Big");  // a name lookup does not disturb it
  EXPECT_STREQ(first, "Table");
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(-3)), "O'Brien \"quoted\"");
  EXPECT_EQ(copy, "Table");
}

// A dictionary made by hand, as the README shows it, may declare its id
// column with any type or none, and hold integer ids as numbers or texts.
TEST(DXConnectionColumns, IdsMatchWhateverTheIdColumnIsDeclared) {
  // The declared type sets SQLite's column affinity, and so how an id is stored: a text column
  // turns 12 into '12', an integer column turns '13' into 13, and a column without a type keeps
  // both as given.
  const char* const declarations[] = {"",        "integer",       "integer primary key",
                                      "text",    "varchar(40)",   "number(38)",
                                      "numeric", "decimal(38,0)", "real"};
  for (const char* declared : declarations) {
    SCOPED_TRACE(std::string("id column declared '") + declared + "'");
    TempDir dir;
    const std::string path = dir.File("repo.db");
    CSqlConnection c;
    // With true as second argument connect succeeds on a file that does not exist yet; the plain
    // constructor above stays unconnected on missing.db.
    ASSERT_EQ(c.connect(path.c_str(), true), 0) << c.last_error();
    std::string error;
    for (std::string sql : {std::string("create table dx$elemtype(id ") + declared + ", name)",
                            std::string("insert into dx$elemtype values (12, 'Table')"),
                            std::string("insert into dx$elemtype values ('13', 'Column')"),
                            std::string("insert into dx$elemtype values (-4, 'Negative')")}) {
      ASSERT_EQ(repos::ExecStatement(*c.backend(), sql.c_str(), {}, &error), 0)
          << sql << ": " << error;
    }
    ASSERT_EQ(ReposAddElementType(c, CSqlNumber(21), "Added", &error), 0) << error;

    CDXConnection dx(path.c_str());
    struct Case {
      long id;
      const char* name;
    } cases[] = {{12, "Table"}, {13, "Column"}, {-4, "Negative"}, {21, "Added"}};
    for (const Case& k : cases) {
      EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(k.id)), k.name);
      EXPECT_TRUE(dx.ElemDefFromName(k.name) == CSqlNumber(k.id)) << k.name;
    }
    EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(" 012.000")), "Table");
    // Comparing by integer cast would turn 12.5 into 12 and find "Table".
    EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber("12.5")), "");
    EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(14)), "");
  }
}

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
  EXPECT_NE(ReposAddElementType(c, CSqlNumber(1), "B"), 0) << "duplicate id";
  EXPECT_NE(ReposAddElementType(c, CSqlNumber(2), "A"), 0) << "duplicate name";
  EXPECT_NE(ReposAddElementType(c, CSqlNumber(), "C"), 0) << "NULL id";
  EXPECT_NE(ReposAddElementType(c, CSqlNumber("2.5"), "C"), 0) << "fractional id";
  EXPECT_NE(ReposAddElementType(c, CSqlNumber(3), nullptr), 0);
  EXPECT_NE(ReposSetInfo(c, nullptr, "x"), 0);

  CDXConnection dx(path.c_str());
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(1)), "A");
  // The refused add of id 2 under the taken name "A" must leave no row behind.
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(2)), "");

  CSqlConnection closed;
  EXPECT_NE(ReposCreateSchema(closed, &error), 0);
  EXPECT_NE(error, "");
}

}  // namespace
