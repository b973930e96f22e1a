// tqb doctor: each check says ok, skip or FAIL with what to do, and the
// exit status says whether anything failed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/nats_server.h"
#include "tools/watch_support.h"

namespace {

std::string Line(const std::string& out, const std::string& check) {
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    if (line.find(check) != std::string::npos) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// Every line of the report is one check: "ok", "skip" or "FAIL", then what
// was checked and what was found.
void ExpectOnlyCheckLines(const std::string& out) {
  std::istringstream in(out);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const bool known = line.rfind("ok    ", 0) == 0 || line.rfind("skip  ", 0) == 0 || line.rfind("FAIL  ", 0) == 0;
    EXPECT_TRUE(known) << "not a check line: " << line;
    EXPECT_NE(line.find(": ", 6), std::string::npos) << "no finding: " << line;
  }
  EXPECT_GE(lines, 5) << out;
}

// Durable mode on and credentials named, so that every check has something
// to look at; the environment of each case changes one thing.
class ToolDoctorTest : public testing::Test {
 protected:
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
  ExpectOnlyCheckLines(r.out);
  const std::string where = "127.0.0.1:" + std::to_string(server_.Port());
  EXPECT_EQ(Line(r.out, "settings root").rfind("ok ", 0), 0u) << r.out;
  EXPECT_EQ(Line(r.out, "nats-server").rfind("ok ", 0), 0u) << r.out;
  EXPECT_EQ(Line(r.out, "display").rfind("skip ", 0), 0u) << r.out;
  EXPECT_NE(Line(r.out, "notifier at " + where).find("came back"), std::string::npos) << r.out;
  EXPECT_NE(Line(r.out, "JetStream").find("has it (durable mode is on)"), std::string::npos) << r.out;
}

TEST_F(ToolDoctorTest, EachProblemIsAFailLineWithWhatToDo) {
  const std::string seed = dir_.Path() + "/open.nk", groupCreds = dir_.Path() + "/group.creds";
  { std::ofstream(seed) << "SUAxxxxxxxx\n"; }
  { std::ofstream(groupCreds) << "-----BEGIN NATS USER JWT-----\n"; }
  ::chmod(seed.c_str(), 0644);
  ::chmod(groupCreds.c_str(), 0640);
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
      {"credentials open to the group", {{"TQB_NOTIFIER_CREDS", groupCreds}}, {},
       "credentials file from TQB_NOTIFIER_CREDS", "mode 0640"},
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
    // Where the round trip cannot succeed it need not wait long.
    auto extra = c.extra;
    if (extra.empty()) extra = {"--timeout", "2"};
    auto r = Doctor(c.env, extra);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    ExpectOnlyCheckLines(r.out);
    const std::string line = Line(r.out, c.check);
    EXPECT_EQ(line.rfind("FAIL ", 0), 0u) << r.out;
    EXPECT_NE(line.find(c.said), std::string::npos) << line;
    EXPECT_NE(line.find("; "), std::string::npos) << "no advice: " << line;
  }
}

}  // namespace

// A secret put where the path of its file belongs is named by its variable
// and never shown, in the check's line or anywhere else.
TEST(ToolDoctorSecrets, ASecretGivenForItsPathIsNeverPrinted) {
  tqbtest::TempDir dir;
  const std::string seed = "SUAGMJH5XLGZKQQWAWKRZJIGMOU4HPFUYLXJMXOO5NLFEO2OOQJ5LPRDPM";
  const std::string password = "Pw-2b1d-hunter2-s3cret";
  for (const auto& env : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"TQB_NOTIFIER_NKEY", seed}},
           {{"TQB_NOTIFIER_USER", "alice"}, {"TQB_NOTIFIER_PASSWORD_FILE", password}}}) {
    SCOPED_TRACE(env.back().first);
    auto all = env;
    all.emplace_back("DISPLAY", "");
    all.emplace_back("TQB_USER_HIVE", dir.Path() + "/user.reg");
    all.emplace_back("TQB_MACHINE_HIVE", dir.Path() + "/machine.reg");
    const auto r = tqbtest::RunTqb({"doctor"}, dir.Path(), 60000, all);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(Line(r.out, "from " + env.back().first).rfind("FAIL ", 0), 0u) << r.out;
    EXPECT_NE(Line(r.out, "from " + env.back().first).find("not shown"), std::string::npos) << r.out;
    const std::string secret = env.back().second;
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find(secret.substr(4, 12)), std::string::npos);
  }
}
