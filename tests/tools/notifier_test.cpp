// tqb notifier: a local nats-server in the foreground, stopped by a signal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/nats_server.h"

extern char** environ;

namespace {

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

TEST(ToolNotifier, BadPortIsAUsageError) {
  for (const char* port : {"0", "65536", "abc"}) {
    SCOPED_TRACE(port);
    pid_t pid = Spawn({"tqb", "notifier", "--port", port});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), 2);
  }
}

}  // namespace
