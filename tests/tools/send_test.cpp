// tqb send when it cannot do its job: what it says and how it exits. (What
// it sends is checked by the watch tests, through a server.)
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/nats_server.h"
#include "tools/watch_support.h"

namespace {

using tqbtest::RunTqb;

class ToolSendTest : public testing::Test {
 protected:
  void SetUp() override {
    // A notifier address where nothing listens.
    const std::string notifier =
        "(HOST=127.0.0.1)(PORT=" + std::to_string(tqbtest::FreeLoopbackPort()) + ")";
    auto r = RunTqb({"repo", "init", "--repo", repo_, "--notifier", notifier}, dir_.Path());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  tqbtest::TempDir dir_;
  const std::string repo_ = dir_.File("r.db");
};

TEST_F(ToolSendTest, UnreachableRepositoryOrServerFailsWithAReason) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {"missing repository",
       {"--repo", dir_.File("missing.db"), "1:2"},
       "cannot open the repository"},
      {"not a repository", {"--repo", dir_.Path(), "1:2"}, "cannot open the repository"},
      {"server down",
       {"--repo", repo_, "--timeout", "1", "1:2"},
       "did not take the message within 1 s: 1 broadcast not taken by the notification server: no "
       "connection to nats://127.0.0.1:"},
      {"server down, to a target",
       {"--repo", repo_, "--timeout", "1", "--to", "x", "1:2"},
       "did not take the message within 1 s: 1 broadcast not taken by the notification server: no "
       "connection to nats://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"send", "--name", "modeler"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto start = std::chrono::steady_clock::now();
    auto r = RunTqb(args, dir_.Path(), 20000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    // It gives up on its own rather than hanging.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  }
}

// --timeout bounds the whole command: against a server that takes the
// connection and never answers (stopped), the send ends on its own, says how
// many broadcasts were not taken and why, and exits 1; once the server runs
// again the same send goes through.
TEST(ToolSendTimeout, AStoppedServerEndsTheSendWithinItsTimeoutAndSaysWhy) {
  tqbtest::TempDir dir;
  tqbtest::NatsServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  const std::string repo = dir.File("r.db");
  auto init = RunTqb({"repo", "init", "--repo", repo, "--notifier",
                      "(HOST=127.0.0.1)(PORT=" + std::to_string(server.Port()) + ")"},
                     dir.Path());
  ASSERT_EQ(init.status, 0) << init.err;
  ASSERT_EQ(kill(server.Pid(), SIGSTOP), 0);
  for (const char* timeout : {"1", "3"}) {
    SCOPED_TRACE(timeout);
    const auto start = std::chrono::steady_clock::now();
    auto r = RunTqb({"send", "--repo", repo, "--name", "modeler", "--timeout", timeout, "1:2"},
                    dir.Path(), 60000);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("did not take the message within " + std::string(timeout) +
                         " s: 1 broadcast not taken by the notification server: no connection to " +
                         server.Url()),
              std::string::npos)
        << r.err;
    // A hang guard only, far above the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10 * std::atoi(timeout)));
  }
  ASSERT_EQ(kill(server.Pid(), SIGCONT), 0);
  auto r = RunTqb({"send", "--repo", repo, "--name", "modeler", "--timeout", "10", "1:2"}, dir.Path());
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ToolSendTest, BadArgumentsAreUsageErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {},           // no element
      {"1"},        // no type
      {"1:2:3:4"},  // too many parts
      {"a:2"},      // not a number
      {"1:2:100"},  // operation type out of range
      {"1:2:-1"},
      {"--select", "1:2:1"},        // a selection list takes op 4 only
      {"--container", "7", "1:2"},  // no version
      {"--container", "7,x", "1:2"},
      {"--workarea", "w", "1:2"},
      {"1" + std::string(39, '0') + ":2"},  // beyond 38 digits
      {"--to"},                             // a name and no element
      {"--to", "x"},
      {"--server", "tls://h:1", "1:2"},  // not a nats server URL
      {"--server", "nats://u:pw@h:1", "1:2"},
      {"--server", "h:0", "1:2"},
      {"--server", "h:65536", "1:2"},
      {"--server", "h:x", "1:2"},
      {"--server", "h/x:1", "1:2"},
      {"--server", "[::1:1", "1:2"},
      {"--server", "", "1:2"},
  };
  for (const auto& extra : cases) {
    std::vector<std::string> args = {"send", "--repo", repo_, "--name", "modeler"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = RunTqb(args, dir_.Path());
    SCOPED_TRACE(testing::PrintToString(extra));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

// A connection text's password never reaches the terminal, whichever tool
// says it could not use the repository, and wherever libpq quotes it.
TEST_F(ToolSendTest, ErrorsNeverShowARepositoryPassword) {
  const int dead = tqbtest::FreeLoopbackPort();
  const std::string at = "@127.0.0.1:" + std::to_string(dead) + "/db";
  struct Case {
    std::string repo;
    const char* shown;  // how the message names the repository
  };
  const Case cases[] = {
      {"postgresql://alice:s3cret" + at + "?password=zzsecret", "postgresql://alice:***@127.0.0.1"},
      {"postgresql://alice:s3%zzcret" + at, "postgresql://alice:***@127.0.0.1"},
      {"postgres://alice:s3cret/x" + at, "postgres://alice:***@127.0.0.1"},
      {"host=127.0.0.1 password=hunter22", "host=127.0.0.1 password=***"},
  };
  auto check = [](const tqbtest::RunResult& r, const char* shown) {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(shown), std::string::npos) << r.err;
    for (const char* secret : {"s3cret", "zzsecret", "s3%zzcret", "hunter22", "cret/x"})
      EXPECT_EQ((r.err + r.out).find(secret), std::string::npos) << r.err << r.out;
  };
  const std::vector<std::vector<std::string>> commands = {
      {"send", "--name", "modeler", "1:2"},
      {"watch", "--name", "modeler", "--timeout", "5"},
      {"repo", "show"},
  };
  for (const Case& c : cases) {
    for (std::vector<std::string> args : commands) {
      args.insert(args.begin() + (args[0] == "repo" ? 2 : 1), {"--repo", c.repo});
      SCOPED_TRACE(testing::PrintToString(args));
      check(RunTqb(args, dir_.Path(), 20000), c.shown);
    }
    // The clipboard reader reads its payload first.
    check(tqbtest::RunTqbWithInput("clip decode --repo '" + c.repo + "'", R"({"formats": []})"),
          c.shown);
  }
  // Initialising such a database says no more than that.
  auto r = RunTqb({"repo", "init", "--repo", cases[0].repo}, dir_.Path(), 20000);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(cases[0].shown), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
}

}  // namespace
