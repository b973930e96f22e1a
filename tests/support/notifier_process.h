// `tqb notifier` (or another program) as a child process of a test, with
// its standard output and error in a log file, stopped by its process id.
//
//   tqbtest::Process p;
//   ASSERT_TRUE(p.Start({TQB_EXE, "notifier", "--listen", ...}, dir + "/n.log"));
//   ASSERT_TRUE(p.WaitForPort(port));
//   p.Signal(SIGKILL); p.Wait();       // or just let the destructor stop it
//   tqbtest::RunProgram({...}, &out, log)  // run to the end, output captured
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/local_notifier.h"

namespace tqbtest {

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  bool Start(std::vector<std::string> args, const std::string& log) {
    m_log = log;
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
      // A test killed on its timeout takes the notifier with it; SIGTERM
      // lets the notifier stop its own server and remove its directory.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) _exit(127);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    return m_pid > 0;
  }

  // The port accepts connections (while the process runs), within 10 s.
  bool WaitForPort(int port) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (tqbnotifier::LoopbackPortAccepts(port)) return true;
      int status;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
  }

  // Exit status (128 + signal when killed); -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (m_pid <= 0) return m_status;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_status;
  }

  // SIGTERM, then SIGKILL after five seconds.
  void Stop() {
    if (m_pid <= 0) return;
    Signal(SIGTERM);
    if (Wait(std::chrono::seconds(5)) == -1) {
      Signal(SIGKILL);
      Wait();
    }
  }

  pid_t Pid() const { return m_pid; }
  std::string Log() const {
    std::ifstream in(m_log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
  std::string m_log;
};

// Runs a program to its end; its standard output and error together in *out.
inline int RunProgram(std::vector<std::string> args, std::string* out, const std::string& log) {
  std::remove(log.c_str());
  Process p;
  if (!p.Start(std::move(args), log)) return -1;
  const int rc = p.Wait(std::chrono::seconds(30));
  if (out != nullptr) *out = p.Log();
  return rc;
}

}  // namespace tqbtest
