// A test case run again inside a network namespace of its own, where an
// address that is not loopback by its text is reachable without any packet
// leaving the namespace.
//
//   TEST(Suite, Case) {
//     if (!tqbtest::InOwnNetwork()) {                  // the outer run
//       tqbtest::RunInOwnNetwork("Suite.Case");        // asserts the inner run passed
//       return;
//     }
//     ... tqbtest::kOwnNetworkAddress ("192.0.2.1") is on the namespace's lo ...
//   }
//
// The inner run is this test program again, with --gtest_filter naming the
// case, in a namespace made by unshare(CLONE_NEWNET) (root only: the outer
// run skips the case otherwise). In it the loopback device is up and also
// holds 192.0.2.1/32, an address of the documentation range (TEST-NET-1),
// which nothing outside the namespace sees. The namespace goes with the
// inner run.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tqbtest {

inline constexpr const char* kOwnNetworkAddress = "192.0.2.1";
inline constexpr const char* kOwnNetworkVariable = "TQB_TEST_OWN_NETWORK";

inline bool InOwnNetwork() {
  return std::getenv(kOwnNetworkVariable) != nullptr;
}

// Inside a namespace: lo up, and each address (a /32) on an alias of its
// own (lo:1, lo:2, ...). False with errno set when the kernel refused.
inline bool LoopbackAddressesUp(const std::vector<std::string>& addresses) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  auto up = [fd](const std::string& name) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  };
  auto address = [fd](const std::string& name, const std::string& text) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
    if (::ioctl(fd, SIOCSIFADDR, &ifr) != 0) return false;
    sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, "255.255.255.255", &sin->sin_addr);
    return ::ioctl(fd, SIOCSIFNETMASK, &ifr) == 0;
  };
  bool ok = up("lo");
  for (std::size_t i = 0; ok && i < addresses.size(); ++i) {
    const std::string alias = "lo:" + std::to_string(i + 1);
    ok = address(alias, addresses[i]) && up(alias);
  }
  ::close(fd);
  return ok;
}

// Inside the namespace: lo up, and the address on it. False with errno set
// when the kernel refused.
inline bool BringUpOwnNetwork() {
  return LoopbackAddressesUp({kOwnNetworkAddress});
}

// "Suite.Case" of the case running now.
inline std::string CurrentTestName() {
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// The outer run: the case again in a namespace of its own (and in those
// moreNamespaces names, e.g. CLONE_NEWNS); its failures show here as the
// inner run's exit status (its output goes to this one's). The inner run
// dies with the outer one.
inline void RunInOwnNetwork(const std::string& testName, int moreNamespaces = 0) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string filter = "--gtest_filter=" + testName;
  const std::string mark = std::string(kOwnNetworkVariable) + "=1";
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(mark.c_str()));
  env.push_back(nullptr);
  char* const argv[] = {self, const_cast<char*>(filter.c_str()), nullptr};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::unshare(CLONE_NEWNET | moreNamespaces) != 0) ::_exit(77);
    ::execve(self, argv, env.data());
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run in a network namespace of its own failed (above)";
}

}  // namespace tqbtest
