// Hosts of a test's own: network namespaces joined by a bridge, for faults
// between hosts made with nftables.
//
//   TEST(Suite, Case) {
//     if (!tqbtest::InHostsNetwork()) {                 // the outer run
//       tqbtest::RunInHostsNetwork("Suite.Case");       // asserts the inner run passed, or skips
//       return;
//     }
//     tqbtest::Hosts hosts;
//     ASSERT_TRUE(hosts.Make(3)) << hosts.Error();      // 192.0.2.1 .. 192.0.2.3
//     pid_t p = hosts.Spawn(1, {"/usr/sbin/nats-server", ...}, logFile);
//     hosts.Run(1, "nft add table inet cut");           // any command, inside host 1
//   }
//
// The inner run is this test program again, with --gtest_filter naming the
// case, in a network namespace of its own (unshare(CLONE_NEWNET); root
// only: the outer run skips the case otherwise). There the test's own
// process is the hub: a bridge br0 with 192.0.2.254/24, and each host a
// namespace held by a child process that waits, with a veth pair whose one
// end is on the bridge and whose other end, in the host, has 192.0.2.<i+1>
// (the documentation range TEST-NET-1, which nothing outside sees). A
// program spawned on a host runs in its namespace and dies with the test
// (PR_SET_PDEATHSIG); the destructor ends the programs and the holders by
// their process ids, and the namespaces go with them and with the inner run.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace tqbtest {

// The case's own network: the one of support/netns.h, in which Hosts
// makes the hosts.
inline bool InHostsNetwork() {
  return InOwnNetwork();
}

inline std::string HostAddress(int i) {
  return "192.0.2." + std::to_string(i + 1);
}

// The outer run: the case again, in a namespace of its own. Fails the test
// when the inner run failed; skips it where no namespace can be made.
inline void RunInHostsNetwork(const std::string& testCase) {
  RunInOwnNetwork(testCase);
}

class Hosts {
 public:
  Hosts() = default;
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;
  ~Hosts() {
    for (pid_t p : m_spawned) Stop(p);
    for (pid_t p : m_holders) Stop(p);
  }

  // The hub's bridge and count hosts on it. false with Error() on failure.
  bool Make(int count) {
    if (!Sh("ip link set lo up && ip link add br0 type bridge && ip addr add 192.0.2.254/24 dev "
            "br0 && "
            "ip link set br0 up"))
      return false;
    for (int i = 0; i < count; ++i) {
      int ready[2];
      if (::pipe(ready) != 0) return Fail("pipe");
      const pid_t pid = ::fork();
      if (pid < 0) return Fail("fork");
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const char ok = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
        if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
        for (;;) ::pause();
      }
      ::close(ready[1]);
      char ok = 'n';
      const bool got = ::read(ready[0], &ok, 1) == 1;
      ::close(ready[0]);
      m_holders.push_back(pid);
      if (!got || ok != 'y') return Fail("unshare for host " + std::to_string(i));
      const std::string hub = "th" + std::to_string(i), end = "tv" + std::to_string(i);
      if (!Sh("ip link add " + hub + " type veth peer name " + end + " && ip link set " + end +
              " netns " + std::to_string(pid) + " && ip link set " + hub +
              " master br0 && ip link set " + hub + " up"))
        return false;
      if (!Run(i, "ip link set lo up && ip addr add " + HostAddress(i) + "/24 dev " + end +
                      " && ip link set " + end + " up"))
        return false;
    }
    return true;
  }

  // A shell command inside host i; true when it exited 0.
  bool Run(int i, const std::string& command) {
    return Sh("nsenter -t " + std::to_string(m_holders.at(i)) + " -n sh -c '" + command + "'");
  }

  // A program in host i's namespace, its output to logFile; its process id,
  // or -1.
  pid_t Spawn(int i, const std::vector<std::string>& argv, const std::string& logFile) {
    const std::string ns = "/proc/" + std::to_string(m_holders.at(i)) + "/ns/net";
    // Made before the fork: the child of a process with threads calls
    // nothing that allocates.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(127);
      const int log = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    m_spawned.push_back(pid);
    return pid;
  }

  // SIGTERM, then SIGKILL after five seconds; waits for it.
  static void Stop(pid_t pid) {
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  const std::string& Error() const { return m_error; }

 private:
  bool Sh(const std::string& command) {
    const std::string quiet = command + " >/dev/null 2>&1";
    if (std::system(quiet.c_str()) == 0) return true;
    return Fail("failed: " + command);
  }
  bool Fail(const std::string& what) {
    if (m_error.empty()) m_error = what;
    return false;
  }

  std::vector<pid_t> m_holders;
  std::vector<pid_t> m_spawned;
  std::string m_error;
};

}  // namespace tqbtest
