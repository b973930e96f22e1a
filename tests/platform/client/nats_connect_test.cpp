// What a tool makes of a notifier that does not behave: one that takes the
// connection and never answers, one that breaks it off, one that hangs and
// is killed, and one that refuses the tool's credentials. Only the last is a
// refusal; from every other the tool goes on trying and connects once a
// real server answers on the port, before its first connection as after it.
// The misbehaving notifier is a listener of the test's own on the port of a
// nats-server that is stopped meanwhile and then started again there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/nats_tool.h"
#include "platform/diag/diagnostics.h"
#include "support/nats_server.h"

namespace {

using namespace std::chrono_literals;

const char* const kRepo = "6b29fc40-ca47-1067-b31d-00dd010662da";

int TracesWith(const std::string& what) {
  int n = 0;
  for (const DiagRecord& r : DiagRecords())
    if (r.text.find(what) != std::string::npos) ++n;
  return n;
}

std::string AllTraces() {
  std::string all;
  for (const DiagRecord& r : DiagRecords()) all += r.text;
  return all;
}

bool WaitForTrace(const std::string& what, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (TracesWith(what) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A listener on 127.0.0.1:port that plays a notifier gone wrong.
class FakeNotifier {
 public:
  enum Mode {
    kSilent,  // takes the connection and never answers
    kClose,   // takes the connection and closes it at once
    kRefuse,  // greets like nats-server, then answers the CONNECT with an authorization violation
  };
  FakeNotifier(int port, Mode mode) : m_mode(mode) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The server that had the port may take a moment to let it go.
    for (int i = 0; i < 100; ++i) {
      if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_listen, 16) == 0) {
        m_bound = true;
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    if (m_bound) m_thread = std::thread([this] { Run(); });
  }
  ~FakeNotifier() { Stop(); }
  bool Bound() const { return m_bound; }
  int Accepted() const { return m_accepted.load(); }
  // Waits until count connections were taken.
  bool WaitForAccepted(int count, std::chrono::milliseconds timeout = 20s) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_accepted.load() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    return m_accepted.load() >= count;
  }
  // Closes the listener and every connection it holds.
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_held) ::close(fd);
    m_held.clear();
    if (m_listen >= 0) ::close(m_listen);
    m_listen = -1;
  }

 private:
  void Run() {
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++m_accepted;
      if (m_mode == kClose) {
        ::close(fd);
        continue;
      }
      if (m_mode == kRefuse) Refuse(fd);
      m_held.push_back(fd);
    }
  }
  static void Refuse(int fd) {
    const std::string info =
        "INFO {\"server_id\":\"fake\",\"version\":\"2.9.10\",\"proto\":1,\"headers\":true,"
        "\"max_payload\":1048576,\"auth_required\":true}\r\n";
    if (::write(fd, info.data(), info.size()) < 0) return;
    // The client's CONNECT and PING.
    char buf[4096];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) > 0 && ::read(fd, buf, sizeof buf) < 0) return;
    const std::string err = "-ERR 'Authorization Violation'\r\n";
    if (::write(fd, err.data(), err.size()) < 0) return;
    ::shutdown(fd, SHUT_RDWR);
  }

  const Mode m_mode;
  int m_listen = -1;
  bool m_bound = false;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::vector<int> m_held;  // the listener thread's, until Stop
  std::thread m_thread;
};

class NatsConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TQbClientUseTransport("nats"), 1);
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    DiagStartCapture();
    DiagClearRecords();
  }
  void TearDown() override {
    DiagStopCapture();
    TQbClientUseTransport(nullptr);
  }

  // After the fault: a real server on the port again, which the tool
  // reaches, and a broadcast between it and a tool that connects now.
  void ExpectHeardAgain(NatsTool& tool) {
    ASSERT_TRUE(m_server.Restart()) << m_server.Error();
    EXPECT_TRUE(tool.Ready(20000)) << AllTraces();
    NatsTool other("other", kRepo, m_server.ServerText());
    ASSERT_TRUE(other.Ready());
    tool.All("heard again");
    EXPECT_TRUE(other.customer.WaitForText("heard again")) << AllTraces();
    EXPECT_EQ(TracesWith("did not accept this tool"), 0) << AllTraces();
    EXPECT_EQ(TracesWith("refused the credentials"), 0) << AllTraces();
  }

  tqbtest::NatsServer m_server;
};

// A tool's first connect meets a listener that takes the connection and
// then never answers or breaks it off: the tool goes on trying (the
// listener sees a second attempt), says what it met, and connects once a
// real server answers there.
TEST_F(NatsConnectTest, AFirstConnectThatMeetsNoAnswerOrABrokenOffOneKeepsTrying) {
  struct Case {
    FakeNotifier::Mode mode;
    const char* said;  // in the trace of the failed attempts
  };
  const Case cases[] = {
      {FakeNotifier::kSilent, "cannot be used yet (it did not answer within"},
      {FakeNotifier::kClose, "cannot be used yet (it closed the connection before it was ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    DiagClearRecords();
    m_server.Kill();
    FakeNotifier fake(m_server.Port(), c.mode);
    ASSERT_TRUE(fake.Bound());
    NatsTool tool("alpha", kRepo, m_server.ServerText());
    ASSERT_TRUE(fake.WaitForAccepted(2)) << AllTraces();
    EXPECT_TRUE(WaitForTrace(c.said)) << AllTraces();
    fake.Stop();
    ExpectHeardAgain(tool);
  }
}

// A tool connected once, whose notifier is killed and replaced for a while
// by a listener that takes connections and never answers: libnats keeps
// reconnecting, and the tool is heard again once a real server is back.
TEST_F(NatsConnectTest, AReconnectThatMeetsNoAnswerKeepsTrying) {
  NatsTool tool("alpha", kRepo, m_server.ServerText());
  ASSERT_TRUE(tool.Ready());
  m_server.Kill();
  FakeNotifier fake(m_server.Port(), FakeNotifier::kSilent);
  ASSERT_TRUE(fake.Bound());
  ASSERT_TRUE(fake.WaitForAccepted(2)) << AllTraces();
  fake.Stop();
  ExpectHeardAgain(tool);
}

// The one refusal: the server answers the tool's credentials with an
// authorization error, before the first connection or on a reconnect. The
// tool says so once, with the server's answer, and stops trying.
TEST_F(NatsConnectTest, AnAuthorizationErrorIsARefusalThatNamesTheServersAnswer) {
  for (const bool connectedBefore : {false, true}) {
    SCOPED_TRACE(connectedBefore ? "on a reconnect" : "on the first connect");
    DiagClearRecords();
    std::unique_ptr<NatsTool> tool;
    if (connectedBefore) {
      ASSERT_TRUE(m_server.Restart()) << m_server.Error();
      tool = std::make_unique<NatsTool>("alpha", kRepo, m_server.ServerText());
      ASSERT_TRUE(tool->Ready());
    }
    m_server.Kill();
    FakeNotifier fake(m_server.Port(), FakeNotifier::kRefuse);
    ASSERT_TRUE(fake.Bound());
    if (!connectedBefore) tool = std::make_unique<NatsTool>("alpha", kRepo, m_server.ServerText());
    ASSERT_TRUE(WaitForTrace("refused the credentials")) << AllTraces();
    const int attempts = fake.Accepted();
    // A moment for attempts that would follow a refusal taken for something else.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(fake.Accepted(), attempts);
    EXPECT_EQ(TracesWith("refused the credentials"), 1) << AllTraces();
    EXPECT_EQ(TracesWith("Authorization Violation"), 1) << AllTraces();
    EXPECT_EQ(TracesWith("connecting again"), 0) << AllTraces();
  }
}

}  // namespace
