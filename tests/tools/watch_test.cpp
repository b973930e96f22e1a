// tqb watch and tqb send in processes of their own, through a nats-server
// of the test's own: who receives what, and what a watcher prints.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/nats_server.h"
#include "tools/watch_support.h"

namespace {

using nlohmann::json;
using tqbtest::RunTqb;
using tqbtest::ToolProcess;

// Longest wait for a watcher's first line, in milliseconds. It has to cover starting the process
// as well, so it is longer than kMessageMs, which is for a watcher that is already running.
constexpr int kReadyMs = 15000;
constexpr int kMessageMs = 10000;

// One NATS server serves the whole suite, while gtest builds a new fixture object, and with it a
// new dir_, for each test. Tests can therefore reuse a file name such as r.db without meeting each
// other's repositories, although their messages go through the same server.
class ToolWatchTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new tqbtest::NatsServer();
    if (!server_->Start()) {
      // The reason is copied out before the server object goes. The null pointer then tells SetUp
      // that there is no server to test against.
      error_ = server_->Error();
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp keeps gtest from running the test body, so the helpers below can use
  // server_ without checking it.
  void SetUp() override { ASSERT_NE(server_, nullptr) << error_; }

  // A repository whose notifier is the test's server; its UUID.
  std::string MakeRepo(const std::string& file) {
    const std::string notifier = "(HOST=127.0.0.1)(PORT=" + std::to_string(server_->Port()) + ")";
    auto r =
        RunTqb({"repo", "init", "--repo", dir_.File(file), "--notifier", notifier}, dir_.Path());
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has one
    // to return. A failed init is recorded here and the caller goes on with whatever UUID the
    // output gave.
    EXPECT_EQ(r.status, 0) << r.err;
    // With exceptions off, output that is not JSON parses to a discarded value. That is not an
    // object, so the result is an empty string instead of a throw.
    json j = json::parse(r.out, nullptr, false);
    return j.is_object() ? j.value("uuid", "") : "";
  }

  // A repository whose notifier is a port where nothing listens.
  void MakeDeadRepo(const std::string& file) {
    const std::string notifier =
        "(HOST=127.0.0.1)(PORT=" + std::to_string(tqbtest::FreeLoopbackPort()) + ")";
    // ASSERT is possible here because the function returns nothing. The port in the notifier has
    // no server behind it, so a tool reaches the test's server from this repository only when told
    // its address in another way.
    ASSERT_EQ(
        RunTqb({"repo", "init", "--repo", dir_.File(file), "--notifier", notifier}, dir_.Path())
            .status,
        0);
  }

  // Starts a watcher without reading anything from it. The text format test uses it directly,
  // because its ready line is not JSON and Watch could not parse it.
  std::unique_ptr<ToolProcess> StartWatch(const std::string& repoFile, const std::string& name,
                                          const std::vector<std::string>& more) {
    std::vector<std::string> args = {"watch", "--repo", dir_.File(repoFile), "--name", name};
    args.insert(args.end(), more.begin(), more.end());
    auto p = std::make_unique<ToolProcess>();
    // The counter goes up before use, so the watchers of one test write their standard error to
    // 1.err, 2.err and so on, and a failure message shows the output of the right process.
    EXPECT_TRUE(p->Start(args, dir_.File(std::to_string(++started_) + ".err")));
    return p;
  }

  // Starts a watcher and waits for its ready line; its application UUID in
  // *app.
  std::unique_ptr<ToolProcess> Watch(const std::string& repoFile, const std::string& name,
                                     std::vector<std::string> more, std::string* app = nullptr) {
    auto p = StartWatch(repoFile, name, more);
    // Waiting here means a test sends only after the watcher has reported itself ready. It also
    // takes the ready line off the output, so the next ReadJson or ReadLine gives the first
    // message.
    json ready = p->ReadJson(kReadyMs);
    EXPECT_TRUE(ready.is_object() && ready.value("ready", false)) << name << ": " << p->Stderr();
    if (app != nullptr && ready.is_object()) *app = ready.value("app", "");
    return p;
  }

  // Runs tqb send to its end and leaves the status to the caller. The arguments are taken by value
  // because the subcommand is put in front of them.
  tqbtest::RunResult Send(std::vector<std::string> args) {
    args.insert(args.begin(), "send");
    return RunTqb(args, dir_.Path());
  }

  // The op of each record, in message order. The message must hold a records array whose entries
  // have an integer op, so callers first check that they read an object.
  static std::vector<int> Ops(const json& message) {
    std::vector<int> ops;
    for (const json& r : message["records"]) ops.push_back(r["op"].get<int>());
    return ops;
  }

  static tqbtest::NatsServer* server_;
  static std::string error_;
  tqbtest::TempDir dir_;
  int started_ = 0;
};

tqbtest::NatsServer* ToolWatchTest::server_ = nullptr;
std::string ToolWatchTest::error_;

TEST_F(ToolWatchTest, ChangeLogToAllReachesEveryToolWithItsHeaderAndRecords) {
  const std::string uuid = MakeRepo("r.db");
  // With --count 1 a watcher ends by itself after one message, which is why the loop below can
  // wait for exit status 0 without stopping it.
  auto a = Watch("r.db", "modeler", {"--count", "1", "--timeout", "20"});
  auto b = Watch("r.db", "browser", {"--count", "1", "--timeout", "20"});

  // Elements are written element:type, with an optional op as a third part. 101:12 leaves it out
  // and arrives with op 1, while 102:12:2 arrives with op 2, hence the expected {1, 2}.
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
    // Container, version and workarea are compared as texts, like the element and type of a
    // record, while count and op are JSON integers. A change of either form breaks these
    // comparisons.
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
  // No count: it watches until it is stopped and exits 0 having seen
  // nothing. Stopped once the others have their message, not after a time
  // that a loaded machine may spend on starting it.
  auto viewer = Watch("r.db", "viewer", {});

  auto sent = Send({"--repo", dir_.File("r.db"), "--name", "modeler", "--to", "browser", "--to",
                    "editor", "--select", "5:6", "8:9:4"});
  ASSERT_EQ(sent.status, 0) << sent.err;

  for (ToolProcess* p : {browser.get(), editor.get()}) {
    json m = p->ReadJson(kMessageMs);
    ASSERT_TRUE(m.is_object()) << p->Stderr();
    EXPECT_EQ(m["kind"], "sel");
    // In a selection the op left out of 5:6 arrives as 4, the same as the one written out in
    // 8:9:4. In a change log it would be 1.
    EXPECT_EQ(Ops(m), (std::vector<int>{4, 4}));
    EXPECT_EQ(m["records"][1]["element"], "8");
    // Exactly one: --settle fails the watcher on a second message.
    EXPECT_EQ(p->Wait(kMessageMs), 0) << p->Stderr();
  }
  viewer->Stop();
  // The ready line was already read by Watch, so no line at all means that no message was printed.
  // Stopping the process first ends its output, which spares the read from waiting out its time.
  EXPECT_EQ(viewer->ReadLine(kMessageMs), std::nullopt);
  EXPECT_EQ(viewer->Wait(kMessageMs), 0) << viewer->Stderr();
}

TEST_F(ToolWatchTest, AToolOfAnotherRepositoryOnTheSameServerReceivesNothing) {
  MakeRepo("a.db");
  MakeRepo("b.db");
  // Both watchers have the same name, so only the repository tells them apart. The count of 2
  // covers one message to all and one addressed to browser by name, and neither may reach the
  // other watcher.
  auto mine = Watch("a.db", "browser", {"--count", "2", "--timeout", "20"});
  auto other = Watch("b.db", "browser", {});

  ASSERT_EQ(Send({"--repo", dir_.File("a.db"), "--name", "modeler", "1:2"}).status, 0);
  ASSERT_EQ(
      Send({"--repo", dir_.File("a.db"), "--name", "modeler", "--to", "browser", "3:4"}).status, 0);

  EXPECT_TRUE(mine->ReadJson(kMessageMs).is_object()) << mine->Stderr();
  EXPECT_TRUE(mine->ReadJson(kMessageMs).is_object()) << mine->Stderr();
  EXPECT_EQ(mine->Wait(kMessageMs), 0);
  other->Stop();
  EXPECT_EQ(other->ReadLine(kMessageMs), std::nullopt);
  EXPECT_EQ(other->Wait(kMessageMs), 0) << other->Stderr();
}

// A tool that broadcasts to all has the message in its own window, once: the
// copy the server hands back is dropped.
TEST_F(ToolWatchTest, OwnBroadcastToAllArrivesOnceAsFromItself) {
  MakeRepo("r.db");
  std::string browserApp, modelerApp;
  // The browser has to be ready before the modeler starts, because --then-log makes the modeler
  // send its own message without a separate tqb send.
  auto browser = Watch("r.db", "browser", {"--count", "1", "--timeout", "20"}, &browserApp);
  auto modeler = Watch(
      "r.db", "modeler",
      {"--count", "1", "--settle", "1000", "--timeout", "20", "--then-log", "42:7:3"}, &modelerApp);

  // The --settle time keeps the modeler listening after this message. If the copy from the server
  // were printed too, it would count as a second message and the Wait below would not give 0.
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
  // Different UUIDs are what give srcIsMe its meaning: both ends see the modeler's UUID in the
  // header, and only the modeler finds its own there.
  EXPECT_NE(browserApp, modelerApp);
  EXPECT_EQ(browser->Wait(kMessageMs), 0);
}

// Each --to names one target; the words after it are elements, whichever
// way the option is written.
TEST_F(ToolWatchTest, EachToNamesOneTargetAndTheElementsAllGo) {
  MakeRepo("r.db");
  auto b = Watch("r.db", "B", {"--count", "2", "--settle", "500", "--timeout", "20"});
  // Tools named like the elements: nothing is for them.
  auto first = Watch("r.db", "1:12", {});
  auto fourth = Watch("r.db", "4:12", {});

  auto sent =
      Send({"--repo", dir_.File("r.db"), "--name", "modeler", "--to", "B", "1:12", "2:12", "3:12"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  sent = Send({"--repo", dir_.File("r.db"), "--name", "modeler", "--to=B", "4:12", "5:12"});
  ASSERT_EQ(sent.status, 0) << sent.err;

  // The first send has finished before the second starts, so B is expected to print the lists in
  // this order: three elements from the form with a space, two from the form with an equals sign.
  const std::vector<std::vector<std::string>> expected = {{"1", "2", "3"}, {"4", "5"}};
  for (const auto& elements : expected) {
    json m = b->ReadJson(kMessageMs);
    ASSERT_TRUE(m.is_object()) << b->Stderr();
    std::vector<std::string> got;
    for (const json& r : m["records"]) got.push_back(r["element"]);
    EXPECT_EQ(got, elements);
  }
  EXPECT_EQ(b->Wait(kMessageMs), 0) << b->Stderr();
  for (ToolProcess* p : {first.get(), fourth.get()}) {
    p->Stop();
    EXPECT_EQ(p->ReadLine(kMessageMs), std::nullopt);
    EXPECT_EQ(p->Wait(kMessageMs), 0) << p->Stderr();
  }
}

// --server wins over the repository's notifier, for both ends.
TEST_F(ToolWatchTest, ServerOptionOverridesTheRepositoryNotifier) {
  MakeDeadRepo("dead.db");
  const std::string port = std::to_string(server_->Port());
  // The watcher gets the address as host and port, the sender below as a nats URL, so both
  // spellings are covered. As the repository's notifier is dead, the message arrives only if the
  // option wins at both ends.
  auto w = Watch("dead.db", "browser",
                 {"--server", "127.0.0.1:" + port, "--count", "1", "--timeout", "20"});
  auto sent = Send({"--repo", dir_.File("dead.db"), "--name", "modeler", "--server",
                    "nats://127.0.0.1:" + port, "--timeout", "5", "7:8"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  json m = w->ReadJson(kMessageMs);
  ASSERT_TRUE(m.is_object()) << w->Stderr();
  EXPECT_EQ(m["records"][0]["element"], "7");
  EXPECT_EQ(w->Wait(kMessageMs), 0) << w->Stderr();
}

TEST_F(ToolWatchTest, TextFormatPrintsOneReadableLinePerMessage) {
  MakeRepo("r.db");
  // Matches a time of day with milliseconds, such as 12:34:56.789, at the start of every text
  // line.
  const std::string time = R"(\d\d:\d\d:\d\d\.\d{3})";
  auto browser =
      StartWatch("r.db", "browser", {"--format", "text", "--count", "2", "--timeout", "20"});
  auto ready = browser->ReadLine(kReadyMs);
  ASSERT_TRUE(ready.has_value()) << browser->Stderr();
  std::smatch app;
  ASSERT_TRUE(
      std::regex_match(*ready, app, std::regex(time + R"( ready "browser" app ([0-9a-f-]{36}))")))
      << *ready;

  // Its own broadcast, with the name it knows; another tool's, with the UUID only.
  std::string modelerApp;
  auto modeler = Watch("r.db", "modeler",
                       {"--count", "1", "--timeout", "20", "--then-log", "42:7:3"}, &modelerApp);
  ASSERT_EQ(Send({"--repo", dir_.File("r.db"), "--name", "editor", "--container", "7,1",
                  "--workarea", "3", "101:12", "102:12:2"})
                .status,
            0);
  // In either order: they come from two senders.
  std::vector<std::string> lines;
  for (int i = 0; i < 2; ++i) {
    auto line = browser->ReadLine(kMessageMs);
    ASSERT_TRUE(line.has_value()) << browser->Stderr();
    lines.push_back(*line);
  }
  // The text 101:12:1 is only in the editor's message, so after the swap lines[0] is the modeler's
  // whichever came first.
  if (lines[0].find(" 101:12:1") != std::string::npos) std::swap(lines[0], lines[1]);
  // Another tool is shown by the first eight characters of its UUID. The modeler gave no container
  // and no workarea, and a hyphen stands for each.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(time + " log from " + modelerApp.substr(0, 8) +
                                                    R"( container - workarea - echo \d+: 42:7:3)")))
      << lines[0];
  // The op is printed even when the sender left it out: 101:12 was sent and 101:12:1 is expected.
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(time + R"( log from [0-9a-f]{8} container 7,1 workarea 3 echo \d+: )"
                                  "101:12:1 102:12:2")))
      << lines[1];
  EXPECT_EQ(browser->Wait(kMessageMs), 0) << browser->Stderr();

  auto own =
      StartWatch("r.db", "viewer",
                 {"--format", "text", "--count", "1", "--timeout", "20", "--then-log", "5:6"});
  // The first line is the ready line, read only to get past it. The next one is the watcher's own
  // broadcast, which carries its name and the mark (me).
  ASSERT_TRUE(own->ReadLine(kReadyMs).has_value()) << own->Stderr();
  auto line = own->ReadLine(kMessageMs);
  ASSERT_TRUE(line.has_value()) << own->Stderr();
  EXPECT_TRUE(std::regex_match(
      *line,
      std::regex(
          time +
          R"( log from [0-9a-f]{8} "viewer" \(me\) container - workarea - echo \d+: 5:6:1)")))
      << *line;
  EXPECT_EQ(own->Wait(kMessageMs), 0) << own->Stderr();
}

TEST_F(ToolWatchTest, WatchFailsClearly) {
  MakeRepo("r.db");
  const int deadPort = tqbtest::FreeLoopbackPort();
  ASSERT_EQ(RunTqb({"repo", "init", "--repo", dir_.File("dead.db"), "--notifier",
                    "(HOST=127.0.0.1)(PORT=" + std::to_string(deadPort) + ")"},
                   dir_.Path())
                .status,
            0);
  // One failing command line: a label for the trace, the arguments added to the common ones, and a
  // fragment that standard error must contain.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* why;
  };
  // Each case stops at a later stage: the repository does not open, then it opens but its notifier
  // has no server, then the server answers but nobody sends. The short timeouts keep the last two
  // from holding up the suite.
  const Case cases[] = {
      {"missing repository", {"--repo", dir_.File("missing.db"), "--timeout", "5"}, "cannot open"},
      {"no server", {"--repo", dir_.File("dead.db"), "--timeout", "1"}, "did not answer"},
      {"count not reached",
       {"--repo", dir_.File("r.db"), "--count", "1", "--timeout", "1"},
       "timed out"},
  };
  for (const Case& c : cases) {
    // Adds the label to the failures of this round, since all cases share the same two checks.
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"watch", "--name", "w"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = RunTqb(args, dir_.Path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
}

}  // namespace
