// tqb watch and tqb send in processes of their own, through a nats-server
// of the test's own: who receives what, and what a watcher prints.
#include <gtest/gtest.h>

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
constexpr int kMessageMs = 10000;

class ToolWatchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new tqbtest::NatsServer();
    if (!server_->Start()) {
      error_ = server_->Error();
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_, nullptr) << error_; }

  // A repository whose notifier is the test's server; its UUID.
  std::string MakeRepo(const std::string& file) {
    const std::string notifier = "(HOST=127.0.0.1)(PORT=" + std::to_string(server_->Port()) + ")";
    auto r =
        RunTqb({"repo", "init", "--repo", dir_.File(file), "--notifier", notifier}, dir_.Path());
    EXPECT_EQ(r.status, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    return j.is_object() ? j.value("uuid", "") : "";
  }

  // Starts a watcher and waits for its ready line; its application UUID in
  // *app.
  std::unique_ptr<ToolProcess> Watch(const std::string& repoFile, const std::string& name,
                                     std::vector<std::string> more, std::string* app = nullptr) {
    std::vector<std::string> args = {"watch", "--repo", dir_.File(repoFile), "--name", name};
    args.insert(args.end(), more.begin(), more.end());
    auto p = std::make_unique<ToolProcess>();
    EXPECT_TRUE(p->Start(args, dir_.File(name + ".err")));
    json ready = p->ReadJson(kReadyMs);
    EXPECT_TRUE(ready.is_object() && ready.value("ready", false)) << name << ": " << p->Stderr();
    if (app != nullptr && ready.is_object()) *app = ready.value("app", "");
    return p;
  }

  tqbtest::RunResult Send(std::vector<std::string> args) {
    args.insert(args.begin(), "send");
    return RunTqb(args, dir_.Path());
  }

  static std::vector<int> Ops(const json& message) {
    std::vector<int> ops;
    for (const json& r : message["records"]) ops.push_back(r["op"].get<int>());
    return ops;
  }

  static tqbtest::NatsServer* server_;
  static std::string error_;
  tqbtest::TempDir dir_;
};

tqbtest::NatsServer* ToolWatchTest::server_ = nullptr;
std::string ToolWatchTest::error_;

TEST_F(ToolWatchTest, ChangeLogToAllReachesEveryToolWithItsHeaderAndRecords) {
  const std::string uuid = MakeRepo("r.db");
  auto a = Watch("r.db", "modeler", {"--count", "1", "--timeout", "20"});
  auto b = Watch("r.db", "browser", {"--count", "1", "--timeout", "20"});

  auto sent = Send({"--repo", dir_.File("r.db"), "--name", "editor", "--container", "7,1",
                    "--workarea", "3", "101:12", "102:12:2"});
  ASSERT_EQ(sent.status, 0) << sent.err;

  for (ToolProcess* p : {a.get(), b.get()}) {
    json m = p->ReadJson(kMessageMs);
    ASSERT_TRUE(m.is_object()) << p->Stderr();
    EXPECT_EQ(m["accepted"], true);
    EXPECT_EQ(m["kind"], "log");
    EXPECT_EQ(m["srcIsMe"], false);
    EXPECT_EQ(m["header"]["repos"], uuid);
    EXPECT_EQ(m["header"]["container"], "7");
    EXPECT_EQ(m["header"]["version"], "1");
    EXPECT_EQ(m["header"]["workarea"], "3");
    EXPECT_EQ(m["header"]["count"], 2);
    ASSERT_EQ(m["records"].size(), 2u);
    EXPECT_EQ(m["records"][0]["element"], "101");
    EXPECT_EQ(m["records"][1]["element"], "102");
    EXPECT_EQ(m["records"][0]["type"], "12");
    EXPECT_EQ(Ops(m), (std::vector<int>{1, 2}));
    EXPECT_EQ(p->Wait(kMessageMs), 0) << p->Stderr();
  }
}

TEST_F(ToolWatchTest, ASelectionListToTargetsReachesThemOnly) {
  MakeRepo("r.db");
  auto browser = Watch("r.db", "browser", {"--count", "1", "--settle", "500", "--timeout", "20"});
  auto editor = Watch("r.db", "editor", {"--count", "1", "--settle", "500", "--timeout", "20"});
  // No count: it watches until the timeout and exits 0 having seen nothing.
  auto viewer = Watch("r.db", "viewer", {"--timeout", "3"});

  auto sent = Send({"--repo", dir_.File("r.db"), "--name", "modeler", "--to", "browser", "--to",
                    "editor", "--select", "5:6", "8:9:4"});
  ASSERT_EQ(sent.status, 0) << sent.err;

  for (ToolProcess* p : {browser.get(), editor.get()}) {
    json m = p->ReadJson(kMessageMs);
    ASSERT_TRUE(m.is_object()) << p->Stderr();
    EXPECT_EQ(m["kind"], "sel");
    EXPECT_EQ(Ops(m), (std::vector<int>{4, 4}));
    EXPECT_EQ(m["records"][1]["element"], "8");
    // Exactly one: --settle fails the watcher on a second message.
    EXPECT_EQ(p->Wait(kMessageMs), 0) << p->Stderr();
  }
  EXPECT_EQ(viewer->ReadLine(kMessageMs), std::nullopt);
  EXPECT_EQ(viewer->Wait(kMessageMs), 0) << viewer->Stderr();
}

TEST_F(ToolWatchTest, AToolOfAnotherRepositoryOnTheSameServerReceivesNothing) {
  MakeRepo("a.db");
  MakeRepo("b.db");
  auto mine = Watch("a.db", "browser", {"--count", "2", "--timeout", "20"});
  auto other = Watch("b.db", "browser", {"--timeout", "3"});

  ASSERT_EQ(Send({"--repo", dir_.File("a.db"), "--name", "modeler", "1:2"}).status, 0);
  ASSERT_EQ(
      Send({"--repo", dir_.File("a.db"), "--name", "modeler", "--to", "browser", "3:4"}).status, 0);

  EXPECT_TRUE(mine->ReadJson(kMessageMs).is_object()) << mine->Stderr();
  EXPECT_TRUE(mine->ReadJson(kMessageMs).is_object()) << mine->Stderr();
  EXPECT_EQ(mine->Wait(kMessageMs), 0);
  EXPECT_EQ(other->ReadLine(kMessageMs), std::nullopt);
  EXPECT_EQ(other->Wait(kMessageMs), 0) << other->Stderr();
}

// A tool that broadcasts to all has the message in its own window, once: the
// copy the server hands back is dropped.
TEST_F(ToolWatchTest, OwnBroadcastToAllArrivesOnceAsFromItself) {
  MakeRepo("r.db");
  std::string browserApp, modelerApp;
  auto browser = Watch("r.db", "browser", {"--count", "1", "--timeout", "20"}, &browserApp);
  auto modeler = Watch(
      "r.db", "modeler",
      {"--count", "1", "--settle", "1000", "--timeout", "20", "--then-log", "42:7:3"}, &modelerApp);

  json own = modeler->ReadJson(kMessageMs);
  ASSERT_TRUE(own.is_object()) << modeler->Stderr();
  EXPECT_EQ(own["srcIsMe"], true);
  EXPECT_EQ(own["kind"], "log");
  EXPECT_EQ(own["header"]["app"], modelerApp);
  EXPECT_EQ(Ops(own), (std::vector<int>{3}));
  EXPECT_EQ(modeler->Wait(kMessageMs), 0) << modeler->Stderr();

  json theirs = browser->ReadJson(kMessageMs);
  ASSERT_TRUE(theirs.is_object()) << browser->Stderr();
  EXPECT_EQ(theirs["srcIsMe"], false);
  EXPECT_EQ(theirs["header"]["app"], modelerApp);
  EXPECT_NE(browserApp, modelerApp);
  EXPECT_EQ(browser->Wait(kMessageMs), 0);
}

TEST_F(ToolWatchTest, WatchFailsClearly) {
  MakeRepo("r.db");
  const int deadPort = tqbtest::FreeLoopbackPort();
  ASSERT_EQ(RunTqb({"repo", "init", "--repo", dir_.File("dead.db"), "--notifier",
                    "(HOST=127.0.0.1)(PORT=" + std::to_string(deadPort) + ")"},
                   dir_.Path())
                .status,
            0);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {"missing repository", {"--repo", dir_.File("missing.db"), "--timeout", "5"}, "cannot open"},
      {"no server", {"--repo", dir_.File("dead.db"), "--timeout", "1"}, "did not answer"},
      {"count not reached",
       {"--repo", dir_.File("r.db"), "--count", "1", "--timeout", "1"},
       "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"watch", "--name", "w"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunTqb(args, dir_.Path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
}

}  // namespace
