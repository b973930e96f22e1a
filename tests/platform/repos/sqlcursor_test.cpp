#include "platform/repos/sqlcursor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/repos/schema.h"
#include "platform/repos/sqlconnection.h"
#include "repos_fixture.h"

namespace {

using repos_test::MakeRepository;
using repos_test::ReadInfoItem;
using repos_test::TempDir;

const char* const kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

class SqlCursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.File("repo.db");
    MakeRepository(path, kUuid, "(HOST=alpha)(PORT=4222)");
    ASSERT_EQ(connection.connect(("sqlite:" + path).c_str()), 0) << connection.last_error();
  }
  TempDir dir;
  std::string path;
  CSqlConnection connection;
};

TEST_F(SqlCursorTest, ReadsItemsInTheServiceOrder) {
  char out[128];
  ASSERT_EQ(ReadInfoItem(&connection, "UUID", out), 1);
  EXPECT_STREQ(out, kUuid);
  ASSERT_EQ(ReadInfoItem(&connection, "NOTIFIER", out), 1);
  EXPECT_STREQ(out, "(HOST=alpha)(PORT=4222)");
  // A plain path names the same file.
  CSqlConnection plain(path.c_str());
  ASSERT_EQ(plain.is_connected(), 1) << plain.last_error();
  ASSERT_EQ(ReadInfoItem(&plain, "UUID", out), 1);
  EXPECT_STREQ(out, kUuid);
}

TEST_F(SqlCursorTest, NoRowFailsAtFetchAndLeavesTheBuffer) {
  CSqlCursor cursor(&connection);
  ASSERT_EQ(cursor.set_connection(&connection), 0);
  ASSERT_EQ(cursor.open("select value from dx$info where name = 'ABSENT'"), 0);
  char buffer[128] = "untouched";
  ASSERT_EQ(cursor.define_select(buffer, 128, 0), 0);
  ASSERT_EQ(cursor.execute(nullptr), 0);
  EXPECT_NE(cursor.fetch(nullptr), 0);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(cursor.close(), 0);
}

TEST_F(SqlCursorTest, LongValueIsCutInsideTheBufferAndNullIsEmpty) {
  const std::string longValue(300, 'v');
  ASSERT_EQ(ReposSetInfo(connection, "LONG", longValue.c_str()), 0);
  ASSERT_EQ(ReposSetInfo(connection, "EXACT", std::string(127, 'e').c_str()), 0);
  ASSERT_EQ(ReposSetInfo(connection, "NULLED", nullptr), 0);

  struct Case {
    const char* item;
    std::string expected;
    int truncated;
  } cases[] = {{"LONG", std::string(127, 'v'), 1}, {"EXACT", std::string(127, 'e'), 0}, {"NULLED", "", 0}};
  for (const Case& c : cases) {
    // Guard bytes after the 128-byte buffer show nothing is written past it.
    char area[128 + 16];
    std::memset(area, 'x', sizeof area);
    CSqlCursor cursor(&connection);
    ASSERT_EQ(cursor.set_connection(&connection), 0);
    ASSERT_EQ(cursor.open(("select value from dx$info where name = '" + std::string(c.item) + "'").c_str()), 0);
    ASSERT_EQ(cursor.define_select(area, 128, 0), 0);
    ASSERT_EQ(cursor.execute(nullptr), 0);
    ASSERT_EQ(cursor.fetch(nullptr), 0) << c.item;
    EXPECT_EQ(std::string(area), c.expected) << c.item;
    EXPECT_EQ(cursor.was_truncated(), c.truncated) << c.item;
    for (size_t i = 128; i < sizeof area; ++i) ASSERT_EQ(area[i], 'x') << c.item;
  }
}

TEST_F(SqlCursorTest, FetchWalksRowsThenReportsTheEnd) {
  CSqlCursor cursor(&connection);
  ASSERT_EQ(cursor.set_connection(&connection), 0);
  ASSERT_EQ(cursor.open("select name, value from dx$info order by name"), 0);
  char buffer[128];
  ASSERT_EQ(cursor.define_select(buffer, 128, 1), 0);
  ASSERT_EQ(cursor.execute(nullptr), 0);
  ASSERT_EQ(cursor.fetch(nullptr), 0);
  EXPECT_STREQ(buffer, "(HOST=alpha)(PORT=4222)");  // NOTIFIER sorts first
  ASSERT_EQ(cursor.fetch(nullptr), 0);
  EXPECT_STREQ(buffer, kUuid);
  EXPECT_NE(cursor.fetch(nullptr), 0);
}

TEST_F(SqlCursorTest, MisuseIsRefusedNotFollowed) {
  char buffer[128];
  CSqlCursor unconnected(nullptr);
  EXPECT_NE(unconnected.set_connection(nullptr), 0);
  EXPECT_NE(unconnected.open("select 1"), 0);
  EXPECT_NE(unconnected.define_select(buffer, 128, 0), 0);
  EXPECT_NE(unconnected.execute(nullptr), 0);
  EXPECT_NE(unconnected.fetch(nullptr), 0);
  EXPECT_EQ(unconnected.close(), 0);

  CSqlConnection closed;
  CSqlCursor onClosed(&closed);
  EXPECT_NE(onClosed.set_connection(&closed), 0);

  CSqlCursor cursor(&connection);
  ASSERT_EQ(cursor.set_connection(&connection), 0);
  // A statement that does not compile fails at open and at every later step.
  // Each step gives the engine's reason, since the system reads the error
  // only after the step it checks.
  EXPECT_NE(cursor.open("select value from no_such_table"), 0);
  EXPECT_NE(std::string(cursor.last_error()).find("no such table: no_such_table"),
            std::string::npos)
      << cursor.last_error();
  EXPECT_NE(cursor.define_select(buffer, 128, 0), 0);
  EXPECT_NE(std::string(cursor.last_error()).find("no such table: no_such_table"),
            std::string::npos)
      << cursor.last_error();
  EXPECT_NE(cursor.execute(nullptr), 0);
  EXPECT_NE(std::string(cursor.last_error()).find("no such table"), std::string::npos)
      << cursor.last_error();
  EXPECT_NE(cursor.fetch(nullptr), 0);
  EXPECT_NE(std::string(cursor.last_error()).find("no such table"), std::string::npos)
      << cursor.last_error();
  cursor.close();
  EXPECT_NE(cursor.execute(nullptr), 0);
  EXPECT_EQ(std::string(cursor.last_error()), "no open statement")
      << "a closed cursor forgets the old reason";
  // One statement per cursor: a second one is never run.
  EXPECT_NE(cursor.open("select 1; delete from dx$info"), 0);
  char out[128];
  EXPECT_EQ(ReadInfoItem(&connection, "UUID", out), 1);

  ASSERT_EQ(cursor.open("select value from dx$info"), 0);
  EXPECT_NE(cursor.define_select(buffer, 128, 1), 0) << "only one column selected";
  EXPECT_NE(cursor.define_select(nullptr, 128, 0), 0);
  EXPECT_NE(cursor.define_select(buffer, 0, 0), 0);
  EXPECT_NE(cursor.fetch(nullptr), 0) << "fetch before execute";
  ASSERT_EQ(cursor.define_select(buffer, 128, 0), 0);
  int dummy = 0;
  EXPECT_NE(cursor.execute(&dummy), 0);
}

TEST_F(SqlCursorTest, CursorDestroyedWithoutCloseReleasesTheStatement) {
  {
    CSqlCursor cursor(&connection);
    ASSERT_EQ(cursor.set_connection(&connection), 0);
    ASSERT_EQ(cursor.open("select value from dx$info"), 0);
    char buffer[128];
    ASSERT_EQ(cursor.define_select(buffer, 128, 0), 0);
    ASSERT_EQ(cursor.execute(nullptr), 0);
    ASSERT_EQ(cursor.fetch(nullptr), 0);
  }
  // A statement left mid-read would hold the shared lock and block this
  // writer until the busy timeout.
  CSqlConnection writer(path.c_str());
  EXPECT_EQ(ReposSetInfo(writer, "AFTER", "1"), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "begin exclusive; commit", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST(SqlConnection, MissingCorruptAndLockedFilesFailWithinSeconds) {
  TempDir dir;
  char out[128];

  // Missing: refused and not created.
  const std::string missing = dir.File("missing.db");
  CSqlConnection m(missing.c_str());
  EXPECT_EQ(m.is_connected(), 0);
  EXPECT_NE(std::string(m.last_error()), "");
  EXPECT_FALSE(std::ifstream(missing).good()) << "opening created the file";
  EXPECT_EQ(ReadInfoItem(&m, "UUID", out), 0);
  EXPECT_EQ(CSqlConnection(("sqlite:" + missing).c_str()).is_connected(), 0);
  EXPECT_EQ(CSqlConnection(dir.path().c_str()).is_connected(), 0) << "a directory";
  EXPECT_EQ(CSqlConnection("").is_connected(), 0);
  EXPECT_EQ(CSqlConnection(static_cast<const char*>(nullptr)).is_connected(), 0);

  // Corrupt: a file that is not a database.
  const std::string corrupt = dir.File("corrupt.db");
  std::ofstream(corrupt) << std::string(4096, 'Z');
  CSqlConnection c(corrupt.c_str());
  EXPECT_EQ(c.is_connected(), 0);
  EXPECT_EQ(ReadInfoItem(&c, "UUID", out), 0);

  // A database whose pages were overwritten after the header.
  const std::string damaged = dir.File("damaged.db");
  MakeRepository(damaged, kUuid, nullptr);
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    const std::string junk(8000, '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  CSqlConnection d(damaged.c_str());
  EXPECT_EQ(ReadInfoItem(&d, "UUID", out), 0);

  // Locked: another connection holds a write transaction.
  const std::string locked = dir.File("locked.db");
  MakeRepository(locked, kUuid, nullptr);
  CSqlConnection early(locked.c_str());  // connected before the lock
  ASSERT_EQ(early.is_connected(), 1);
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open_v2(locked.c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "begin exclusive; insert into dx$info values ('X', 'Y')", nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadInfoItem(&early, "UUID", out), 0);
  CSqlConnection late(locked.c_str());
  EXPECT_EQ(late.is_connected(), 0);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Both waited for the busy timeout and gave up; a hang would never get here.
  EXPECT_LT(seconds, 20.0);
  sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(ReadInfoItem(&early, "UUID", out), 1);
  EXPECT_STREQ(out, kUuid);
}

TEST(SqlConnection, FileNameThatLooksLikeAUriIsAPlainFile) {
  TempDir dir;
  // Relative names are taken from the working directory; make one there.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  MakeRepository("file:repo.db?mode=memory", kUuid, nullptr);
  CSqlConnection c("file:repo.db?mode=memory");
  char out[128];
  EXPECT_EQ(ReadInfoItem(&c, "UUID", out), 1);
  EXPECT_TRUE(std::filesystem::exists(dir.File("file:repo.db?mode=memory")));
  std::filesystem::current_path(cwd);
}

}  // namespace
