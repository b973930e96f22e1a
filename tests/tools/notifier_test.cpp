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

#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/nats_server.h"
#include "support/notifier_process.h"
#include "support/other_user.h"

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
                     "\"tqbp.6b29fc40-ca47-1067-b31d-00dd010662da.>\", \"$JS.API.INFO\", \"$JS.API.STREAM.INFO." + stream + "\""),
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

// A shared notifier reads its state directory as input: each key file is
// checked in full and read only as a regular file (never through a link,
// never blocking on a FIFO), each entry that is not a repository's folder
// is passed over, and every one of them is named in a warning while the
// valid key is admitted all the same.
TEST(ToolNotifier, EveryBadStateEntryIsNamedAndSkippedAndTheRestIsAdmitted) {
  char tmpl[] = "/tmp/tool_notifier_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl, state = tmp + "/state", repos = state + "/repos";
  const std::string uuid = "6b29fc40-ca47-1067-b31d-00dd010662da", repo = repos + "/" + uuid;
  const std::string other = "11111111-2222-3333-4444-555555555555";
  std::string out;
  for (const std::string& u : {uuid, other})
    ASSERT_EQ(tqbtest::RunProgram({TQB_EXE, "notifier", "add-repo", "--dir", state, u}, &out,
                                  tmp + "/log"),
              0)
        << out;
  auto firstLine = [](const std::string& path) {
    std::string line;
    std::ifstream in(path);
    std::getline(in, line);
    return line;
  };
  const std::string key = firstLine(repo + "/tools.pub"), seed = firstLine(repo + "/tools.nk");
  const std::string otherKey = firstLine(repos + "/" + other + "/tools.pub");
  ASSERT_EQ(key.size(), 56u);
  std::string lower = key, badChar = key, badSum = key;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  badChar[20] = '1';  // not in the base32 alphabet
  badSum.back() = badSum.back() == 'A' ? 'B' : 'A';
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"seed.pub", seed},       {"lower.pub", lower},  {"char.pub", badChar},
      {"sum.pub", badSum},      {"short.pub", key.substr(0, 55)},
      {"empty.pub", ""},
  };
  std::vector<std::string> skipped;
  for (const auto& [name, text] : texts) {
    std::ofstream(repo + "/" + name) << text << "\n";
    skipped.push_back(repo + "/" + name);
  }
  // The other repository's key, as a link in this one: neither followed
  // nor taken from the link's target.
  std::filesystem::rename(repos + "/" + other + "/tools.pub", tmp + "/other.pub");
  std::filesystem::create_symlink(tmp + "/other.pub", repo + "/link.pub");
  std::filesystem::create_symlink(tmp + "/missing.pub", repo + "/dangling.pub");
  ASSERT_EQ(mkfifo((repo + "/fifo.pub").c_str(), 0600), 0);
  std::filesystem::create_directories(repo + "/folder.pub");
  std::filesystem::create_directories(repos + "/lost+found");
  std::ofstream(repos + "/22222222-3333-4444-5555-666666666666") << key << "\n";
  // One key, one account: a copy in a later repository's folder is not
  // admitted there.
  const std::string later = repos + "/ffffffff-3333-4444-5555-666666666666";
  std::filesystem::create_directories(later);
  std::filesystem::copy_file(repo + "/tools.pub", later + "/again.pub");
  skipped.push_back(later + "/again.pub");
  std::filesystem::create_symlink(repo, repos + "/33333333-3333-4444-5555-666666666666");
  for (const char* name : {"link.pub", "dangling.pub", "fifo.pub", "folder.pub"})
    skipped.push_back(repo + "/" + name);
  for (const char* name : {"lost+found", "22222222-3333-4444-5555-666666666666",
                           "33333333-3333-4444-5555-666666666666"})
    skipped.push_back(repos + "/" + name);

  ASSERT_EQ(tqbtest::RunProgram({TQB_EXE, "notifier", "--shared", state, "--listen",
                                 "127.0.0.1:4222", "--print-config"},
                                &out, tmp + "/log"),
            0)
      << out;
  for (const auto& path : skipped)
    EXPECT_NE(out.find(path + " skipped"), std::string::npos) << path << "\n" << out;
  const std::string admitted = "{ nkey: \"" + key + "\"";
  EXPECT_NE(out.find(admitted), std::string::npos) << out;
  EXPECT_EQ(out.find(admitted), out.rfind(admitted)) << out;
  EXPECT_EQ(out.find(otherKey), std::string::npos) << out;
  for (const std::string& none : {other, std::string("ffffffff-3333-4444-5555-666666666666")})
    EXPECT_EQ(out.find("tqb-" + none), std::string::npos) << out;  // no key left, no account
  std::filesystem::remove_all(tmp);
}

// Nothing planted in the state directory sends a write elsewhere (add-repo
// often runs as root in a directory the notifier's own user owns): a link
// in place of a folder, of the key files or of the route secret, dangling
// or not, is refused, and nothing appears where it points.
TEST(ToolNotifier, NothingIsWrittenThroughALinkPlantedInTheStateDirectory) {
  char tmpl[] = "/tmp/tool_notifier_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl, uuid = "6b29fc40-ca47-1067-b31d-00dd010662da";
  struct Case {
    const char* link;    // below the state directory
    bool folderTarget;   // the link points at an existing folder
    const char* refusal;
  };
  const Case cases[] = {
      {"repos", true, "repos is not a folder (a link, or a file)"},
      {"repos/6b29fc40-ca47-1067-b31d-00dd010662da", false, "is not a folder (a link, or a file)"},
      {"repos/6b29fc40-ca47-1067-b31d-00dd010662da", true, "is not a folder (a link, or a file)"},
      {"repos/6b29fc40-ca47-1067-b31d-00dd010662da/tools.pub", false, "tools.pub exists already"},
      {"repos/6b29fc40-ca47-1067-b31d-00dd010662da/tools.nk", false, "File exists"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const std::string dir = tmp + "/" + std::to_string(n++), state = dir + "/state";
    const std::string target = dir + "/target", link = state + "/" + c.link;
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    if (c.folderTarget) std::filesystem::create_directories(target);
    std::filesystem::create_symlink(target, link);
    std::string out;
    EXPECT_EQ(tqbtest::RunProgram({TQB_EXE, "notifier", "add-repo", "--dir", state, uuid}, &out,
                                  dir + "/log"),
              1)
        << out;
    EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
    EXPECT_EQ(c.folderTarget ? std::filesystem::is_empty(target) : !std::filesystem::exists(target),
              true);
    const std::string repo = state + "/repos/" + uuid;
    for (const char* file : {"/tools.pub", "/tools.nk"}) {
      if (std::filesystem::is_directory(std::filesystem::symlink_status(repo)) &&
          std::string(c.link).find(file + 1) == std::string::npos) {
        EXPECT_FALSE(std::filesystem::exists(repo + file)) << file;  // none without the other
      }
    }
  }
  // The route secret: a dangling link is neither written through at a start
  // nor when the configuration is printed.
  const std::string state = tmp + "/secret/state", target = tmp + "/secret/target";
  std::string out;
  ASSERT_EQ(tqbtest::RunProgram({TQB_EXE, "notifier", "add-repo", "--dir", state, uuid}, &out,
                                tmp + "/log"),
            0)
      << out;
  std::filesystem::create_symlink(target, state + "/route-secret");
  const std::vector<std::string> start{
      TQB_EXE,     "notifier",
      "--shared",  state,
      "--listen",  "127.0.0.1:" + std::to_string(tqbnotifier::FreeLoopbackPort()),
      "--cluster", "127.0.0.1:" + std::to_string(tqbnotifier::FreeLoopbackPort()),
      "--routes",  "127.0.0.1:1"};
  for (bool print : {true, false}) {
    SCOPED_TRACE(print);
    auto args = start;
    if (print) args.push_back("--print-config");
    EXPECT_EQ(tqbtest::RunProgram(args, &out, tmp + "/log"), 1) << out;
    EXPECT_NE(out.find("route-secret is a symbolic link"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(target));
  }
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

// Says what a client says after the server's INFO and returns the server's
// answer: up to PONG, an -ERR, or the end of the connection (5 s at most).
std::string Converse(int port, const std::string& said) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string in;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') {
    }
    (void)!write(fd, said.data(), said.size());
    char buf[512];
    ssize_t n;
    while (in.find("PONG") == std::string::npos && in.find("-ERR") == std::string::npos &&
           (n = read(fd, buf, sizeof buf)) > 0)
      in.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return in;
}

// The desktop-local notifier admits only the user who started it: another
// local user can neither read its credential nor get in without it (nor
// read anything, nor use JetStream), and the user's own tools get in with
// it. The credential goes when the notifier does.
TEST(ToolNotifier, TheLocalNotifierAdmitsOnlyItsOwnUser) {
  if (!tqbtest::CanBecomeOtherUser()) GTEST_SKIP() << "another user takes root to be";
  char tmpl[] = "/tmp/tool_notifier_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl, run = tmp + "/run";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  // Others may pass through to the runtime directory, as /run/user is.
  ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
  setenv("TMPDIR", tmp.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  const int port = tqbtest::FreeLoopbackPort();
  tqbtest::Process notifier;
  ASSERT_TRUE(notifier.Start({TQB_EXE, "notifier", "--port", std::to_string(port)}, tmp + ".log"));
  ASSERT_TRUE(notifier.WaitForPort(port)) << notifier.Log();
  // Its store is bounded, as the server itself reports at start.
  const std::string log = notifier.Log();
  const std::size_t storage = log.find("Max Storage:");
  ASSERT_NE(storage, std::string::npos) << log;
  EXPECT_NE(log.substr(storage, log.find('\n', storage) - storage).find(" 8.00 GB"), std::string::npos)
      << log;

  const std::string tokenFile = run + "/vorkel/notifier-" + std::to_string(port) + ".token";
  struct stat st {};
  ASSERT_EQ(stat(tokenFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string token;
  std::getline(std::ifstream(tokenFile), token);
  ASSERT_EQ(token.size(), 64u);

  // A second local notifier on the same port does not start, and leaves
  // the running one's credential as it was.
  {
    tqbtest::Process second;
    ASSERT_TRUE(second.Start({TQB_EXE, "notifier", "--port", std::to_string(port)}, tmp + ".2.log"));
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_NE(second.Log().find("takes connections already"), std::string::npos) << second.Log();
    std::string still;
    std::getline(std::ifstream(tokenFile), still);
    EXPECT_EQ(still, token);
    std::filesystem::remove(tmp + ".2.log");
  }

  const std::string anonymous = "CONNECT {\"verbose\":false}\r\nSUB > 1\r\nPING\r\n";
  EXPECT_NE(Converse(port, anonymous).find("Authorization Violation"), std::string::npos);
  const std::string withToken =
      "CONNECT {\"verbose\":false,\"auth_token\":\"" + token + "\"}\r\nSUB > 1\r\nPING\r\n";
  EXPECT_NE(Converse(port, withToken).find("PONG"), std::string::npos);

  tqbtest::OtherUser other;
  ASSERT_TRUE(other.Run([&](int out) {
    const int fd = open(tokenFile.c_str(), O_RDONLY | O_NONBLOCK);
    const std::string report = std::string(fd < 0 ? "unreadable" : "READ") + "\n" +
                               Converse(port, anonymous) + "\n" +
                               Converse(port, "CONNECT {\"verbose\":false}\r\n"
                                              "PUB $JS.API.STREAM.CREATE.x 2\r\n{}\r\nPING\r\n");
    (void)!write(out, report.data(), report.size());
    return 0;
  }));
  const std::string said = other.Output();
  EXPECT_EQ(other.Wait(), 0);
  EXPECT_EQ(said.rfind("unreadable\n", 0), 0u) << said;
  EXPECT_EQ(said.find("PONG"), std::string::npos) << said;
  EXPECT_NE(said.find("Authorization Violation"), std::string::npos) << said;

  notifier.Stop();
  EXPECT_FALSE(std::filesystem::exists(tokenFile));
  unsetenv("XDG_RUNTIME_DIR");
  unsetenv("TMPDIR");
  std::filesystem::remove_all(tmp);
  std::filesystem::remove(tmp + ".log");
}

// A notifier open to whoever reaches it does not start beyond loopback:
// without --shared nothing authenticates its clients, and --shared without
// TLS carries everything in clear. --insecure lets it start, saying so; a
// cluster whose members admit anyone is said in a warning.
TEST(ToolNotifier, AnOpenNotifierBeyondLoopbackStartsOnlyWhenToldInsecure) {
  char tmpl[] = "/tmp/tool_notifier_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl, state = tmp + "/state";
  std::string out;
  ASSERT_EQ(tqbtest::RunProgram({TQB_EXE, "notifier", "add-repo", "--dir", state,
                                 "6b29fc40-ca47-1067-b31d-00dd010662da"},
                                &out, tmp + "/log"),
            0)
      << out;
  // Printed, not run: TLS files need only be there.
  for (const char* f : {"/cert.pem", "/key.pem", "/ca.pem"}) std::ofstream(tmp + f) << "x\n";
  const std::vector<std::string> tls{"--tls-cert", tmp + "/cert.pem", "--tls-key", tmp + "/key.pem"};
  const std::string port = std::to_string(tqbnotifier::FreeLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char* says;  // "" for nothing said
  };
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string open = "admits anyone who reaches it", clear = "without TLS, a shared notifier";
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:" + port}, 2, "without --shared, a notifier on every address"},
      {{"--listen", "[::]:" + port}, 2, "without --shared, a notifier on every address"},
      {with({"--listen", "0.0.0.0:" + port}, tls), 2, open.c_str()},
      {{"--listen", "192.0.2.7:" + port, "--shared", state}, 2, clear.c_str()},
      {{"--listen", "0.0.0.0:" + port, "--shared", state}, 2, clear.c_str()},
      {{"--listen", "0.0.0.0:" + port, "--insecure"}, 0, "warning: --insecure: without --shared"},
      {{"--listen", "0.0.0.0:" + port, "--shared", state, "--insecure"}, 0,
       "warning: --insecure: without TLS"},
      {with({"--listen", "0.0.0.0:" + port, "--shared", state}, tls), 0, ""},
      {with({"--listen", "0.0.0.0:" + port, "--tls-ca", tmp + "/ca.pem"}, tls), 0, ""},
      {{"--listen", "127.0.0.1:" + port, "--shared", state}, 0, ""},
      {{"--listen", "[::1]:" + port}, 0, ""},
      {{"--cluster", "127.0.0.1:" + port, "--routes", "127.0.0.1:1"}, 0,
       "warning: --cluster without --shared"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{TQB_EXE, "notifier"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--print-config");
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    EXPECT_EQ(tqbtest::RunProgram(args, &out, tmp + "/log"), c.rc) << out;
    if (*c.says != '\0') {
      EXPECT_NE(out.find(c.says), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    }
    if (c.rc == 2) {
      EXPECT_NE(out.find("(or --insecure"), std::string::npos) << out;
    }
  }
  // Refused before anything runs, not only when printing.
  EXPECT_EQ(tqbtest::RunProgram({TQB_EXE, "notifier", "--listen", "0.0.0.0:" + port}, &out,
                                tmp + "/log"),
            2)
      << out;
  std::filesystem::remove_all(tmp);
}

// Two servers in one JetStream store corrupt it: a second notifier given
// the store of one that runs does not start, and starts once that one has
// ended.
TEST(ToolNotifier, OneStoreServesOneNotifierAtATime) {
  char tmpl[] = "/tmp/tool_notifier_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string tmp = tmpl, store = tmp + "/store";
  const int first = tqbnotifier::FreeLoopbackPort(), second = tqbnotifier::FreeLoopbackPort();
  auto args = [&](int port) {
    return std::vector<std::string>{TQB_EXE, "notifier", "--port", std::to_string(port), "--store",
                                    store};
  };
  tqbtest::Process running;
  ASSERT_TRUE(running.Start(args(first), tmp + "/first.log") && running.WaitForPort(first))
      << running.Log();
  std::string out;
  EXPECT_EQ(tqbtest::RunProgram(args(second), &out, tmp + "/second.log"), 1) << out;
  EXPECT_NE(out.find("the JetStream store " + store + " is in use by another notifier"),
            std::string::npos)
      << out;
  running.Stop();
  tqbtest::Process next;
  EXPECT_TRUE(next.Start(args(second), tmp + "/next.log") && next.WaitForPort(second)) << next.Log();
  next.Stop();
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
