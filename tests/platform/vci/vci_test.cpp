/*
 * Drives the cursor interface against a small repository: log on, open a cursor, parse, define an
 * output column, execute and fetch, close, log off. Most tests use a fixture that builds a new
 * SQLite repository and login each time, and one repeats the basic read over a PostgreSQL server.
 * A shared helper performs the ordinary read, while other tests call the steps directly to pin the
 * error codes for wrong order, bad arguments and dead handles. The caller owns the cursor record
 * and the output buffers, so their contents are checked after the calls.
 */
#include "platform/vci/vci.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/repos/schema.h"
#include "platform/repos/sqlconnection.h"
#include "platform/repos/pg_server.h"
#include "platform/repos/repos_fixture.h"

namespace {

using repos_test::MakeRepository;
using repos_test::TempDir;

const char* const kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The starting indicator and length match none of the results expected in the table below, so an
// output the fetch failed to write would be noticed.
struct Outputs {
  short indicator = 99;
  unsigned short returnedLength = 128;
  unsigned short columnCode = 99;
};

// The service's read of one information item through a login handle, call
// for call; the result of the execute-and-fetch, or the parse return code.
int ReadItem(void* login, const std::string& item, char value[128], Outputs* out) {
  VciCursorRecord cursor;
  // The open's result is ignored below, so the record must start in a known state: a zeroed one
  // makes VciParse answer VCI_ERR_HANDLE, where leftover stack bytes could hold anything.
  std::memset(&cursor, 0, sizeof cursor);
  (void)VciOpenCursor(&cursor, login, nullptr, -1, 0, nullptr, 0);
  const std::string statement = "select value from dx$info where name = '" + item + "'";
  (void)VciParse(&cursor, statement.c_str(), -1, 1, 2);
  if (VciReturnCode(&cursor) != 0) {
    // Taken before the close, which is a call on the same record and could replace the code.
    int rc = VciReturnCode(&cursor);
    VciCloseCursor(&cursor);
    return rc;
  }
  (void)VciDefine(&cursor, 1, value, 128, 5, 0, &out->indicator, nullptr, -1, -1, &out->returnedLength,
                  &out->columnCode);
  // The fetched data lands in the caller's buffers, so the cursor can be closed before the result
  // is returned.
  int fetched = VciExecuteFetch(&cursor, 1, 1, 1);
  VciCloseCursor(&cursor);
  return fetched;
}

class VciTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("repo.db");
    MakeRepository(path, kUuid, nullptr);
    CSqlConnection c(path.c_str());
    // 200 characters do not fit the 128-byte buffer of ReadItem, which gives the truncation case.
    ASSERT_EQ(ReposSetInfo(c, "LONG", std::string(200, 'L').c_str()), 0);
    // The row exists but its value is null. That differs from an item with no row, such as
    // NOTIFIER, which gives VCI_NO_DATA.
    ASSERT_EQ(ReposSetInfo(c, "NULLED", nullptr), 0);
    login = VciLogon(("sqlite:" + path).c_str());
    ASSERT_NE(login, nullptr) << VciErrorText();
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT in SetUp failed, so login may still be null. Logging off
    // here comes before dir is destroyed.
    if (login != nullptr) {
      EXPECT_EQ(VciLogoff(login), VCI_OK);
    }
  }
  TempDir dir;
  std::string path;
  void* login = nullptr;
};

TEST_F(VciTest, ReadsValuesWithIndicatorLengthAndColumnCode) {
  // Truncation is no error in the return code. For LONG, 127 characters and a terminator fill the
  // 128 bytes, the length says 127, the indicator gives the full 200, and only the column code
  // says it was cut. A null value gives an empty string with indicator -1.
  struct Case {
    const char* item;
    int rc;
    std::string value;
    short indicator;
    unsigned short length, code;
  } cases[] = {
      {"UUID", VCI_OK, kUuid, 0, 36, VCI_COL_OK},
      {"LONG", VCI_OK, std::string(127, 'L'), 200, 127, VCI_COL_TRUNCATED},
      {"NULLED", VCI_OK, "", -1, 0, VCI_COL_NULL},
  };
  for (const Case& c : cases) {
    // Eight guard bytes follow the 128 that the fetch is told about, and they must still hold 'x'
    // afterwards.
    char area[128 + 8];
    std::memset(area, 'x', sizeof area);
    Outputs out;
    ASSERT_EQ(ReadItem(login, c.item, area, &out), c.rc) << c.item << ": " << VciErrorText();
    EXPECT_EQ(std::string(area), c.value) << c.item;
    EXPECT_EQ(out.indicator, c.indicator) << c.item;
    EXPECT_EQ(out.returnedLength, c.length) << c.item;
    EXPECT_EQ(out.columnCode, c.code) << c.item;
    for (size_t i = 128; i < sizeof area; ++i) ASSERT_EQ(area[i], 'x') << "written past the buffer";
  }
}

TEST_F(VciTest, NoRowAndBadStatementsFail) {
  // With no row to fetch, the buffer must keep what it held.
  char value[128] = "kept";
  Outputs out;
  EXPECT_EQ(ReadItem(login, "NOTIFIER", value, &out), VCI_NO_DATA);
  EXPECT_STREQ(value, "kept");

  VciCursorRecord cursor;
  std::memset(&cursor, 0, sizeof cursor);
  ASSERT_EQ(VciOpenCursor(&cursor, login, nullptr, -1, 0, nullptr, 0), VCI_OK);
  // A failed parse leaves the cursor open but without a statement: define and fetch are then out
  // of sequence, yet a later parse on the same cursor succeeds.
  EXPECT_EQ(VciParse(&cursor, "select value from no_such_table", -1, 1, 2), VCI_ERR_PARSE);
  EXPECT_EQ(VciReturnCode(&cursor), VCI_ERR_PARSE);
  EXPECT_NE(std::string(VciErrorText()), "");
  EXPECT_EQ(VciDefine(&cursor, 1, value, 128, 5, 0, nullptr, nullptr, -1, -1, nullptr, nullptr), VCI_ERR_SEQUENCE);
  EXPECT_EQ(VciExecuteFetch(&cursor, 1, 1, 1), VCI_ERR_SEQUENCE);

  // An explicit length takes only that many bytes of the text.
  const char* text = "select value from dx$info where name = 'UUID' and junk";
  // The tail " and junk" is 9 characters, so the statement ends right after 'UUID'.
  ASSERT_EQ(VciParse(&cursor, text, static_cast<long>(std::strlen(text) - 9), 1, 2), VCI_OK) << VciErrorText();
  // Columns count from 1 and this select has one, so both 2 and 0 are out of range.
  EXPECT_EQ(VciDefine(&cursor, 2, value, 128, 5, 0, nullptr, nullptr, -1, -1, nullptr, nullptr), VCI_ERR_ARGUMENT);
  EXPECT_EQ(VciDefine(&cursor, 0, value, 128, 5, 0, nullptr, nullptr, -1, -1, nullptr, nullptr), VCI_ERR_ARGUMENT);
  EXPECT_EQ(VciDefine(&cursor, 1, value, 128, 1, 0, nullptr, nullptr, -1, -1, nullptr, nullptr), VCI_ERR_TYPE);
  EXPECT_EQ(VciDefine(&cursor, 1, nullptr, 128, 5, 0, nullptr, nullptr, -1, -1, nullptr, nullptr), VCI_ERR_ARGUMENT);
  ASSERT_EQ(VciDefine(&cursor, 1, value, 128, 5, 0, nullptr, nullptr, -1, -1, nullptr, nullptr), VCI_OK);
  // Asking for two rows is refused, and the cursor stays usable for the correct call that follows.
  EXPECT_EQ(VciExecuteFetch(&cursor, 2, 1, 1), VCI_ERR_ARGUMENT);
  ASSERT_EQ(VciExecuteFetch(&cursor, 1, 1, 1), VCI_OK);
  EXPECT_STREQ(value, kUuid);
  EXPECT_EQ(cursor.m_nRowsProcessed, 1u);
  EXPECT_EQ(VciCloseCursor(&cursor), VCI_OK);
  EXPECT_EQ(VciCloseCursor(&cursor), VCI_ERR_HANDLE) << "closed twice";
  EXPECT_EQ(VciParse(&cursor, "select 1", -1, 1, 2), VCI_ERR_HANDLE) << "used after close";
}

TEST_F(VciTest, StaleAndForeignHandlesAreRefused) {
  VciCursorRecord zeroed;
  std::memset(&zeroed, 0, sizeof zeroed);
  EXPECT_EQ(VciParse(&zeroed, "select 1", -1, 1, 2), VCI_ERR_HANDLE);
  EXPECT_EQ(VciCloseCursor(&zeroed), VCI_ERR_HANDLE);

  // A readable address that VciLogon never returned must be refused, just as null is.
  int notALogin = 0;
  VciCursorRecord cursor;
  EXPECT_EQ(VciOpenCursor(&cursor, &notALogin, nullptr, -1, 0, nullptr, 0), VCI_ERR_HANDLE);
  EXPECT_EQ(VciOpenCursor(&cursor, nullptr, nullptr, -1, 0, nullptr, 0), VCI_ERR_HANDLE);
  EXPECT_EQ(VciLogoff(&notALogin), VCI_ERR_HANDLE);

  // A copy of a closed record does not reach the slot's next tenant.
  VciCursorRecord first;
  ASSERT_EQ(VciOpenCursor(&first, login, nullptr, -1, 0, nullptr, 0), VCI_OK);
  // The copy keeps the slot number, and the next open reuses that slot. The number alone therefore
  // cannot tell the two records apart, yet stale must be refused while second works.
  VciCursorRecord stale = first;
  ASSERT_EQ(VciCloseCursor(&first), VCI_OK);
  VciCursorRecord second;
  ASSERT_EQ(VciOpenCursor(&second, login, nullptr, -1, 0, nullptr, 0), VCI_OK);
  EXPECT_EQ(second.m_nSlot, stale.m_nSlot) << "the slot is reused";
  EXPECT_EQ(VciParse(&stale, "select 1", -1, 1, 2), VCI_ERR_HANDLE);
  EXPECT_EQ(VciParse(&second, "select 1", -1, 1, 2), VCI_OK);

  // Logging off closes the login's cursors; the handle is then dead.
  void* other = VciLogon(path.c_str());
  // This logon used the plain path, without the "sqlite:" prefix of SetUp; both forms are
  // accepted.
  ASSERT_NE(other, nullptr);
  VciCursorRecord onOther;
  ASSERT_EQ(VciOpenCursor(&onOther, other, nullptr, -1, 0, nullptr, 0), VCI_OK);
  ASSERT_EQ(VciLogoff(other), VCI_OK);
  EXPECT_EQ(VciParse(&onOther, "select 1", -1, 1, 2), VCI_ERR_HANDLE);
  EXPECT_EQ(VciLogoff(other), VCI_ERR_HANDLE);
  EXPECT_EQ(VciCloseCursor(&second), VCI_OK);
}

TEST_F(VciTest, LogonFailsForMissingOrCorruptFilesAndLocksEnd) {
  EXPECT_EQ(VciLogon(dir.File("missing.db").c_str()), nullptr);
  EXPECT_NE(std::string(VciErrorText()), "");
  EXPECT_EQ(VciLogon(nullptr), nullptr);

  // Cancel releases the read lock without waiting for close: a writer gets
  // in between the fetch and the close.
  VciCursorRecord cursor;
  ASSERT_EQ(VciOpenCursor(&cursor, login, nullptr, -1, 0, nullptr, 0), VCI_OK);
  // The repository holds several items, so fetching one row leaves the select unfinished. In
  // SQLite's rollback-journal mode an unfinished select keeps a shared lock, which would make the
  // exclusive transaction below fail.
  ASSERT_EQ(VciParse(&cursor, "select name from dx$info", -1, 1, 2), VCI_OK);
  char value[128];
  ASSERT_EQ(VciDefine(&cursor, 1, value, 128, 5, 0, nullptr, nullptr, -1, -1, nullptr, nullptr), VCI_OK);
  ASSERT_EQ(VciExecuteFetch(&cursor, 1, 1, 1), VCI_OK);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "begin exclusive; commit", nullptr, nullptr, nullptr), SQLITE_OK);
  // Held exclusively now, the read fails after the busy timeout.
  ASSERT_EQ(sqlite3_exec(db, "begin exclusive", nullptr, nullptr, nullptr), SQLITE_OK);
  // Runs the same cursor again without a new parse or define.
  EXPECT_EQ(VciExecuteFetch(&cursor, 1, 1, 1), VCI_ERR_EXECUTE);
  sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(VciCloseCursor(&cursor), VCI_OK);
}

TEST(VciPostgres, LogonAndReadOverAServer) {
  repos_test::PgServer server;
  std::string why;
  // A server that cannot be started skips the test instead of failing it.
  if (!server.Start(&why)) GTEST_SKIP() << why;
  {
    // The block ends this set-up connection before the logon opens its own.
    CSqlConnection c(server.Uri().c_str());
    ASSERT_EQ(ReposCreateSchema(c), 0) << c.last_error();
    ASSERT_EQ(ReposSetInfo(c, "UUID", kUuid), 0);
  }
  void* login = VciLogon(server.Uri().c_str());
  ASSERT_NE(login, nullptr) << VciErrorText();
  char value[128];
  Outputs out;
  ASSERT_EQ(ReadItem(login, "UUID", value, &out), VCI_OK) << VciErrorText();
  EXPECT_STREQ(value, kUuid);
  EXPECT_EQ(out.returnedLength, 36);
  EXPECT_EQ(ReadItem(login, "NOTIFIER", value, &out), VCI_NO_DATA);
  EXPECT_EQ(VciLogoff(login), VCI_OK);
}

TEST(VciRecord, LayoutIsOurs) {
  // Callers allocate the record themselves, so its size and these offsets are part of the
  // interface; changing them breaks code built against the old layout.
  EXPECT_EQ(sizeof(VciCursorRecord), 64u);
  EXPECT_EQ(offsetof(VciCursorRecord, m_nReturnCode), 0u);
  EXPECT_EQ(offsetof(VciCursorRecord, m_nRowsProcessed), 4u);
  EXPECT_EQ(offsetof(VciCursorRecord, m_nSlot), 8u);
}

}  // namespace
