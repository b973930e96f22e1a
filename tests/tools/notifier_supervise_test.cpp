// tqb notifier keeping its server within bounds: a stopped server is killed
// and started again, SIGTERM ends a stopped server within the grace period,
// and the store gets a limit a small file system (a tmpfs of the test's own,
// in a mount namespace of the test's own) can hold, with warnings when the
// space runs short.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/nats_server.h"
#include "support/notifier_process.h"
#include "tools/watch_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The tests run in a mount namespace of their own (root only), where a
// tmpfs mounted for one test is seen by the notifier and its server alone.
bool g_mounts = false;

class MountNamespace : public testing::Environment {
 public:
  void SetUp() override {
    g_mounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }
};
testing::Environment* const g_namespace = testing::AddGlobalTestEnvironment(new MountNamespace);

// A tmpfs of the given size, unmounted when the object goes.
class SmallDisk {
 public:
  SmallDisk(const std::string& at, const std::string& size) : m_at(at) {
    std::filesystem::create_directories(at);
    m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return m_mounted; }

 private:
  std::string m_at;
  bool m_mounted = false;
};

// Until the log holds text (after `from`), or the timeout.
bool LogSays(const tqbtest::Process& p, const std::string& text, std::chrono::seconds timeout,
             std::size_t from = 0) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const std::string log = p.Log();
    if (log.size() > from && log.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The pid of the last server the notifier said it started.
pid_t ServerPid(const std::string& log) {
  const auto at = log.rfind("(pid ");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(log.c_str() + at + 5));
}

class NotifierSupervise : public testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", dir_.Path().c_str(), 1);
    setenv("XDG_STATE_HOME", dir_.File("state").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    unsetenv("XDG_STATE_HOME");
  }
  bool Start(tqbtest::Process& p, std::vector<std::string> extra) {
    std::vector<std::string> args = {TQB_EXE, "notifier", "--port", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    return p.Start(args, dir_.File("notifier.log")) && p.WaitForPort(port_) &&
           LogSays(p, "(pid ", std::chrono::seconds(10));
  }

  // Runs the notifier over the stand-in server, which the health check
  // must take for hung: it is killed and another one started.
  void ExpectStartedAgainOn(const std::string& server, std::vector<std::string> extra,
                            std::chrono::seconds patience) {
    setenv("TQB_NATS_SERVER", server.c_str(), 1);
    tqbtest::Process notifier;
    const bool started = Start(notifier, std::move(extra));
    unsetenv("TQB_NATS_SERVER");
    ASSERT_TRUE(started) << notifier.Log();
    const pid_t first = ServerPid(notifier.Log());
    EXPECT_TRUE(LogSays(notifier, "stopped answering", patience)) << notifier.Log();
    EXPECT_TRUE(LogSays(notifier, "Ctrl-C to stop", std::chrono::seconds(30), notifier.Log().find("stopped answering")))
        << notifier.Log();
    EXPECT_NE(ServerPid(notifier.Log()), first);
    notifier.Signal(SIGTERM);
    EXPECT_EQ(notifier.Wait(std::chrono::seconds(30)), 128 + SIGTERM) << notifier.Log();
  }

  tqbtest::TempDir dir_;
  const int port_ = tqbtest::FreeLoopbackPort();
};

// A server that stops answering (SIGSTOP) is killed and started again, and
// answers once more.
TEST_F(NotifierSupervise, AStoppedServerIsKilledAndStartedAgain) {
  tqbtest::Process notifier;
  ASSERT_TRUE(Start(notifier, {"--health-interval", "0.3"})) << notifier.Log();
  const pid_t first = ServerPid(notifier.Log());
  ASSERT_GT(first, 0);
  const std::size_t before = notifier.Log().size();
  ASSERT_EQ(kill(first, SIGSTOP), 0);
  ASSERT_TRUE(LogSays(notifier, "stopped answering", std::chrono::seconds(30), before))
      << notifier.Log();
  ASSERT_TRUE(LogSays(notifier, "Ctrl-C to stop", std::chrono::seconds(30), before)) << notifier.Log();
  const pid_t second = ServerPid(notifier.Log());
  EXPECT_NE(second, first);
  EXPECT_NE(kill(first, 0), 0);  // the stopped one is gone, reaped
  EXPECT_TRUE(notifier.WaitForPort(port_));
  notifier.Signal(SIGTERM);
  EXPECT_EQ(notifier.Wait(std::chrono::seconds(30)), 128 + SIGTERM) << notifier.Log();
  EXPECT_NE(kill(second, 0), 0);
}

// Writes a stand-in nats-server: it listens where the configuration says and
// answers each connection with serve(c), a Python function body taking the
// socket c, on a thread of its own.
std::string WriteStandInServer(const std::string& path, const std::string& serve) {
  std::ofstream(path) << "#!/usr/bin/env python3\n"
                         "import re, socket, sys, threading\n"
                         "conf = open(sys.argv[2]).read()\n"
                         "port = int(re.search(r'listen: \"127.0.0.1:(\\d+)\"', conf).group(1))\n"
                         "s = socket.socket()\n"
                         "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                         "s.bind(('127.0.0.1', port))\n"
                         "s.listen(16)\n"
                         "print('[0] fake server is ready', flush=True)\n"
                         "def serve(c):\n"
                      << serve
                      << "while True:\n"
                         "    c, _ = s.accept()\n"
                         "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// A server whose port still sends INFO while its JetStream never answers
// (as a file store deadlocked on a full disk does) is taken for hung too.
// The server here is a stand-in that does just that.
TEST_F(NotifierSupervise, AServerWhoseJetStreamDoesNotAnswerIsStartedAgain) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  ExpectStartedAgainOn(WriteStandInServer(dir_.File("fake-server"),
                                          "    c.sendall(b'INFO {\"server_id\":\"fake\",\"jetstream\":true,"
                                          "\"max_payload\":1048576}\\r\\n')\n"
                                          "    for line in c.makefile('rb'):\n"
                                          "        pass\n"),
                       {"--health-interval", "0.3"}, std::chrono::seconds(30));
}

// The same for the shared notifier, whose server admits no anonymous
// connection: its health check asks JetStream as the notifier's own user
// of an admitted repository. The stand-in demands a login, takes any, and
// answers PING but never the JetStream API.
TEST_F(NotifierSupervise, ASharedServerWhoseJetStreamDoesNotAnswerIsStartedAgain) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  const std::string state = dir_.File("shared");
  auto added = tqbtest::RunTqb({"notifier", "add-repo", "--dir", state, "6b29fc40-ca47-1067-b31d-00dd010662da"},
                               dir_.Path());
  ASSERT_EQ(added.status, 0) << added.err;
  ExpectStartedAgainOn(WriteStandInServer(dir_.File("fake-shared-server"),
                                          "    c.sendall(b'INFO {\"server_id\":\"fake\",\"jetstream\":true,"
                                          "\"auth_required\":true,'\n"
                                          "              b'\"nonce\":\"abcdefgh\",\"max_payload\":1048576}\\r\\n')\n"
                                          "    for line in c.makefile('rb'):\n"
                                          "        if line.startswith(b'PING'):\n"
                                          "            c.sendall(b'PONG\\r\\n')\n"),
                       {"--shared", state, "--health-interval", "0.5"}, std::chrono::seconds(60));
}

// SIGTERM ends a notifier whose server does not end by itself (stopped):
// after the grace period, or at once at a second signal. The exit status is
// the documented one either way.
TEST_F(NotifierSupervise, SigtermEndsAStoppedServerWithinTheGracePeriod) {
  struct Case {
    const char* what;
    const char* grace;
    int signals;
    const char* said;
  };
  const Case cases[] = {
      {"grace period", "1", 1, "did not stop within the grace period; killed"},
      {"second signal", "3600", 2, "asked to stop twice; killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(dir_.File("notifier.log"));
    tqbtest::Process notifier;
    // No health watch: the stopped server must be ended by the stop itself.
    ASSERT_TRUE(Start(notifier, {"--health-interval", "0", "--stop-timeout", c.grace}))
        << notifier.Log();
    const pid_t server = ServerPid(notifier.Log());
    ASSERT_GT(server, 0);
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    notifier.Signal(SIGTERM);
    if (c.signals > 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      notifier.Signal(SIGTERM);
    }
    // A hang guard only: far beyond the grace period.
    EXPECT_EQ(notifier.Wait(std::chrono::seconds(30)), 128 + SIGTERM) << notifier.Log();
    EXPECT_NE(notifier.Log().find(c.said), std::string::npos) << notifier.Log();
    EXPECT_NE(kill(server, 0), 0);
    EXPECT_FALSE(tqbtest::LoopbackPortAccepts(port_));
  }
}

// The store's limit is what its file system holds, the server is told so,
// and the notifier says when the space runs short and when it is back; a
// store too small for one stream is said at the start, with what is missing.
TEST_F(NotifierSupervise, TheStoreGetsALimitItsFileSystemHoldsAndLowSpaceIsSaid) {
  if (!g_mounts) GTEST_SKIP() << "needs root for a mount namespace";
  // The store below the tmpfs's root, so that other files can take the
  // space beside it.
  SmallDisk disk(dir_.File("disk"), "64m");
  const std::string store = dir_.File("disk") + "/store";
  ASSERT_TRUE(disk.Mounted());
  {
    tqbtest::Process notifier;
    ASSERT_TRUE(Start(notifier, {"--store", store})) << notifier.Log();
    // Nine tenths of 64 MiB.
    EXPECT_NE(notifier.Log().find("may take 57.6 MiB"), std::string::npos) << notifier.Log();
    EXPECT_EQ(notifier.Log().find("warning"), std::string::npos) << notifier.Log();
    std::string conf;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.Path()))
      if (e.path().filename() == "notifier.conf") conf = tqbtest::ReadWholeFile(e.path().string());
    EXPECT_NE(conf.find("max_file_store: 60397974"), std::string::npos) << conf;

    // Something else takes most of the disk: the store could no longer
    // grow to its limit.
    const std::size_t before = notifier.Log().size();
    {
      std::ofstream filler(dir_.File("disk") + "/filler", std::ios::binary);
      const std::string block(1 << 20, 'x');
      for (int i = 0; i < 40; ++i) filler << block;
    }
    EXPECT_TRUE(LogSays(notifier, "warning: low space under the JetStream store", std::chrono::seconds(20),
                        before))
        << notifier.Log();
    std::filesystem::remove(dir_.File("disk") + "/filler");
    EXPECT_TRUE(LogSays(notifier, "is back", std::chrono::seconds(20), before)) << notifier.Log();
    notifier.Signal(SIGTERM);
    EXPECT_EQ(notifier.Wait(std::chrono::seconds(30)), 128 + SIGTERM);
  }
  {
    // Too small for the smallest stream: said at once, with what is missing.
    SmallDisk tiny(dir_.File("tiny"), "16m");
    ASSERT_TRUE(tiny.Mounted());
    std::filesystem::remove(dir_.File("notifier.log"));
    tqbtest::Process notifier;
    ASSERT_TRUE(Start(notifier, {"--store", dir_.File("tiny")})) << notifier.Log();
    EXPECT_NE(notifier.Log().find("can hold 14.4 MiB, and a repository's stream needs at least 34.0 "
                                  "MiB: tools in durable mode get no stream until 19.6 MiB more is free"),
              std::string::npos)
        << notifier.Log();
  }
}

// A durable tool's stream is sized to what a small store holds (1 GiB
// does not fit in 64 MiB: the tool takes the largest halving that does),
// and a store without room for the smallest stream is said plainly, with
// what is missing, in the tool's error and in the notifier's log.
TEST_F(NotifierSupervise, ADurableStreamIsSizedToASmallStoreAndNoRoomIsSaidPlainly) {
  if (!g_mounts) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string noRoom =
      "did not take the message within 4 s: 1 broadcast not taken by the notification server: "
      "durable mode is not ready: no room in the notifier's JetStream store for the stream tqb_";
  struct Case {
    const char* size;
    std::vector<int> statuses;  // of one durable send for each of as many repositories
  };
  const Case cases[] = {
      {"64m", {0}},     // 57.6 MiB: one stream of 32 MiB
      {"48m", {0, 1}},  // 43.2 MiB: the second stream finds no room
      {"16m", {1}},     // 14.4 MiB: not even one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SmallDisk disk(dir_.File("disk"), c.size);
    ASSERT_TRUE(disk.Mounted());
    const std::string store = dir_.File("disk") + "/store";
    std::filesystem::remove(dir_.File("notifier.log"));
    tqbtest::Process notifier;
    ASSERT_TRUE(Start(notifier, {"--store", store})) << notifier.Log();
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      const std::string repo = dir_.File(std::string("r") + c.size + "-" + std::to_string(i) + ".db");
      auto init = tqbtest::RunTqb({"repo", "init", "--repo", repo, "--notifier",
                                   "(HOST=127.0.0.1)(PORT=" + std::to_string(port_) + ")"},
                                  dir_.Path());
      ASSERT_EQ(init.status, 0) << init.err;
      const std::string uuid = nlohmann::json::parse(init.out, nullptr, false).value("uuid", "");
      std::string stream = "tqb_" + uuid;
      for (char& ch : stream)
        if (ch == '-') ch = '_';
      auto r = tqbtest::RunTqb({"send", "--repo", repo, "--name", "modeler", "--timeout", "4", "1:2"},
                               dir_.Path(), 60000, {{"TQB_BROADCAST_DURABLE", "1"}});
      EXPECT_EQ(r.status, c.statuses[i]) << r.err;
      if (c.statuses[i] == 0) {
        // The stream the tool made: 32 MiB, the largest halving of 1 GiB that fits.
        const std::string meta = tqbtest::ReadWholeFile(store + "/jetstream/$G/streams/" + stream + "/meta.inf");
        EXPECT_NE(meta.find("\"max_bytes\":33554432"), std::string::npos) << meta;
      } else {
        EXPECT_NE(r.err.find(noRoom + stream.substr(4)), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("not even 32 MiB fit beside what it holds already (JetStream error 10047"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(LogSays(notifier, "a tool could not make the stream " + stream, std::chrono::seconds(10)))
            << notifier.Log();
      }
    }
    notifier.Signal(SIGTERM);
    EXPECT_EQ(notifier.Wait(std::chrono::seconds(30)), 128 + SIGTERM);
  }
}

// A shared notifier sizes the streams it makes to its store's share for
// each repository (at most 1 GiB), or to --stream-size; the account's
// reservation follows.
TEST_F(NotifierSupervise, ASharedNotifiersStreamsTakeTheStoresShareOrTheSetting) {
  if (!g_mounts) GTEST_SKIP() << "needs root for a mount namespace";
  SmallDisk disk(dir_.File("disk"), "100m");
  ASSERT_TRUE(disk.Mounted());
  const std::string state = dir_.File("shared");
  for (const char* uuid : {"11111111-1111-1111-1111-111111111111", "22222222-2222-2222-2222-222222222222"}) {
    auto r = tqbtest::RunTqb({"notifier", "add-repo", "--dir", state, uuid}, dir_.Path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  struct Case {
    std::vector<std::string> extra;
    const char* stream;  // each stream's size in the configuration
  };
  const Case cases[] = {
      // 90 MiB shared by two, less each account's sixteenth beside its stream.
      {{}, "store_max_stream_bytes: 44410272 "},
      {{"--stream-size", "40MiB"}, "store_max_stream_bytes: 41943040 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    std::vector<std::string> args = {"notifier", "--shared", state, "--store", dir_.File("disk") + "/store",
                                     "--port", std::to_string(port_), "--print-config"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = tqbtest::RunTqb(args, dir_.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.stream), std::string::npos) << r.out;
  }
  // Below the smallest stream: a usage error.
  auto r = tqbtest::RunTqb({"notifier", "--shared", state, "--stream-size", "1MiB", "--print-config"},
                           dir_.Path());
  EXPECT_EQ(r.status, 2) << r.err;
}

}  // namespace
