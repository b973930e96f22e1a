// `tqb notifier` (or another program) as a child process of a test, with
// its standard output and error in a log file, stopped by its process id
// (SIGTERM, then SIGKILL after five seconds) and sent SIGTERM when the
// thread that started it ends (server_process.h).
//
//   tqbtest::Process p;
//   ASSERT_TRUE(p.Start({TQB_EXE, "notifier", "--listen", ...}, dir + "/n.log"));
//   ASSERT_TRUE(p.WaitForPort(port));
//   p.Signal(SIGKILL); p.Wait();       // or just let the destructor stop it
//   tqbtest::RunProgram({...}, &out, log)  // run to the end, output captured
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "free_ports.h"
#include "platform/client/local_notifier.h"
#include "server_process.h"

namespace tqbtest {

class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }

  bool Start(std::vector<std::string> args, const std::string& log) {
    m_log = log;
    // A test killed on its timeout takes the notifier with it; SIGTERM lets
    // the notifier stop its own server and remove its directory.
    ServerProcess::Options options;
    options.output = log;
    return m_process.Start(std::move(args), options, nullptr);
  }

  // The port accepts connections (while the process runs), within 10 s.
  bool WaitForPort(int port) {
    return m_process.WaitReady([port] { return tqbnotifier::LoopbackPortAccepts(port); },
                               std::chrono::seconds(10), "the process", nullptr);
  }

  void Signal(int sig) { m_process.Signal(sig); }

  // Exit status (128 + signal when killed); -1 when it did not end in time.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const std::optional<int> status = m_process.WaitForExit(timeout);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  // SIGTERM, then SIGKILL after five seconds.
  void Stop() { m_process.Stop(); }

  pid_t Pid() const { return m_process.Pid(); }
  std::string Log() const {
    std::ifstream in(m_log);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  ServerProcess m_process;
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
