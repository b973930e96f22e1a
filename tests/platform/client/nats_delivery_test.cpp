// What a host relies on from the NATS transport beyond carrying a text:
// order across to-all and to-name, a sender that is never held by a stopped
// receiver, nothing lost at exit, names of any length, and no silent
// redirection to the local notifier.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/nats/nats_durable.h"
#include "platform/client/nats/nats_subjects.h"
#include "platform/client/nats_tool.h"
#include "platform/diag/diagnostics.h"
#include "support/nats_server.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

const char* const kRepo = "6b29fc40-ca47-1067-b31d-00dd010662da";

class NatsDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TQbClientUseTransport("nats"), 1);
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
  }
  void TearDown() override { TQbClientUseTransport(nullptr); }

  std::unique_ptr<NatsTool> MakeTool(const std::string& name) {
    auto tool = std::make_unique<NatsTool>(name, kRepo, m_server.ServerText());
    EXPECT_TRUE(tool->Ready()) << name.substr(0, 20);
    return tool;
  }

  // Senders alternate texts to all and texts to every receiver by name,
  // unpaced; each receiver must get every text of each sender in order.
  template <typename NameOf>
  void ExpectEachSendersOrder(int receiverCount, int senderCount, int perSender, NameOf nameOf) {
    std::vector<std::unique_ptr<NatsTool>> receivers;
    for (int i = 0; i < receiverCount; ++i) receivers.push_back(MakeTool(nameOf(i)));
    std::vector<std::unique_ptr<NatsTool>> senders;
    for (int s = 0; s < senderCount; ++s) {
      senders.push_back(MakeTool("s" + std::to_string(s)));
      for (int i = 0; i < receiverCount; ++i) senders.back()->Target(nameOf(i));
    }
    std::vector<std::thread> threads;
    for (int s = 0; s < senderCount; ++s)
      threads.emplace_back([&, s] {
        for (int n = 0; n < perSender; ++n) {
          const std::string text = std::to_string(s) + ":" + std::to_string(n);
          if (n % 2 == 0) {
            senders[s]->All(text, 0);
          } else {
            senders[s]->ToTargets(text, 1);
          }
        }
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < receiverCount; ++i) {
      SCOPED_TRACE("receiver " + std::to_string(i));
      ASSERT_TRUE(receivers[i]->customer.WaitFor(senderCount * perSender, 30s));
      std::map<int, std::vector<int>> bySender;
      for (const std::string& text : receivers[i]->customer.Texts()) {
        const auto colon = text.find(':');
        bySender[std::stoi(text.substr(0, colon))].push_back(std::stoi(text.substr(colon + 1)));
      }
      for (int s = 0; s < senderCount; ++s) {
        const auto& seen = bySender[s];
        int late = 0;
        for (std::size_t k = 0; k < seen.size(); ++k)
          if (seen[k] != static_cast<int>(k)) ++late;
        EXPECT_EQ(late, 0) << "sender " << s << ": texts out of place";
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(perSender));
      }
    }
  }

  tqbtest::NatsServer m_server;
};

TEST_F(NatsDeliveryTest, NamesOfThreeThousandBytesWorkAsTargetAndAsOwnName) {
  const std::string longTarget(3000, 't');
  std::string neighbour = longTarget;
  neighbour.back() = 'u';  // the same but for the last byte
  const std::string longSender(3000, 's');
  auto target = MakeTool(longTarget);
  auto other = MakeTool(neighbour);
  auto plain = MakeTool("plain");
  auto sender = MakeTool(longSender);
  ASSERT_TRUE(target->Ready() && sender->Ready());  // subscriptions confirmed: the connections live
  sender->Target(longTarget);
  sender->ToTargets("to the long name");
  plain->Target(longSender);
  plain->ToTargets("to the long sender");
  for (int i = 0; i < 5; ++i) sender->All("all #" + std::to_string(i));
  ASSERT_TRUE(plain->customer.WaitFor(5));
  ASSERT_TRUE(target->customer.WaitFor(6));
  ASSERT_TRUE(sender->customer.WaitForText("to the long sender"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(target->customer.Texts(), (Texts{"to the long name", "all #0", "all #1", "all #2", "all #3", "all #4"}));
  EXPECT_EQ(other->customer.Texts().size(), 5u);  // the broadcasts only
  EXPECT_EQ(sender->customer.Texts().size(), 6u);
  EXPECT_TRUE(sender->Ready());
}

// Each receiver must see each sender's texts in the order sent, whatever the
// mix: with the two subscriptions delivered on two threads, texts to all and
// texts by name used to overtake one another.
TEST_F(NatsDeliveryTest, OneSendersTextsArriveInOrderAcrossToAllAndToNameAtFiftyReceivers) {
  ExpectEachSendersOrder(50, 2, 200, [](int i) { return "r" + std::to_string(i); });
}

// With twenty long names, a text to all names more than a reply subject
// holds, and its stamp travels in a header instead.
TEST_F(NatsDeliveryTest, OrderHoldsWhenTheStampIsTooLongForAReplySubject) {
  ExpectEachSendersOrder(20, 1, 60, [](int i) { return std::string(3000, 'r') + std::to_string(i); });
}

// A durable publish made again because its acknowledgement did not come
// carries the same message id; a tool on plain delivery gets its text once.
TEST_F(NatsDeliveryTest, ADurablePublishMadeAgainIsDeliveredOnce) {
  auto tool = MakeTool("plain");
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, m_server.Url().c_str()), NATS_OK);
  const std::string subject = TQbNatsAllSubject(TQbNatsReposToken(kRepo), 0);
  auto publish = [&](const char* text, const char* id) {
    natsMsg* msg = nullptr;
    ASSERT_EQ(natsMsg_Create(&msg, subject.c_str(), nullptr, text, static_cast<int>(std::strlen(text))), NATS_OK);
    ASSERT_EQ(natsMsgHeader_Set(msg, kTQbDurableMsgIdHeader, id), NATS_OK);
    EXPECT_EQ(natsConnection_PublishMsg(nc, msg), NATS_OK);
    natsMsg_Destroy(msg);
  };
  publish("first", "sender-1");
  publish("first", "sender-1");  // made again
  publish("second", "sender-2");
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  ASSERT_TRUE(tool->customer.WaitForText("second"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(tool->customer.Texts(), (Texts{"first", "second"}));
  natsConnection_Destroy(nc);
}

// A host that broadcasts and destroys its client at once (before it was even
// connected) must not lose the broadcast.
TEST_F(NatsDeliveryTest, ABroadcastRightBeforeDestructionArrives) {
  auto watcher = MakeTool("watcher");
  for (int i = 0; i < 20; ++i) {
    NatsTool shortLived("short", kRepo, m_server.ServerText());
    shortLived.Target("watcher");
    shortLived.All("all #" + std::to_string(i));
    shortLived.ToTargets("named #" + std::to_string(i));
  }
  ASSERT_TRUE(watcher->customer.WaitFor(40));
  auto texts = watcher->customer.Texts();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "all #" + std::to_string(i)), 1) << i;
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "named #" + std::to_string(i)), 1) << i;
  }
}

TEST_F(NatsDeliveryTest, DestructionWithTheServerDownGivesUpWithinItsBound) {
  const std::string serverText = m_server.ServerText();
  m_server.Stop();
  auto tool = std::make_unique<NatsTool>("alone", kRepo, serverText);
  tool->All("nowhere to go");
  const auto start = Clock::now();
  tool.reset();
  EXPECT_LT(Clock::now() - start, 5s);
}

// A connection that subscribes and never reads: to the server, a tool whose
// process was stopped.
int StoppedSubscriber(int port, const std::string& subject) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string hello = "CONNECT {\"verbose\":false,\"pedantic\":false,\"headers\":true}\r\nSUB " + subject +
                            " 1\r\nPING\r\n";
  if (::write(fd, hello.data(), hello.size()) != static_cast<ssize_t>(hello.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(NatsDeliveryTest, AStoppedReceiverDoesNotHoldTheSendersThread) {
  auto sender = MakeTool("sender");
  auto live = MakeTool("live");
  const int stopped = StoppedSubscriber(m_server.Port(), TQbNatsAllWildcard(TQbNatsReposToken(kRepo)));
  ASSERT_GE(stopped, 0);
  std::this_thread::sleep_for(100ms);
  // 47 KB texts at about 9 MB/s for five and a half seconds: the server
  // starts throttling the sender once half its limit waits for the stopped
  // receiver.
  const std::string text(47206, 'x');
  Clock::duration longest{};
  constexpr int kCount = 1100;
  for (int i = 0; i < kCount; ++i) {
    const auto start = Clock::now();
    sender->All(std::to_string(i) + text);
    longest = std::max(longest, Clock::now() - start);
    std::this_thread::sleep_until(start + 5ms);
  }
  ::close(stopped);
  // Generous: a call that waits on the server took seconds.
  EXPECT_LT(longest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  ASSERT_TRUE(live->customer.WaitForText(std::to_string(kCount - 1) + text, 30s));
}

// A server text that is no host and port names a server the client cannot
// reach as written: it must not end up at the local notifier.
TEST_F(NatsDeliveryTest, AServerTextThatIsNoHostAndPortLeavesTheClientInactive) {
  const int localPort = m_server.Port();  // this test's server plays the local notifier
  NatsTool local("local", kRepo, "0,0", localPort);
  ASSERT_TRUE(local.Ready());
  DiagStartCapture();
  for (const char* bad : {"alice:s3cret@10.9.9.9,4222", "tls://notifier.example,4222", "host,0"}) {
    SCOPED_TRACE(bad);
    DiagClearRecords();
    NatsTool misdirected("misdirected", kRepo, bad, localPort);
    misdirected.Target("local");
    misdirected.All("to all");
    misdirected.ToTargets("by name");
    EXPECT_EQ(TQbClientFlush(*misdirected.client, 300), 0);
    std::string traces;
    for (const DiagRecord& r : DiagRecords()) traces += r.text;
    EXPECT_NE(traces.find("the notifier \""), std::string::npos) << traces;
    EXPECT_NE(traces.find("the client stays inactive"), std::string::npos) << traces;
    EXPECT_EQ(traces.find("s3cret"), std::string::npos) << traces;
  }
  DiagStopCapture();
  // "0,0" still is the local notifier.
  NatsTool good("good", kRepo, "0,0", localPort);
  ASSERT_TRUE(good.Ready());
  good.All("from the local notifier");
  ASSERT_TRUE(local.customer.WaitForText("from the local notifier"));
  EXPECT_EQ(local.customer.Texts(), Texts{"from the local notifier"});
}

// Core mode through notifier restarts: what was in flight may be lost, but a
// receiver never gets one sender's texts out of the order sent. A restart
// used to lose a text to a name that the sender's next texts (to all, then
// to the name again) waited for; both gave up after the hold and the later
// one could go first. Senders pace their mixed texts while the server is
// killed and started again twice; afterwards each sends a last text to all,
// and every receiver's texts of each sender are in the order sent.
TEST_F(NatsDeliveryTest, InCoreModeASendersOrderHoldsAcrossNotifierRestarts) {
  constexpr int kReceivers = 10, kSenders = 3, kPerSender = 900;
  std::vector<std::unique_ptr<NatsTool>> receivers, senders;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(MakeTool("r" + std::to_string(i)));
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(MakeTool("s" + std::to_string(s)));
    for (int i = 0; i < kReceivers; ++i) senders.back()->Target("r" + std::to_string(i));
  }
  std::atomic<int> progress{0};  // sender 0's texts sent
  std::array<std::atomic<int>, kSenders> begun{};  // each sender's texts begun
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s)
    threads.emplace_back([&, s] {
      for (int n = 0; n < kPerSender; ++n) {
        begun[s] = n + 1;
        const std::string text = std::to_string(s) + ":" + std::to_string(n);
        if (n % 2 == 0) {
          senders[s]->All(text, 0);
        } else {
          senders[s]->ToTargets(text, 1);
        }
        if (s == 0) progress = n + 1;
        std::this_thread::sleep_for(1ms);
      }
    });
  for (const int at : {kPerSender / 3, 2 * kPerSender / 3}) {
    while (progress.load() < at) std::this_thread::sleep_for(1ms);
    m_server.Kill();
    ASSERT_TRUE(m_server.Restart()) << m_server.Error();
  }
  // Once every tool is connected again, nothing more may be lost: what a
  // sender begins from then on reaches every receiver.
  for (auto* group : {&receivers, &senders})
    for (auto& tool : *group) ASSERT_TRUE(tool->Ready(30000));
  std::array<int, kSenders> whole{};
  for (int s = 0; s < kSenders; ++s) whole[s] = begun[s].load();
  for (auto& t : threads) t.join();
  for (auto& tool : receivers) ASSERT_TRUE(tool->Ready());
  for (int s = 0; s < kSenders; ++s) {
    ASSERT_TRUE(senders[s]->Ready());
    senders[s]->All(std::to_string(s) + ":" + std::to_string(kPerSender), 0);
  }
  for (int i = 0; i < kReceivers; ++i) {
    SCOPED_TRACE("receiver " + std::to_string(i));
    for (int s = 0; s < kSenders; ++s)
      ASSERT_TRUE(receivers[i]->customer.WaitForText(std::to_string(s) + ":" + std::to_string(kPerSender), 30s));
    std::map<int, std::vector<int>> bySender;
    for (const std::string& text : receivers[i]->customer.Texts()) {
      const auto colon = text.find(':');
      bySender[std::stoi(text.substr(0, colon))].push_back(std::stoi(text.substr(colon + 1)));
    }
    for (const auto& [sender, seen] : bySender) {
      int backwards = 0;
      std::string where;
      for (std::size_t k = 1; k < seen.size(); ++k)
        if (seen[k] <= seen[k - 1]) {
          ++backwards;
          where += " " + std::to_string(seen[k]) + " after " + std::to_string(seen[k - 1]);
        }
      EXPECT_EQ(backwards, 0) << "sender " << sender << ":" << where;
      const auto from = std::lower_bound(seen.begin(), seen.end(), whole[sender]);
      EXPECT_EQ(seen.end() - from, kPerSender + 1 - whole[sender])
          << "sender " << sender << ": texts lost after every tool was connected again";
    }
  }
}

}  // namespace
