// tqb notifier: a local nats-server in the foreground, stopped by a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/nats_server.h"
#include "support/notifier_process.h"

extern char** environ;

namespace {

// Every notifier of these tests keeps its JetStream store in a directory of
// the test's own rather than in the user's ~/.local/state.
class StateHome : public testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/tool_notifier_state.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    setenv("XDG_STATE_HOME", m_dir.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_STATE_HOME");
    std::filesystem::remove_all(m_dir);
  }

 private:
  std::string m_dir;
};
testing::Environment* const g_stateHome = testing::AddGlobalTestEnvironment(new StateHome);

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, TQB_EXE, nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int WaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The server's INFO line, the first thing it sends.
std::string ReadInfo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string line;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char c;
    while (line.size() < 4096 && read(fd, &c, 1) == 1 && c != '\n') line += c;
  }
  close(fd);
  return line;
}

TEST(ToolNotifier, ServesLargePayloadsOnLoopbackUntilSignalled) {
  char tmpl[] = "/tmp/tool_notifier_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  setenv("TMPDIR", tmp.c_str(), 1);  // where the notifier keeps its configuration
  const int port = tqbtest::FreeLoopbackPort();
  pid_t pid = Spawn({"tqb", "notifier", "--port", std::to_string(port)});
  ASSERT_GT(pid, 0);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = tqbtest::LoopbackPortAccepts(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(up);
  const std::string info = ReadInfo(port);
  EXPECT_NE(info.find("INFO"), std::string::npos) << info;
  // Room for 9999 records in one message.
  EXPECT_NE(info.find("\"max_payload\":8388608"), std::string::npos) << info;
  EXPECT_FALSE(std::filesystem::is_empty(tmp));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const int rc = WaitExit(pid);
  EXPECT_EQ(rc, 128 + SIGTERM);  // interrupted, whatever status the server chose
  EXPECT_FALSE(tqbtest::LoopbackPortAccepts(port));
  EXPECT_TRUE(std::filesystem::is_empty(tmp));  // its directory is gone
  unsetenv("TMPDIR");
  std::filesystem::remove_all(tmp);
}

// Killed outright, the notifier takes its server along (the port is free
// again at once) and the next start removes the directory it left.
TEST(ToolNotifier, ServerDiesWithAKilledNotifierAndItsDirectoryGoesAtTheNextStart) {
  char tmpl[] = "/tmp/tool_notifier_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl;
  setenv("TMPDIR", tmp.c_str(), 1);
  const int port = tqbtest::FreeLoopbackPort();
  {
    tqbtest::Process first;
    ASSERT_TRUE(first.Start({TQB_EXE, "notifier", "--port", std::to_string(port)}, tmp + ".log1"));
    ASSERT_TRUE(first.WaitForPort(port)) << first.Log();
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  }
  bool freed = false;
  for (int i = 0; i < 300 && !freed; ++i) {
    freed = !tqbtest::LoopbackPortAccepts(port);
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(freed) << "nats-server outlived its notifier";
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().string());
  ASSERT_EQ(left.size(), 1u);

  tqbtest::Process second;
  ASSERT_TRUE(second.Start({TQB_EXE, "notifier", "--port", std::to_string(port)}, tmp + ".log2"));
  EXPECT_TRUE(second.WaitForPort(port)) << second.Log();
  EXPECT_FALSE(std::filesystem::exists(left[0]));  // the dead notifier's directory
  second.Stop();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  unsetenv("TMPDIR");
  std::filesystem::remove_all(tmp);
  std::filesystem::remove(tmp + ".log1");
  std::filesystem::remove(tmp + ".log2");
}

TEST(ToolNotifier, ATmpdirThatIsNoDirectoryIsAClearError) {
  char tmpl[] = "/tmp/tool_notifier_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl, file = tmp + "/a-file", missing = tmp + "/missing";
  std::ofstream(file) << "x";
  struct Case {
    std::string tmpdir;
    const char* says;
  };
  for (const Case& c : {Case{missing, "which does not exist"}, Case{file, "which is not a directory"}}) {
    for (const char* command : {"notifier", "demo"}) {
      SCOPED_TRACE(std::string(command) + " " + c.tmpdir);
      setenv("TMPDIR", c.tmpdir.c_str(), 1);
      std::string out;
      const int rc = tqbtest::RunProgram({TQB_EXE, command}, &out, tmp + "/log");
      unsetenv("TMPDIR");
      EXPECT_EQ(rc, 1) << out;
      EXPECT_NE(out.find("TMPDIR names " + c.tmpdir + ", " + c.says), std::string::npos) << out;
    }
  }
  std::filesystem::remove_all(tmp);
}

TEST(ToolNotifier, AddRepoRefusesWhatIsNoRepositoryOrTakenAndKeepsTheSeedPrivate) {
  char tmpl[] = "/tmp/tool_notifier_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl, state = tmp + "/state";
  const std::string uuid = "6B29FC40-CA47-1067-B31D-00DD010662DA";
  std::string out;
  ASSERT_EQ(tqbtest::RunProgram({TQB_EXE, "notifier", "add-repo", "--dir", state, uuid}, &out, tmp + "/log"), 0) << out;
  const std::string nk = state + "/repos/6b29fc40-ca47-1067-b31d-00dd010662da/tools.nk";
  struct stat st {};
  ASSERT_EQ(stat(nk.c_str(), &st), 0) << out;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(nk);
  std::string seed;
  std::getline(in, seed);
  EXPECT_EQ(seed.substr(0, 2), "SU");
  EXPECT_EQ(out.find(seed), std::string::npos);  // only its path is shown

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add-repo", "--dir", state, uuid},                     // label taken
        std::vector<std::string>{"add-repo", "--dir", state, "not-a-uuid"},
        std::vector<std::string>{"add-repo", "--dir", state, uuid, "--label", "../x"}}) {
    std::vector<std::string> full{TQB_EXE, "notifier"};
    full.insert(full.end(), args.begin(), args.end());
    EXPECT_EQ(tqbtest::RunProgram(full, &out, tmp + "/log"), 1) << out;
  }
  // What a shared notifier would run: the repository's own subjects only,
  // JetStream for one stream that its users cannot make, change or remove,
  // and the store's space reserved for it. Printing writes nothing.
  ASSERT_EQ(tqbtest::RunProgram({TQB_EXE, "notifier", "--shared", state, "--listen", "127.0.0.1:4222",
                                 "--store", tmp + "/store", "--cluster", "127.0.0.1:6222",
                                 "--print-config"},
                                &out, tmp + "/log"),
            0)
      << out;
  const std::string stream = "tqb_6b29fc40_ca47_1067_b31d_00dd010662da";
  EXPECT_NE(out.find("publish: { allow: [\"tqb.6b29fc40-ca47-1067-b31d-00dd010662da.>\", "
                     "\"$JS.API.INFO\", \"$JS.API.STREAM.INFO." + stream + "\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("jetstream {\n  store_dir: \"" + tmp + "/store\"\n  max_memory_store: 0\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("jetstream: { max_mem: 0, max_file: "), std::string::npos) << out;
  EXPECT_NE(out.find(", max_streams: 1, max_consumers: "), std::string::npos) << out;
  EXPECT_EQ(out.find("STREAM.CREATE"), std::string::npos) << out;
  EXPECT_EQ(out.find("$JS.API.STREAM.DELETE"), std::string::npos) << out;
  EXPECT_EQ(out.find("\"$JS.API.>\""), std::string::npos) << out;
  EXPECT_EQ(out.find("\"$JS.API.CONSUMER.CREATE." + stream + "\""), std::string::npos) << out;
  EXPECT_NE(out.find("<route-secret>"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(state + "/route-secret"));
  EXPECT_FALSE(std::filesystem::exists(tmp + "/store"));
  std::filesystem::remove_all(tmp);
}

// Each repository reserves its stream's space in the store: add-repo
// refuses the one that would not fit (on a file system of 2500 MiB, made
// in a mount namespace of the test's own), and a second key of an admitted
// repository needs no more room.
TEST(ToolNotifier, AddRepoRefusesARepositoryTheStoreCannotHold) {
  if (std::system("unshare -rm true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespaces here";
  char tmpl[] = "/tmp/tool_notifier_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl, state = tmp + "/state", store = tmp + "/store";
  std::filesystem::create_directories(store);
  auto add = [&](const std::string& uuid, const std::string& label) {
    return "'" + std::string(TQB_EXE) + "' notifier add-repo --dir '" + state + "' --store '" +
           store + "' " + uuid + " --label " + label + "; echo \"rc=$?\"; ";
  };
  const std::string script = "mount -t tmpfs -o size=2500m tmpfs '" + store + "' && " +
                             add("11111111-1111-1111-1111-111111111111", "a") +
                             add("22222222-2222-2222-2222-222222222222", "a") +
                             add("33333333-3333-3333-3333-333333333333", "a") +
                             add("11111111-1111-1111-1111-111111111111", "b");
  std::string out;
  ASSERT_EQ(tqbtest::RunProgram({"/usr/bin/unshare", "-rm", "sh", "-c", script}, &out, tmp + "/log"), 0)
      << out;
  std::vector<std::string> codes;
  for (std::size_t at = out.find("rc="); at != std::string::npos; at = out.find("rc=", at + 1))
    codes.push_back(out.substr(at + 3, 1));
  EXPECT_EQ(codes, (std::vector<std::string>{"0", "0", "1", "0"})) << out;
  EXPECT_NE(out.find("can hold 2.2 GiB, and 3 repositories need 3.2 GiB"), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(state + "/repos/33333333-3333-3333-3333-333333333333"));
  std::filesystem::remove_all(tmp);
}

TEST(ToolNotifier, BadPortIsAUsageError) {
  for (const char* port : {"0", "65536", "abc"}) {
    SCOPED_TRACE(port);
    pid_t pid = Spawn({"tqb", "notifier", "--port", port});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), 2);
  }
}

}  // namespace
