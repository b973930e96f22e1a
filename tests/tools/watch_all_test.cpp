// tqb watch as a monitor: a name of its own when none is given, --all for
// every message of the repository whoever it is for, and what it says when
// its server goes away and comes back.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_server.h"
#include "tools/watch_support.h"

namespace {

using nlohmann::json;
using tqbtest::RunTqb;
using tqbtest::ToolProcess;

class ToolWatchAllTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.Error();
    const std::string notifier = "(HOST=127.0.0.1)(PORT=" + std::to_string(server_.Port()) + ")";
    ASSERT_EQ(RunTqb({"repo", "init", "--repo", repo_, "--notifier", notifier}, dir_.Path()).status, 0);
  }
  // Starts tqb watch with args after --repo and returns its ready line.
  json Start(ToolProcess& p, std::vector<std::string> args,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    args.insert(args.begin(), {"watch", "--repo", repo_});
    EXPECT_TRUE(p.Start(args, dir_.File(std::to_string(++started_) + ".err"), env));
    json ready = p.ReadJson(15000);
    EXPECT_EQ(ready.value("ready", false), true) << p.Stderr();
    return ready;
  }
  tqbtest::RunResult Send(std::vector<std::string> args) {
    args.insert(args.begin(), {"send", "--repo", repo_, "--name", "sender"});
    return RunTqb(args, dir_.Path());
  }
  // Waits until the process's standard error holds text.
  static bool StderrSays(const ToolProcess& p, const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (p.Stderr().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  tqbtest::TempDir dir_;
  tqbtest::NatsServer server_;
  std::string repo_ = dir_.File("r.db");
  int started_ = 0;
};

// Without --name (and TQB_NAME) a watcher makes up a name of its own, says
// it, and is reached by it; TQB_NAME stands for --name.
TEST_F(ToolWatchAllTest, AWatcherWithoutANameGetsOneThatTargetsReach) {
  ToolProcess a, b, c;
  const json readyA = Start(a, {"--count", "1", "--timeout", "30"});
  const json readyB = Start(b, {"--count", "1", "--timeout", "30"});
  const json readyC = Start(c, {"--count", "1", "--timeout", "30"}, {{"TQB_NAME", "from-env"}});
  const std::string nameA = readyA.value("name", ""), nameB = readyB.value("name", "");
  EXPECT_EQ(nameA.rfind("tqb-watch-", 0), 0u) << readyA;
  EXPECT_NE(nameA, nameB);
  EXPECT_EQ(readyC.value("name", ""), "from-env");
  ASSERT_EQ(Send({"--to", nameA, "1:2"}).status, 0);
  ASSERT_EQ(Send({"--to", nameB, "3:2"}).status, 0);
  ASSERT_EQ(Send({"--to", "from-env", "5:2"}).status, 0);
  EXPECT_EQ(a.ReadJson(10000)["records"][0]["element"], "1") << a.Stderr();
  EXPECT_EQ(b.ReadJson(10000)["records"][0]["element"], "3") << b.Stderr();
  EXPECT_EQ(c.ReadJson(10000)["records"][0]["element"], "5") << c.Stderr();
  for (ToolProcess* p : {&a, &b, &c}) EXPECT_EQ(p->Wait(15000), 0) << p->Stderr();
}

// --all sees every message of the repository: to every tool and to names
// that no tool has (a name too long for a subject token too), each once,
// with the name it went to; a message of another repository stays unseen.
TEST_F(ToolWatchAllTest, AllShowsEveryMessageOfTheRepositoryWithItsTarget) {
  const std::string otherRepo = dir_.File("other.db");
  const std::string notifier = "(HOST=127.0.0.1)(PORT=" + std::to_string(server_.Port()) + ")";
  ASSERT_EQ(RunTqb({"repo", "init", "--repo", otherRepo, "--notifier", notifier}, dir_.Path()).status, 0);
  ToolProcess monitor;
  Start(monitor, {"--all", "--count", "5", "--settle", "500", "--timeout", "30"});
  const std::string longName(300, 'x');
  ASSERT_EQ(RunTqb({"send", "--repo", otherRepo, "--name", "s", "9:9"}, dir_.Path()).status, 0);
  ASSERT_EQ(Send({"1:2"}).status, 0);
  ASSERT_EQ(Send({"--to", "bob", "--select", "3:4"}).status, 0);
  ASSERT_EQ(Send({"--to", longName, "5:6"}).status, 0);
  ASSERT_EQ(Send({"--to", "bob", "--to", "carol", "7:8"}).status, 0);
  struct Seen {
    const char* element;
    const char* kind;
    json to;
  };
  const Seen expected[] = {{"1", "log", nullptr}, {"3", "sel", "bob"}, {"5", "log", longName}};
  for (const Seen& e : expected) {
    const json m = monitor.ReadJson(10000);
    ASSERT_TRUE(m.is_object()) << monitor.Stderr();
    EXPECT_EQ(m["records"][0]["element"], e.element) << m;
    EXPECT_EQ(m["kind"], e.kind) << m;
    EXPECT_EQ(m["to"], e.to) << m;
  }
  // One list to two names is a message to each.
  std::set<std::string> names;
  for (int i = 0; i < 2; ++i) {
    const json m = monitor.ReadJson(10000);
    ASSERT_TRUE(m.is_object()) << monitor.Stderr();
    EXPECT_EQ(m["records"][0]["element"], "7") << m;
    if (m["to"].is_string()) names.insert(m["to"].get<std::string>());
  }
  EXPECT_EQ(names, (std::set<std::string>{"bob", "carol"}));
  // A sixth message (the other repository's, sent first, or one seen twice)
  // fails the watcher while it settles.
  EXPECT_EQ(monitor.Wait(15000), 0) << monitor.Stderr();
}

// The watcher says on standard error when its server goes away and when it
// is back, and goes on receiving.
TEST_F(ToolWatchAllTest, AWatcherSaysWhenItsServerDropsAndComesBack) {
  ToolProcess watch;
  Start(watch, {"--name", "w", "--count", "1", "--timeout", "60"});
  server_.Stop();
  ASSERT_TRUE(StderrSays(watch, "tqb watch: lost the notification server at 127.0.0.1:" +
                                    std::to_string(server_.Port()), 20000))
      << watch.Stderr();
  EXPECT_EQ(watch.Stderr().find("answers again"), std::string::npos);
  ASSERT_TRUE(server_.Restart()) << server_.Error();
  ASSERT_TRUE(StderrSays(watch, "answers again", 20000)) << watch.Stderr();
  ASSERT_EQ(Send({"1:2"}).status, 0);
  EXPECT_EQ(watch.ReadJson(10000)["records"][0]["element"], "1") << watch.Stderr();
  EXPECT_EQ(watch.Wait(15000), 0) << watch.Stderr();
}

}  // namespace
