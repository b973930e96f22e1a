// Ports free on 127.0.0.1, for servers a test starts on ports of its choice.
//
//   const std::vector<int> ports = tqbtest::FreeLoopbackPorts(4);  // 4 distinct ports
//
// Each port is bound (to port 0, so the system picks it) and held until all
// are picked, so the ports differ from one another: picked one at a time
// and let go at once (tqbnotifier::FreeLoopbackPort), the system may hand the
// same port out twice, and a server given one port for its clients and the
// same again for its cluster routes fails at start. Another process may still
// take a port between the pick and the server's start; a server that then
// exits at start is started again on other ports by its helper. Empty when
// the ports could not be picked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace tqbtest {

inline std::vector<int> FreeLoopbackPorts(int count) {
  std::vector<int> fds, ports;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      break;
    ports.push_back(ntohs(addr.sin_port));
  }
  for (const int fd : fds) ::close(fd);
  if (static_cast<int>(ports.size()) != count) ports.clear();
  return ports;
}

}  // namespace tqbtest
