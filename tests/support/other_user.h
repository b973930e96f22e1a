// Another local user, for tests that show what a second user of the machine
// can and cannot do: a uid that no account has, and a child process that
// runs a piece of the test as that user.
//
//   if (!tqbtest::CanBecomeOtherUser()) GTEST_SKIP() << "needs root";
//   tqbtest::OtherUser other;                 // a child as that user
//   other.Run([](int out) { ... write(out, ...) ...; return 0; });
//   std::string said = other.Output();        // what the child wrote to out
//   int status = other.Wait();                // its exit status
//
// The child is made by fork() and gives up root for good (setgroups,
// setresgid, setresuid) before it runs the function, so it holds none of
// the test's privileges; it ends with the function's result. Output()
// reads until the child closes its end (or ends).
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tqbtest {

inline bool CanBecomeOtherUser() {
  return ::geteuid() == 0;
}

// A uid with no account (and the gid of the same number).
inline uid_t ThrowawayUid() {
  for (uid_t uid = 64123; uid < 65000; ++uid)
    if (::getpwuid(uid) == nullptr && ::getgrgid(uid) == nullptr) return uid;
  return 64999;
}

class OtherUser {
 public:
  OtherUser() = default;
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  ~OtherUser() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      Wait();
    }
    if (m_out >= 0) ::close(m_out);
  }

  // Starts the child; false when it could not be made. fn gets the write
  // end of a pipe the test reads with Output().
  bool Run(const std::function<int(int out)>& fn, uid_t uid = ThrowawayUid()) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    m_pid = ::fork();
    if (m_pid < 0) return false;
    if (m_pid == 0) {
      ::close(fds[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
          ::setresuid(uid, uid, uid) != 0 || ::geteuid() != uid)
        ::_exit(125);
      ::_exit(fn(fds[1]));
    }
    ::close(fds[1]);
    m_out = fds[0];
    return true;
  }

  std::string Output() {
    std::string all;
    char buf[4096];
    ssize_t n;
    while (m_out >= 0 && (n = ::read(m_out, buf, sizeof buf)) > 0)
      all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

  int Wait() {
    if (m_pid <= 0) return m_status;
    int status = 0;
    if (::waitpid(m_pid, &status, 0) == m_pid)
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m_pid = -1;
    return m_status;
  }

  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_status = -1;
};

}  // namespace tqbtest
