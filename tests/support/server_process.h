// A server program a test starts for itself (nats-server, Xvfb, postgres,
// `tqb notifier`): a child process known by its id, a check that it is ready,
// and its end tied to the test's.
//
//   tqbtest::ServerProcess server;
//   tqbtest::ServerProcess::Options o;
//   o.output = dir + "/server.log";
//   std::string why;
//   if (!server.Start({binary, "-c", conf}, o, &why)) ...
//   if (!server.WaitReady([&] { return LoopbackPortAccepts(port); },
//                         std::chrono::seconds(10), "nats-server", &why)) ...
//   ... server.Pid() ...
//   server.Stop();                    // or let the destructor do it
//
// Start forks and runs the program (argv[0] a path, or a name looked up on
// the PATH) with its standard input from /dev/null and its standard output
// and error appended to Options::output (kept as the test's when empty). In
// the child, before the program runs, the server is told to end with the
// thread that started it (PR_SET_PDEATHSIG with Options::deathSignal), so a
// test killed on its timeout leaves no server behind: start it from a thread
// that lives as long as the server is needed (the main thread). Options can
// also switch the child to another user (the death signal is set after the
// switch, which would clear it) and give it the write end of a pipe on a
// descriptor of its choice, for a server that reports its readiness there
// (Xvfb's -displayfd); the read end is ReadyPipe() until the server stops.
//
// WaitReady calls a check every 10 ms until it holds (true), the server ends
// (false, "NAME exited at start", and ExitedAtStart()) or the time is up
// (false, "NAME was not ready within N s", and the server is stopped). Stop sends
// Options::stopSignal, waits up to Options::stopGrace for the end, then
// sends SIGKILL; the process is always reaped and Pid() is -1 afterwards.
// Kill is SIGKILL at once. The destructor stops the server. One thread owns
// the object; nothing here is thread-safe.
//
// Freeze(pid) stops a process (SIGSTOP) and returns once all its threads
// have stopped, for a test that needs a server that takes connections and
// answers none.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tqbtest {

class ServerProcess {
 public:
  struct Options {
    // Standard output and error, appended; empty: the test's own.
    std::string output;
    // Sent to the server when the thread that started it ends.
    int deathSignal = SIGTERM;
    // Sent by Stop, and how long Stop waits before SIGKILL.
    int stopSignal = SIGTERM;
    std::chrono::milliseconds stopGrace = std::chrono::seconds(5);
    // When set, the child runs as this user and group, with no other groups.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    // When 0 or more, the write end of a pipe is this descriptor of the child.
    int readyFd = -1;
  };

  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  // Starts argv; false with the reason in *why when no process could be made
  // (a program that cannot be run shows as an exit with status 127).
  bool Start(std::vector<std::string> argv, const Options& options, std::string* why) {
    Stop();
    m_options = options;
    m_status.reset();
    // Everything the child needs is made before the fork: the child of a
    // threaded process may only make system calls.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (options.readyFd >= 0 && ::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(why, "cannot make a pipe");
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      CloseBoth(pipeFds);
      return Fail(why, "cannot start " + argv[0]);
    }
    if (pid == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      if (in >= 0) ::dup2(in, 0);
      if (!options.output.empty()) {
        int out = ::open(options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
          ::dup2(out, 1);
          ::dup2(out, 2);
        }
      }
      if (options.readyFd >= 0) ::dup2(pipeFds[1], options.readyFd);  // dup2 clears close-on-exec
      if (options.gid && (::setgroups(0, nullptr) != 0 || ::setgid(*options.gid) != 0)) ::_exit(126);
      if (options.uid && ::setuid(*options.uid) != 0) ::_exit(126);
      ::prctl(PR_SET_PDEATHSIG, options.deathSignal);
      // The test may have gone between the fork and the line above.
      if (::getppid() != parent) ::_exit(127);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pipeFds[1] >= 0) ::close(pipeFds[1]);
    m_readyPipe = pipeFds[0];
    m_pid = pid;
    return true;
  }

  // Calls ready() every 10 ms until it holds, the server ends or timeout
  // passes; on a failure the server is stopped and *why says which.
  bool WaitReady(const std::function<bool()>& ready, std::chrono::milliseconds timeout,
                 const std::string& name, std::string* why) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    m_exitedAtStart = false;
    for (;;) {
      if (!Running()) {
        m_exitedAtStart = true;
        CloseReadyPipe();
        return Fail(why, name + " exited at start");
      }
      if (ready()) return true;
      if (std::chrono::steady_clock::now() >= deadline) {
        Stop();
        return Fail(why, name + " was not ready within " +
                             std::to_string(timeout.count() / 1000) + " s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Waits up to timeout for the end; the wait status (as waitpid gives it)
  // once ended, nothing while it still runs. Once reaped, the same status
  // again.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Reap()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return m_status;
  }

  // The process was started and has not ended (it is reaped when it has).
  bool Running() { return m_pid > 0 && !Reap(); }

  // Sends sig to the server, if it runs.
  void Signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
  }

  // Options::stopSignal, then SIGKILL after Options::stopGrace.
  void Stop() { End(m_options.stopSignal, m_options.stopGrace); }
  // SIGKILL at once.
  void Kill() { End(SIGKILL, std::chrono::milliseconds(0)); }

  pid_t Pid() const { return m_pid; }
  // The last WaitReady failed because the server ended by itself (a port
  // taken meanwhile, say), not because the time ran out.
  bool ExitedAtStart() const { return m_exitedAtStart; }
  // The read end of the pipe Options::readyFd asked for; -1 when none.
  int ReadyPipe() const { return m_readyPipe; }

 private:
  static bool Fail(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  }
  static void CloseBoth(int fds[2]) {
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) ::close(fds[i]);
  }

  // True once the process has ended and been reaped (or was never started).
  bool Reap() {
    if (m_pid <= 0) return true;
    int status = 0;
    const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
    if (r == 0) return false;
    if (r == m_pid) m_status = status;
    m_pid = -1;
    CloseReadyPipe();
    return true;
  }

  void End(int sig, std::chrono::milliseconds grace) {
    if (m_pid > 0) {
      ::kill(m_pid, sig);
      if (!WaitForExit(grace)) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        if (::waitpid(m_pid, &status, 0) == m_pid) m_status = status;
        m_pid = -1;
      }
    }
    CloseReadyPipe();
  }

  void CloseReadyPipe() {
    if (m_readyPipe >= 0) ::close(m_readyPipe);
    m_readyPipe = -1;
  }

  Options m_options;
  pid_t m_pid = -1;
  int m_readyPipe = -1;
  std::optional<int> m_status;
  bool m_exitedAtStart = false;
};

// Sends SIGSTOP to pid and returns once every thread of it has stopped:
// kill() returns before they have, and a server a test takes for stopped
// may otherwise still answer for a moment (on a loaded machine, for longer).
// False when the process is gone or not all its threads stopped within
// timeout. SIGCONT lets it go on.
inline bool Freeze(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool all = true, any = false;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      // The state follows the command name, which ends at the last ')'.
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;
      any = true;
      const char state = stat[close + 2];
      if (state != 'T' && state != 't') all = false;
    }
    if (ec) return false;
    if (any && all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tqbtest
