// tqb send when it cannot do its job: what it says and how it exits. (What
// it sends is checked by the watch tests, through a server.)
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
      {"server down", {"--repo", repo_, "--timeout", "1", "1:2"}, "did not take the message"},
      {"server down, to a target",
       {"--repo", repo_, "--timeout", "1", "--to", "x", "1:2"},
       "did not take the message"},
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

}  // namespace
