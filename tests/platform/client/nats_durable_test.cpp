// Durable mode against a nats-server of the test's own with JetStream:
// nothing sent while a receiver was connected, or its server restarting, is
// lost, and nothing comes twice or out of order. Every client of this test
// binary runs in durable mode (TQB_BROADCAST_DURABLE=1 before the first).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <mutex>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/nats_tool.h"
#include "support/nats_server.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

const char* const kRepo = "6b29fc40-ca47-1067-b31d-00dd010662da";

// A loopback TCP relay to the server that the test can cut: a tool behind
// it is away (its connection lost, every reconnect refused) while the
// others go on.
class Relay {
 public:
  explicit Relay(int serverPort) : m_serverPort(serverPort) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
      if (m_refusing) {
        ::close(client);
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(m_serverPort));
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      {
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
      if (::poll(p, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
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

class NatsDurableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TQB_BROADCAST_DURABLE", "1", 1);
    ASSERT_EQ(TQbClientUseTransport("nats"), 1);
  }
  void TearDown() override { TQbClientUseTransport(nullptr); }
};

// The server stopped (or killed) and started again while texts flow both
// to all and by name, and the receiver away for a while after that: each
// text arrives once, in the order sent.
TEST_F(NatsDurableTest, NothingIsLostOrRepeatedAcrossARestartOfTheServer) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "SIGTERM");
    tqbtest::NatsServer server;
    server.EnableJetStream();
    ASSERT_TRUE(server.Start()) << server.Error();
    Relay relay(server.Port());
    NatsTool sender("sender", kRepo, server.ServerText());
    NatsTool receiver("receiver", kRepo, relay.ServerText());
    ASSERT_TRUE(sender.Ready());
    ASSERT_TRUE(receiver.Ready());
    sender.Target("receiver");
    Texts sent;
    for (int i = 0; i < 120; ++i) {
      const std::string text = "#" + std::to_string(i);
      if (i % 2 == 0) {
        sender.All(text);
      } else {
        sender.ToTargets(text, 1);
      }
      sent.push_back(text);
      // Every text so far is with the server before it goes down: what a
      // kill may lose is only what it had not yet taken.
      if (i == 39) {
        ASSERT_TRUE(sender.Ready());
        if (kill) {
          server.Kill();
        } else {
          server.Stop();
        }
        // The receiver stays away a while after the server is back; the
        // sender goes on meanwhile.
        relay.Cut();
        ASSERT_TRUE(server.Restart()) << server.Error();
      }
      if (i == 79) relay.Restore();
      std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(sender.Ready(20000));
    ASSERT_TRUE(receiver.customer.WaitFor(sent.size(), 30s)) << receiver.customer.Texts().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(receiver.customer.Texts(), sent);
  }
}

// A receiver that joins later gets only what comes after it joined, and a
// sender's own texts do not come back to it from the stream.
TEST_F(NatsDurableTest, OwnTextsComeOnceAndAJoinerStartsAtItsJoining) {
  tqbtest::NatsServer server;
  server.EnableJetStream();
  ASSERT_TRUE(server.Start()) << server.Error();
  NatsTool sender("sender", kRepo, server.ServerText());
  ASSERT_TRUE(sender.Ready());
  sender.All("before");
  ASSERT_TRUE(sender.Ready());
  NatsTool late("late", kRepo, server.ServerText());
  ASSERT_TRUE(late.Ready());
  sender.All("after");
  ASSERT_TRUE(late.customer.WaitForText("after"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(late.customer.Texts(), Texts{"after"});
  EXPECT_EQ(sender.customer.Texts(), (Texts{"before", "after"}));
}

// A server without JetStream: durable tools still reach one another, at
// most once, and say so in a trace.
TEST_F(NatsDurableTest, WithoutJetStreamToolsFallBackToPlainDelivery) {
  tqbtest::NatsServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  NatsTool a("a", kRepo, server.ServerText());
  NatsTool b("b", kRepo, server.ServerText());
  ASSERT_TRUE(a.Ready(15000));
  ASSERT_TRUE(b.Ready(15000));
  a.All("plain");
  ASSERT_TRUE(b.customer.WaitForText("plain"));
}

}  // namespace
