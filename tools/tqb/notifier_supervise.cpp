// A notifier's server, started, watched and ended (see notifier_supervise.h).
//
// The calling thread forks the server and then ticks every few tens of
// milliseconds: it reaps the server, passes signals on, kills a server
// that outlived its grace period and restarts one the health probe gave up
// on. The probe runs on a thread of its own, since one probe may take a
// whole interval, and only publishes when the server last answered.
#include "notifier_supervise.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "notifier_state.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_signal = 0;   // the first SIGINT or SIGTERM we were sent
volatile sig_atomic_t g_signals = 0;  // how many of them
volatile sig_atomic_t g_reload = 0;

void Forward(int sig) {
  if (g_signal == 0) g_signal = sig;
  g_signals = g_signals + 1;
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

void Reload(int) {
  g_reload = 1;
}

// fork + exec rather than posix_spawn: the child must ask for its parent's
// death signal between the two. An exec failure comes back through a
// close-on-exec pipe; the server's output through another (notifier_run.h:
// a reload's answer is only in its log).
pid_t StartServer(const std::string& binary, const std::string& conf, int* logFd,
                  std::string* error) {
  int fds[2], log[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    return -1;
  }
  if (::pipe2(log, O_CLOEXEC) != 0) {
    *error = std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  std::string bin = binary, flag = "-c", confArg = conf;
  char* argv[] = {bin.data(), flag.data(), confArg.data(), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(127);  // the parent went before we asked
    // Default signal handling and a process group of its own, so that a
    // Ctrl-C reaches it once, through us.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    ::dup2(log[1], 1);
    ::dup2(log[1], 2);
    ::execve(binary.c_str(), argv, environ);
    int err = errno;
    (void)!::write(fds[1], &err, sizeof err);
    _exit(127);
  }
  ::close(fds[1]);
  ::close(log[1]);
  if (pid < 0) {
    *error = std::strerror(errno);
    ::close(fds[0]);
    ::close(log[0]);
    return -1;
  }
  int err = 0;
  ssize_t n;
  do {
    n = ::read(fds[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    ::close(log[0]);
    *error = std::strerror(err);
    return -1;
  }
  *logFd = log[0];
  return pid;
}

// The health probe's thread: when the server last answered.
class HealthProbe {
 public:
  HealthProbe(std::string host, int port, int intervalMs, std::string authToken,
              std::function<bool(int)> jetStreamAnswers)
      : m_host(std::move(host)),
        m_port(port),
        m_intervalMs(intervalMs),
        m_token(std::move(authToken)),
        m_jetStreamAnswers(std::move(jetStreamAnswers)) {
    if (intervalMs > 0) m_thread = std::thread(&HealthProbe::Run, this);
  }
  ~HealthProbe() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }
  // Counting starts afresh (a new server).
  void Reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_misses = 0;
    m_answered = false;
    m_since = Clock::now();
  }
  // Whether the server has missed so many probes that it is taken for hung.
  bool GivenUp() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_answered) return m_misses >= kHealthMisses;
    return Clock::now() - m_since > std::chrono::seconds(kHealthStartGraceSeconds);
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
      lock.unlock();
      bool reached = false;
      bool ok = NotifierAnswers(m_host, m_port, m_intervalMs, &reached, m_token);
      if (ok && m_jetStreamAnswers) ok = m_jetStreamAnswers(m_intervalMs);
      lock.lock();
      // Counted from the first connection its port took: a server still
      // recovering its store does not listen yet.
      if (reached) m_answered = true;
      if (ok) {
        m_misses = 0;
      } else if (m_answered) {
        ++m_misses;
      }
      m_cv.wait_for(lock, std::chrono::milliseconds(m_intervalMs), [this] { return m_stop; });
    }
  }

  const std::string m_host;
  const int m_port;
  const int m_intervalMs;
  const std::string m_token;  // the desktop-local notifier's, or empty
  const std::function<bool(int)> m_jetStreamAnswers;  // or empty
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  bool m_answered = false;
  int m_misses = 0;
  Clock::time_point m_since = Clock::now();
  std::thread m_thread;
};

// The space under the store, said when it runs short (once) and when it
// is back.
class SpaceWatch {
 public:
  explicit SpaceWatch(const NotifierSupervision& s) : m_dir(s.storeDir), m_limit(s.storeLimit) {}
  void Check() {
    if (m_dir.empty() || m_limit <= 0 || Clock::now() < m_next) return;
    m_next = Clock::now() + std::chrono::seconds(2);
    std::int64_t used = 0, free = 0;
    std::string why;
    if (!MeasureStore(m_dir, &used, &free, &why)) return;
    const std::int64_t mayTake = m_limit > used ? m_limit - used : 0;
    const bool short_ = free < mayTake;
    if (short_ && !m_short) {
      std::fprintf(stderr,
                   "tqb notifier: warning: low space under the JetStream store %s: %s free, and "
                   "the store may still take %s of its limit of %s: free space there, or durable "
                   "broadcasts stop when the disk is full\n",
                   m_dir.c_str(), ByteText(free).c_str(), ByteText(mayTake).c_str(),
                   ByteText(m_limit).c_str());
    } else if (!short_ && m_short) {
      std::fprintf(stderr, "tqb notifier: space under the JetStream store %s is back (%s free)\n",
                   m_dir.c_str(), ByteText(free).c_str());
    }
    m_short = short_;
  }

 private:
  const std::string m_dir;
  const std::int64_t m_limit;
  bool m_short = false;
  Clock::time_point m_next{};
};

void KillGroup(pid_t pid) {
  // The server leads a process group of its own (StartServer).
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

}  // namespace

bool NotifierAnswers(const std::string& host, int port, int timeoutMs, bool* reached,
                     const std::string& authToken) {
  bool ignored = false;
  if (reached == nullptr) reached = &ignored;
  *reached = false;
  sockaddr_storage addr{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return false;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(ms > 0 ? ms : 0);
  };
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 || errno == EINPROGRESS) {
    std::string got;
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, left()) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
        err == 0) {
      *reached = true;
      // The INFO line comes first, before TLS and before any word of ours.
      auto readUntil = [&](const std::string& what) {
        while (got.find(what) == std::string::npos && got.size() < (64u << 10)) {
          p = {fd, POLLIN, 0};
          if (::poll(&p, 1, left()) != 1) return false;
          char buf[4096];
          const ssize_t n = ::read(fd, buf, sizeof buf);
          if (n <= 0) return false;
          got.append(buf, static_cast<std::size_t>(n));
        }
        return got.find(what) != std::string::npos;
      };
      ok = readUntil("\r\n") && got.compare(0, 5, "INFO ") == 0;
      // Where a connection of ours is admitted, JetStream must answer too:
      // a file store that deadlocked (a full disk) leaves the INFO coming
      // while every durable and core publish of its streams hangs.
      const std::string info = got.substr(0, got.find("\r\n"));
      if (ok && info.find("\"jetstream\":true") != std::string::npos &&
          (!authToken.empty() || info.find("\"auth_required\":true") == std::string::npos) &&
          info.find("\"tls_required\":true") == std::string::npos) {
        // The desktop-local notifier's token is hex digits only
        // (TQbMakeLocalToken): nothing in it is the protocol's syntax.
        const std::string token =
            authToken.empty() ? std::string() : ",\"auth_token\":\"" + authToken + "\"";
        const std::string ask =
            "CONNECT {\"verbose\":false,\"pedantic\":false,\"headers\":true,\"no_responders\":true,"
            "\"name\":\"tqb notifier health\"" + token +
            "}\r\nSUB _tqb_health 1\r\nPUB $JS.API.INFO _tqb_health 0\r\n\r\n";
        got.clear();
        ok = ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size()) &&
             readUntil("MSG _tqb_health");
      }
    }
  }
  ::close(fd);
  return ok;
}

bool MeasureStore(const std::string& dir, std::int64_t* used, std::int64_t* free, std::string* why) {
  namespace fs = std::filesystem;
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    *why = dir + ": " + std::strerror(errno);
    return false;
  }
  *free = static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  *used = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->is_regular_file(ec)) *used += static_cast<std::int64_t>(it->file_size(ec));
  return true;
}

int SuperviseNotifier(const NotifierSupervision& s, const NotifierHooks& hooks) {
  g_child = 0;
  g_signal = 0;
  g_signals = 0;
  g_reload = 0;
  struct sigaction sa {};
  sa.sa_handler = Forward;
  sigemptyset(&sa.sa_mask);
  struct sigaction hup {};
  hup.sa_handler = Reload;
  sigemptyset(&hup.sa_mask);
  struct sigaction oldInt {
  }, oldTerm{}, oldHup{};
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  sigaction(SIGHUP, &hup, &oldHup);
  auto restore = [&] {
    g_child = 0;
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
  };

  auto start = [&]() -> pid_t {
    std::string error;
    int logFd = -1;
    const pid_t pid = StartServer(s.binary, s.conf, &logFd, &error);
    if (pid < 0) {
      std::fprintf(stderr, "tqb notifier: cannot start %s: %s\n", s.binary.c_str(), error.c_str());
      return -1;
    }
    g_child = pid;
    // A signal that came while the server was being started found no one
    // to pass it on to.
    if (g_signal != 0) ::kill(pid, g_signal);
    if (hooks.started) hooks.started(pid, logFd);
    return pid;
  };
  pid_t pid = start();
  if (pid < 0) {
    restore();
    return 1;
  }
  const int intervalMs = static_cast<int>(s.healthSeconds * 1000);
  HealthProbe probe(s.host, s.port, intervalMs, s.authToken, s.jetStreamAnswers);
  SpaceWatch space(s);
  Clock::time_point killAt{};
  bool killed = false;
  int exitCode = 1;
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      if (WIFEXITED(status))
        exitCode = WEXITSTATUS(status);
      else if (WIFSIGNALED(status))
        exitCode = 128 + WTERMSIG(status);
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (g_signal != 0) {
      // Asked to stop: the server has its grace period, a second signal
      // cuts it short.
      if (killAt == Clock::time_point{})
        killAt = Clock::now() + std::chrono::milliseconds(static_cast<int>(s.stopSeconds * 1000));
      if (!killed && (Clock::now() >= killAt || g_signals > 1)) {
        std::fprintf(stderr, "tqb notifier: nats-server (pid %d) %s; killed\n", static_cast<int>(pid),
                     g_signals > 1 ? "asked to stop twice" : "did not stop within the grace period");
        KillGroup(pid);
        killed = true;
      }
    } else if (g_reload != 0) {
      g_reload = 0;
      if (hooks.reload) hooks.reload(pid);
    } else if (intervalMs > 0 && probe.GivenUp()) {
      std::fprintf(stderr,
                   "tqb notifier: nats-server (pid %d) stopped answering (%d health checks of "
                   "%g s in a row); killed and started again\n",
                   static_cast<int>(pid), kHealthMisses, s.healthSeconds);
      g_child = 0;
      KillGroup(pid);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      pid = start();
      if (pid < 0) break;
      probe.Reset();
      continue;
    }
    space.Check();
    // Woken early by a signal (EINTR).
    const timespec tick{0, 20 * 1000 * 1000};
    ::nanosleep(&tick, nullptr);
  }
  restore();
  // Interrupted, we end as a foreground program ended by that signal
  // would (130 after Ctrl-C, 143 after SIGTERM): nats-server's own status
  // after a signal is 0 or 1 depending on how far it had got.
  if (g_signal != 0) exitCode = 128 + g_signal;
  return exitCode;
}
