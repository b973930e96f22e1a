// The repository engine over PostgreSQL, against a throwaway server of the
// test's own on a free loopback port.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/repos/backend.h"
#include "platform/repos/dxconnection.h"
#include "platform/repos/pg_server.h"
#include "platform/repos/repos_fixture.h"
#include "platform/repos/schema.h"
#include "platform/repos/sqlconnection.h"
#include "platform/repos/sqlcursor.h"

namespace {

using repos_test::PgServer;
using repos_test::ReadInfoItem;

const char* const kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A sign and 38 digits, beyond a 64-bit integer and a double, so the id survives only if it is
// handled as a decimal from end to end.
const std::string kBigId = "-12345678901234567890123456789012345678";

// All tests share one server and one filled repository, while each gets a connection of its own. A
// test must therefore leave the rows as it found them, and release any lock or stopped process
// before it ends.
class PgBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new PgServer;
    // Returning here leaves ready false, so each test is skipped with the reason in whyNot instead
    // of failing.
    if (!server->Start(&whyNot)) return;
    CSqlConnection c(server->Uri().c_str());
    std::string error;
    // The chain stops at the first step that fails, so last_error() below is read right after it.
    // LONG is longer than the tests' 128-byte buffers and NULLED holds a NULL, for the cursor
    // test.
    ready = c.is_connected() && ReposCreateSchema(c, &error) == 0 && ReposSetInfo(c, "UUID", kUuid) == 0 &&
            ReposSetInfo(c, "LONG", std::string(400, 'p').c_str()) == 0 && ReposSetInfo(c, "NULLED", nullptr) == 0 &&
            ReposAddElementType(c, CSqlNumber(kBigId.c_str()), "Big") == 0 &&
            ReposAddElementType(c, CSqlNumber(5), "It's \"quoted\"") == 0;
    if (!ready) whyNot = "setting up the repository failed: " + error + c.last_error();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so no connection is tried and the test body does not run.
    if (!ready) GTEST_SKIP() << whyNot;
    ASSERT_EQ(connection.connect(server->Uri().c_str()), 0) << connection.last_error();
  }

  // Static because SetUpTestSuite fills them before any fixture object exists.
  static PgServer* server;
  static bool ready;
  static std::string whyNot;
  CSqlConnection connection;
};

PgServer* PgBackendTest::server = nullptr;
bool PgBackendTest::ready = false;
std::string PgBackendTest::whyNot;

TEST_F(PgBackendTest, CursorReadsItemsAsOnSqlite) {
  char out[128];
  ASSERT_EQ(ReadInfoItem(&connection, "UUID", out), 1);
  EXPECT_STREQ(out, kUuid);
  ASSERT_EQ(ReadInfoItem(&connection, "LONG", out), 1);
  // The 400 characters are cut to 127, which leaves the last of the 128 bytes for the terminator.
  EXPECT_EQ(std::string(out), std::string(127, 'p'));
  // A NULL value counts as a row found (1) with empty text; a missing item such as NOTIFIER gives
  // 0.
  ASSERT_EQ(ReadInfoItem(&connection, "NULLED", out), 1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(ReadInfoItem(&connection, "NOTIFIER", out), 0);

  CSqlCursor cursor(&connection);
  ASSERT_EQ(cursor.set_connection(&connection), 0);
  EXPECT_NE(cursor.open("select value from no_such_table"), 0);
  // Two statements in one text are refused as a whole: the reads of dx$info below still find their
  // rows, so the delete did not run.
  EXPECT_NE(cursor.open("select 1; delete from dx$info"), 0);
  ASSERT_EQ(cursor.open("select name, value from dx$info order by name"), 0);
  char buffer[128];
  // Columns count from 0, so with two of them position 2 is out of range. The refusal leaves the
  // cursor usable for the next call.
  EXPECT_NE(cursor.define_select(buffer, 128, 2), 0);
  ASSERT_EQ(cursor.define_select(buffer, 128, 0), 0);
  ASSERT_EQ(cursor.execute(nullptr), 0);
  ASSERT_EQ(cursor.fetch(nullptr), 0);
  EXPECT_STREQ(buffer, "LONG");
  // The outer cursor is still open with rows left to fetch, and the second one must not need it
  // closed.
  ASSERT_EQ(ReadInfoItem(&connection, "UUID", out), 1) << "a second cursor on the same connection";
  EXPECT_STREQ(out, kUuid);
}

TEST_F(PgBackendTest, DictionaryKeepsAll38Digits) {
  CDXConnection dx(server->Uri().c_str());
  ASSERT_EQ(dx.get_connection().is_connected(), 1);
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(kBigId.c_str())), "Big");
  EXPECT_TRUE(dx.ElemDefFromName("Big") == CSqlNumber(kBigId.c_str()));
  EXPECT_TRUE(dx.ElemDefFromName("It's \"quoted\"") == CSqlNumber(5));
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(6)), "");
  EXPECT_EQ(dx.ElemDefFromName("big").is_null(), 1);
  EXPECT_NE(ReposAddElementType(connection, CSqlNumber(5), "Again"), 0) << "duplicate id";
}

TEST_F(PgBackendTest, LockedTableFailsWithinSecondsAndUnreachableServerFailsToConnect) {
  CSqlConnection holder(server->Uri().c_str());
  ASSERT_EQ(holder.is_connected(), 1);
  std::string error;
  // The lock lives as long as its transaction, hence the begin first. Access exclusive is the mode
  // that blocks even a plain select.
  ASSERT_EQ(repos::ExecStatement(*holder.backend(), "begin", {}, &error), 0) << error;
  ASSERT_EQ(repos::ExecStatement(*holder.backend(), "lock table dx$info in access exclusive mode", {}, &error), 0)
      << error;
  auto start = std::chrono::steady_clock::now();
  char out[128];
  // The rollback comes later on this same thread, so a read without a time limit would never
  // return. 0 also stands for a missing item, which is why the cursor below looks at the error
  // text.
  EXPECT_EQ(ReadInfoItem(&connection, "UUID", out), 0);
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20.0);
  // In the service's order, the step after open gives the server's reason.
  {
    CSqlCursor cursor(&connection);
    ASSERT_EQ(cursor.set_connection(&connection), 0);
    (void)cursor.open("select value from dx$info where name = 'UUID'");
    char buffer[128];
    EXPECT_NE(cursor.define_select(buffer, 128, 0), 0);
    EXPECT_NE(std::string(cursor.last_error()).find("lock timeout"), std::string::npos)
        << cursor.last_error();
  }
  ASSERT_EQ(repos::ExecStatement(*holder.backend(), "rollback", {}, &error), 0) << error;
  // A lock timeout fails the statement but keeps the connection, unlike the client-side timeout in
  // the next test.
  EXPECT_EQ(ReadInfoItem(&connection, "UUID", out), 1);

  // Nothing listens on port 1 of the loopback.
  CSqlConnection none("postgresql://tqb@127.0.0.1:1/postgres");
  EXPECT_EQ(none.is_connected(), 0);
  EXPECT_NE(std::string(none.last_error()), "");
}

// Stops processes for the length of a test and lets them go on when it
// ends, whatever its outcome.
class Frozen {
 public:
  explicit Frozen(std::vector<pid_t> pids) : m_pids(std::move(pids)) {
    // SIGSTOP cannot be caught or ignored, so the process stays stopped until SIGCONT.
    for (pid_t pid : m_pids) kill(pid, SIGSTOP);
  }
  ~Frozen() { Thaw(); }
  void Thaw() {
    for (pid_t pid : m_pids) kill(pid, SIGCONT);
    // With the list empty, the destructor's call after an explicit Thaw sends no second signal.
    m_pids.clear();
  }

 private:
  std::vector<pid_t> m_pids;
};

TEST_F(PgBackendTest, FrozenServerIsGivenUpWhileItStaysFrozen) {
  // The process id has to be asked for while the server can still answer.
  CSqlCursor probe(&connection);
  char pid[32];
  ASSERT_EQ(probe.open("select pg_backend_pid()"), 0) << probe.last_error();
  ASSERT_EQ(probe.define_select(pid, sizeof pid, 0), 0);
  ASSERT_EQ(probe.execute(nullptr), 0) << probe.last_error();
  ASSERT_EQ(probe.fetch(nullptr), 0) << probe.last_error();
  probe.close();

  // The connection's own server process and the one that takes cancel
  // requests: nothing on the server side answers.
  Frozen frozen({static_cast<pid_t>(std::atoi(pid)), server->Pid()});
  // The read runs on its own thread and reports through a future, so the test can stop waiting
  // after 60 s even if the read hangs.
  std::promise<std::string> reason;
  std::future<std::string> answered = reason.get_future();
  std::thread reader([&] {
    CSqlCursor cursor(&connection);
    (void)cursor.set_connection(&connection);
    (void)cursor.open("select value from dx$info where name = 'UUID'");
    char buffer[128];
    // Evaluation stops at the first failing step, whichever it is, so last_error() gives that
    // step's reason. set_value stores it as a std::string, which outlives the cursor.
    int failed = cursor.define_select(buffer, 128, 0) != 0 || cursor.execute(nullptr) != 0 ||
                 cursor.fetch(nullptr) != 0;
    reason.set_value(failed ? cursor.last_error() : "read a row from a frozen server");
  });
  // Far beyond the client's bound; a read that waits for the server never
  // comes back before the thaw below.
  bool returned = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Thaw comes before join, because a read that still waits can end only once the server runs
  // again. The assertion comes after join, since leaving the test with the thread unjoined would
  // end the program.
  frozen.Thaw();
  reader.join();
  ASSERT_TRUE(returned) << "the read waited for the frozen server";
  std::string why = answered.get();
  EXPECT_NE(why.find("did not answer within 6 s (client-side query timeout)"), std::string::npos)
      << why;
  EXPECT_EQ(connection.is_connected(), 0) << "a connection given up counts as lost";
  // Later calls fail at once with the same reason.
  CSqlCursor after(&connection);
  // The thawed server could answer again, yet the connection given up stays refused; only a new
  // one, as dx opens below, reaches the server.
  EXPECT_NE(after.set_connection(&connection), 0);
  std::string again;
  EXPECT_NE(repos::ExecStatement(*connection.backend(), "select 1", {}, &again), 0);
  EXPECT_NE(again.find("client-side query timeout"), std::string::npos) << again;
  CDXConnection dx(server->Uri().c_str());
  EXPECT_STREQ(dx.ElemNameFromDef(CSqlNumber(5)), "It's \"quoted\"")
      << "the server serves again once thawed";
}

}  // namespace
