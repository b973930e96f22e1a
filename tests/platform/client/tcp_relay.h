// A loopback TCP relay to a server that a test can cut: a tool behind it is
// away (its connection lost, every reconnect refused) while the others go
// on. TLS passes through it untouched.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/client/local_notifier.h"

namespace tqbtest {

// One thread accepts on a loopback port; each accepted client gets its own connection to the
// server and a pump thread copying bytes both ways. Cut shuts the sockets down but leaves closing
// them to their pumps. The listening port stays the same across Cut and Restore, so the text from
// ServerText remains usable.
class Relay {
 public:
  explicit Relay(int serverPort) : m_serverPort(serverPort) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, so bind lets the kernel pick a free one and getsockname reads
    // it back.
    socklen_t len = sizeof addr;
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    ::listen(m_listen, 16);
    m_thread = std::thread([this] { Loop(); });
  }
  ~Relay() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
    Cut();
  }
  std::string ServerText() const { return "127.0.0.1," + std::to_string(m_port); }
  // Closes every relayed connection and refuses new ones until Restore.
  void Cut() {
    m_refusing = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [a, b] : m_pairs) {
      ::shutdown(a, SHUT_RDWR);
      ::shutdown(b, SHUT_RDWR);
    }
  }
  void Restore() { m_refusing = false; }

 private:
  void Loop() {
    std::vector<std::thread> pumps;
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(m_listen, nullptr, nullptr);
      if (client < 0) continue;
      // The listening socket stays open during a cut, so a client's connect can succeed and then
      // finds the connection closed.
      if (m_refusing) {
        ::close(client);
        continue;
      }
      const int server = tqbnotifier::ConnectLoopback(m_serverPort);
      if (server < 0) {
        ::close(client);
        continue;
      }
      {
        // The pair is entered before its pump starts, so the erase at the pump's end finds it.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pairs.emplace_back(client, server);
      }
      pumps.emplace_back([this, client, server] { Pump(client, server); });
    }
    for (auto& t : pumps) t.join();
  }
  void Pump(int a, int b) {
    char buf[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!m_stop) {
      // The 50 ms timeout bounds how long an idle pump takes to notice m_stop.
      if (::poll(p, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        // n is tested first, so a read error of -1 is not cast to a huge size. p[1 - i] is the
        // opposite side.
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    // Closing and erasing under one lock keeps Cut from shutting down a descriptor number that has
    // already been closed and reused.
    std::lock_guard<std::mutex> lock(m_mutex);
    ::close(a);
    ::close(b);
    m_pairs.erase(std::remove(m_pairs.begin(), m_pairs.end(), std::make_pair(a, b)), m_pairs.end());
  }

  int m_serverPort;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_refusing{false};
  std::mutex m_mutex;
  std::vector<std::pair<int, int>> m_pairs;
  std::thread m_thread;
};

}  // namespace tqbtest
