// tqb doctor: each check says ok, skip or FAIL with what to do, and the
// exit status says whether anything failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/nats_server.h"
#include "tools/watch_support.h"

namespace {

// Runs tqb doctor as a child process against a freshly initialised repository and a live NATS
// server, then judges its report line by line. The fixture makes the repository and points its
// notifier at that server; each case adds environment settings or arguments, and Line picks the
// first report line that holds a check's label. When no line matches, Line gives the empty text,
// which fails the prefix and substring expectations, so a check that vanished from the report
// counts as a failure.
std::string Line(const std::string& out, const std::string& check) {
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    // On a last line without a newline, end is npos and the length becomes huge; substr cuts it to
    // what is left, and the loop then breaks.
    const std::string line = out.substr(at, end - at);
    if (line.find(check) != std::string::npos) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// Durable mode on and credentials named, so that every check has something
// to look at; the environment of each case changes one thing.
class ToolDoctorTest : public testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no case runs doctor without its
  // server and repository.
  void SetUp() override {
    server_.EnableJetStream();
    ASSERT_TRUE(server_.Start()) << server_.Error();
    repo_ = dir_.Path() + "/r.db";
    const std::string notifier = "(HOST=127.0.0.1)(PORT=" + std::to_string(server_.Port()) + ")";
    ASSERT_EQ(tqbtest::RunTqb({"repo", "init", "--repo", repo_, "--notifier", notifier}, dir_.Path()).status, 0);
  }
  tqbtest::RunResult Doctor(std::vector<std::pair<std::string, std::string>> env,
                            std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"doctor", "--repo", repo_};
    args.insert(args.end(), extra.begin(), extra.end());
    // The fixture's defaults, unless the case sets them (a later setting wins).
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"DISPLAY", ""}, {"TQB_USER_HIVE", dir_.Path() + "/user.reg"},
             {"TQB_MACHINE_HIVE", dir_.Path() + "/machine.reg"}}) {
      // Defaults are appended after the case's own settings, so adding them without this test
      // would override the case: DISPLAY=:9999 would become empty again.
      bool given = false;
      for (const auto& e : env) given = given || e.first == k;
      if (!given) env.emplace_back(k, v);
    }
    return tqbtest::RunTqb(args, dir_.Path(), 60000, env);
  }
  tqbtest::TempDir dir_;
  tqbtest::NatsServer server_;
  std::string repo_;
};

TEST_F(ToolDoctorTest, AHealthyDesktopIsOkThroughARealRoundTrip) {
  auto r = Doctor({{"TQB_BROADCAST_DURABLE", "1"}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string where = "127.0.0.1:" + std::to_string(server_.Port());
  // rfind with position 0 can match only at the start, so comparing with 0 is a starts-with test.
  EXPECT_EQ(Line(r.out, "settings root").rfind("ok ", 0), 0u) << r.out;
  EXPECT_EQ(Line(r.out, "nats-server").rfind("ok ", 0), 0u) << r.out;
  // DISPLAY is empty by the fixture's default, so this check is skipped; the status 0 above shows
  // that a skip is no failure.
  EXPECT_EQ(Line(r.out, "display").rfind("skip ", 0), 0u) << r.out;
  EXPECT_NE(Line(r.out, "notifier at " + where).find("came back"), std::string::npos) << r.out;
  EXPECT_NE(Line(r.out, "JetStream").find("has it (durable mode is on)"), std::string::npos) << r.out;
}

TEST_F(ToolDoctorTest, EachProblemIsAFailLineWithWhatToDo) {
  const std::string seed = dir_.Path() + "/open.nk";
  { std::ofstream(seed) << "SUAxxxxxxxx\n"; }
  ::chmod(seed.c_str(), 0644);
  // extra goes after the --repo argument, check selects the report line, and said is a piece of
  // text that line must hold.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> extra;
    const char* check;
    const char* said;
  };
  const Case cases[] = {
      {"credentials open to others", {{"TQB_NOTIFIER_NKEY", seed}}, {}, "NKey seed file from TQB_NOTIFIER_NKEY",
       "chmod 600"},
      {"credentials missing", {{"TQB_NOTIFIER_CREDS", dir_.Path() + "/none.creds"}}, {},
       "credentials file from TQB_NOTIFIER_CREDS", "does not exist"},
      {"no nats-server", {{"TQB_NATS_SERVER", dir_.Path() + "/no-such-binary"}, {"PATH", "/nonexistent"}}, {},
       "nats-server", "not an executable"},
      {"a server that is not there", {}, {"--server", "nats://127.0.0.1:1", "--timeout", "2"}, "notifier at 127.0.0.1:1",
       "did not answer"},
      {"a display that does not answer", {{"DISPLAY", ":9999"}}, {}, "display", "does not answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    auto r = Doctor(env, c.extra);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    const std::string line = Line(r.out, c.check);
    EXPECT_EQ(line.rfind("FAIL ", 0), 0u) << r.out;
    EXPECT_NE(line.find(c.said), std::string::npos) << line;
    // The "; " stands between the problem and the advice; only its presence is checked here.
    EXPECT_NE(line.find("; "), std::string::npos) << "no advice: " << line;
  }
}

}  // namespace
