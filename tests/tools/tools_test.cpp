// tqb tools: tools in processes of their own, through a nats-server of the
// test's own, list one another; a killed one drops out within the bound,
// and nothing of presence reaches a window or tqb watch --all.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/nats_server.h"
#include "tools/watch_support.h"

namespace {

using nlohmann::json;
using tqbtest::RunTqb;
using tqbtest::ToolProcess;

constexpr int kReadyMs = 15000;
// A killed tool goes once it has missed its heartbeats for 10 s; this only
// caps the wait for that event on a loaded machine.
constexpr int kGoneCapMs = 60000;

class ToolToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.Error();
    const std::string notifier = "(HOST=127.0.0.1)(PORT=" + std::to_string(server_.Port()) + ")";
    auto r = RunTqb({"repo", "init", "--repo", dir_.File("r.db"), "--notifier", notifier}, dir_.Path());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::unique_ptr<ToolProcess> Start(std::vector<std::string> args,
                                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    auto p = std::make_unique<ToolProcess>();
    EXPECT_TRUE(p->Start(args, dir_.File(std::to_string(++started_) + ".err"), env));
    return p;
  }

  std::unique_ptr<ToolProcess> Watch(const std::string& name, std::vector<std::string> more = {},
                                     const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::string> args = {"watch", "--repo", dir_.File("r.db"), "--name", name};
    args.insert(args.end(), more.begin(), more.end());
    auto p = Start(args, env);
    json ready = p->ReadJson(kReadyMs);
    EXPECT_TRUE(ready.is_object() && ready.value("ready", false)) << name << ": " << p->Stderr();
    return p;
  }

  // The next event of a follower, skipping none.
  static json NextEvent(ToolProcess& follower, int ms) {
    json e = follower.ReadJson(ms);
    return e.is_object() ? e : json();
  }
  // Reads the follower's events until name's event; false at the cap.
  static bool WaitEvent(ToolProcess& follower, const std::string& name, const std::string& event, int capMs,
                        json* found = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(capMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      json e = NextEvent(follower, static_cast<int>(left));
      if (e.is_null()) return false;
      if (e.value("name", "") == name && e.value("event", "") == event) {
        if (found != nullptr) *found = e;
        return true;
      }
    }
  }

  tqbtest::NatsServer server_;
  tqbtest::TempDir dir_;
  int started_ = 0;
};

TEST_F(ToolToolsTest, ThreeToolsInProcessesOfTheirOwnAreListedWithWhoTheyAre) {
  auto modeler = Watch("modeler");
  auto viewer = Watch("viewer");
  // One in durable mode (the test's server has no JetStream: it falls back
  // to core delivery, but it is the mode it chose that is listed).
  auto checker = Watch("checker", {}, {{"TQB_BROADCAST_DURABLE", "1"}});
  auto r = RunTqb({"tools", "--repo", dir_.File("r.db"), "--json"}, dir_.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  json out = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(out.is_object() && out["tools"].is_array()) << r.out;
  std::vector<std::string> names;
  for (const json& t : out["tools"]) {
    names.push_back(t.value("name", ""));
    const pid_t pid = t["name"] == "modeler" ? modeler->Pid() : t["name"] == "viewer" ? viewer->Pid() : checker->Pid();
    EXPECT_EQ(t.value("pid", 0), pid) << t;
    EXPECT_FALSE(t.value("host", "").empty()) << t;
    EXPECT_FALSE(t.value("user", "").empty()) << t;
    EXPECT_EQ(t.value("app", "").size(), 36u) << t;
    EXPECT_EQ(t.value("durable", false), t["name"] == "checker") << t;
    EXPECT_EQ(t.value("since", "").size(), 24u) << t;
  }
  // By name; tqb tools itself is none of them.
  EXPECT_EQ(names, (std::vector<std::string>{"checker", "modeler", "viewer"})) << r.out;

  auto text = RunTqb({"tools", "--repo", dir_.File("r.db")}, dir_.Path());
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 3) << text.out;
  EXPECT_EQ(text.out.rfind("checker on ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("\nviewer on "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" pid " + std::to_string(viewer->Pid()) + " "), std::string::npos) << text.out;
}

TEST_F(ToolToolsTest, AToolThatLeavesSaysGoodbyeAndAKilledOneDropsOutWithinTheBound) {
  auto stays = Watch("stays");
  auto follower = Start({"tools", "--repo", dir_.File("r.db"), "--follow", "--json", "--timeout", "120"});
  json ready = follower->ReadJson(kReadyMs);
  ASSERT_TRUE(ready.is_object() && ready.value("ready", false)) << follower->Stderr();
  // The one already there comes first.
  ASSERT_TRUE(WaitEvent(*follower, "stays", "came", kReadyMs)) << follower->Stderr();

  auto leaves = Watch("leaves");
  ASSERT_TRUE(WaitEvent(*follower, "leaves", "came", kReadyMs));
  leaves->Stop();  // SIGTERM: the tool's own clean-up runs
  ASSERT_EQ(leaves->Wait(kReadyMs), 0) << leaves->Stderr();
  ASSERT_TRUE(WaitEvent(*follower, "leaves", "went", kReadyMs));

  auto victim = Watch("victim");
  json came;
  ASSERT_TRUE(WaitEvent(*follower, "victim", "came", kReadyMs, &came));
  EXPECT_EQ(came.value("pid", 0), victim->Pid());
  victim->Kill();  // SIGKILL: no goodbye
  ASSERT_TRUE(WaitEvent(*follower, "victim", "went", kGoneCapMs)) << follower->Stderr();

  auto r = RunTqb({"tools", "--repo", dir_.File("r.db"), "--json"}, dir_.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  json out = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(out.is_object());
  ASSERT_EQ(out["tools"].size(), 1u) << r.out;
  EXPECT_EQ(out["tools"][0]["name"], "stays");
}

TEST_F(ToolToolsTest, PresenceReachesNoWindowAndNoRepositoryMonitor) {
  // Both see a broadcast and, through several heartbeats of the other
  // tools, nothing else: --settle fails on any further line.
  auto all = Watch("monitor", {"--all", "--count", "1", "--settle", "7000", "--timeout", "60"});
  auto window = Watch("window", {"--count", "1", "--settle", "7000", "--timeout", "60"});
  auto others = Watch("other");
  auto sent = RunTqb({"send", "--repo", dir_.File("r.db"), "--name", "editor", "101:12"}, dir_.Path());
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(all->Wait(kGoneCapMs), 0) << all->Stderr();
  EXPECT_EQ(window->Wait(kGoneCapMs), 0) << window->Stderr();
}

}  // namespace
