// Durable mode through a shared notifier (`tqb notifier --shared`, TLS, an
// account per repository): each repository's account has JetStream of its
// own, its tools get every broadcast once across a time away, and another
// repository's credentials reach nothing of its stream. Every client of
// this test binary runs in durable mode (TQB_BROADCAST_DURABLE=1 before
// the first).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/nats/nats_durable.h"
#include "platform/client/nats_tool.h"
#include "platform/client/shared_notifier.h"
#include "platform/client/tcp_relay.h"
#include "platform/diag/diagnostics.h"

namespace {

using namespace std::chrono_literals;
using tqbtest::kRepoX;
using tqbtest::kRepoY;
using tqbtest::RawConnection;
using Texts = std::vector<std::string>;

int TracesWith(const std::string& what) {
  int n = 0;
  for (const auto& r : DiagRecords())
    if (r.text.find(what) != std::string::npos) ++n;
  return n;
}

std::string AllTraces() {
  std::string all;
  for (const auto& r : DiagRecords()) all += r.text;
  return all;
}

class NatsSharedDurable : public tqbtest::SharedNotifierTest {
 protected:
  void SetUp() override {
    ::setenv("TQB_BROADCAST_DURABLE", "1", 1);
    SharedNotifierTest::SetUp();
    ASSERT_EQ(TQbClientUseTransport("nats"), 1);
    setenv("TQB_NOTIFIER_CA", m_pki.Ca().c_str(), 1);
    setenv("TQB_NOTIFIER_NKEY", m_seedX.c_str(), 1);
    tqbtest::ToolCredentials().ca = {m_pki.Ca(), "TQB_NOTIFIER_CA"};
    tqbtest::ToolCredentials().nkey = {m_seedX, "TQB_NOTIFIER_NKEY"};
    DiagStartCapture();
    DiagClearRecords();
  }
  void TearDown() override {
    DiagStopCapture();
    tqbtest::ToolCredentials() = {};
    TQbClientUseTransport(nullptr);
    SharedNotifierTest::TearDown();
  }

  // Texts to all and to the receiver by name, alternating; the receiver
  // is cut off from its server while the middle third goes out.
  static Texts SendAcrossAnAbsence(NatsTool& sender, tqbtest::Relay& relay, int count) {
    Texts sent;
    for (int i = 0; i < count; ++i) {
      sent.push_back(sender.SendMixed(i));
      if (i == count / 3) {
        EXPECT_TRUE(sender.Ready());
        relay.Cut();
      }
      if (i == 2 * count / 3) relay.Restore();
      std::this_thread::sleep_for(5ms);
    }
    return sent;
  }
};

TEST_F(NatsSharedDurable, AReceiverAwayForAMomentGetsEveryBroadcastOnce) {
  StartMembers(1);
  tqbtest::Relay relay(m_members[0].port);
  NatsTool sender("sender", kRepoX, m_members[0].ServerText());
  NatsTool receiver("receiver", kRepoX, relay.ServerText());
  ASSERT_TRUE(sender.Ready(15000));
  ASSERT_TRUE(receiver.Ready(15000));
  sender.Target("receiver");
  const Texts sent = SendAcrossAnAbsence(sender, relay, 90);
  ASSERT_TRUE(sender.Ready(20000));
  EXPECT_TRUE(receiver.customer.WaitFor(sent.size(), 30s)) << receiver.customer.Texts().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(receiver.customer.Texts(), sent);
  EXPECT_EQ(TracesWith("durable mode is not available"), 0) << AllTraces();
  EXPECT_EQ(TracesWith("does not let this tool's credentials"), 0) << AllTraces();
}

// What a repository's credentials may do with JetStream: their own
// stream's information, nothing of another repository's stream, and
// nothing that removes or rewrites their own.
TEST_F(NatsSharedDurable, CredentialsReachOnlyTheirOwnRepositorysStream) {
  StartMembers(1);
  {
    NatsTool tool("maker", kRepoX, m_members[0].ServerText());
    ASSERT_TRUE(tool.Ready(15000));
    tool.All("kept");
    ASSERT_TRUE(tool.Ready());
  }
  const std::string streamX = TQbDurableStreamName(kRepoX);
  const std::string url = m_members[0].Url(), ca = m_pki.Ca();
  RawConnection x(url, ca, m_seedX), y(url, ca, m_seedY);
  ASSERT_TRUE(x.Connected());
  ASSERT_TRUE(y.Connected());
  // X's account has the stream, with the text in it.
  const std::string info = x.Request("$JS.API.STREAM.INFO." + streamX);
  EXPECT_NE(info.find("\"name\":\"" + streamX + "\""), std::string::npos) << info;
  EXPECT_NE(info.find("\"messages\":1"), std::string::npos) << info;
  EXPECT_EQ(x.Refusals(0), 0);

  struct Case {
    RawConnection* who;
    std::string subject;
  };
  const std::string toX = std::string("tqb.") + kRepoX + ".all.log";
  const Case cases[] = {
      // Y reads or writes X's stream: information, a consumer, a publish,
      // an acknowledgement.
      {&y, "$JS.API.STREAM.INFO." + streamX},
      {&y, "$JS.API.STREAM.CREATE." + streamX},
      {&y, "$JS.API.CONSUMER.CREATE." + streamX},
      {&y, "$JS.API.CONSUMER.CREATE." + streamX + ".c." + toX},
      {&y, "$JS.API.STREAM.MSG.GET." + streamX},
      {&y, toX},
      {&y, "$JS.ACK." + streamX + ".c.1.1.1.1.0"},
      // X removes, purges or rewrites its stream, or makes another one.
      {&x, "$JS.API.STREAM.DELETE." + streamX},
      {&x, "$JS.API.STREAM.PURGE." + streamX},
      {&x, "$JS.API.STREAM.UPDATE." + streamX},
      {&x, "$JS.API.STREAM.MSG.DELETE." + streamX},
      {&x, "$JS.API.STREAM.CREATE.tqb_other"},
      {&x, "$JS.API.STREAM.CREATE." + TQbDurableStreamName(kRepoY)},
  };
  int yRefused = 0, xRefused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    int& refused = c.who == &y ? yRefused : xRefused;
    c.who->Publish(c.subject, "{}");
    EXPECT_EQ(c.who->Refusals(refused + 1), refused + 1);
    refused = c.who->Refusals(refused + 1);
  }
  // What an ordered consumer of X's own answers (flow control) and what a
  // consumer with acknowledgements would send are X's to send.
  x.Publish("$JS.FC." + streamX + ".c.1", "");
  x.Publish("$JS.ACK." + streamX + ".c.1.1.1.1.0", "");
  EXPECT_EQ(x.Refusals(xRefused), xRefused);
  // The stream is whole, and nothing of Y's came into it.
  const std::string after = x.Request("$JS.API.STREAM.INFO." + streamX);
  EXPECT_NE(after.find("\"messages\":1"), std::string::npos) << after;
}

// The member holding a repository's stream is killed while broadcasts
// flow: the stream has replicas on the others, a tool on that member fails
// over, and a tool elsewhere whose consumer was there gets a new one. Each
// broadcast reaches both receivers once, in order.
TEST_F(NatsSharedDurable, InAClusterNothingIsLostWhenTheMemberHoldingTheStreamDies) {
  StartMembers(3);
  const std::string streamX = TQbDurableStreamName(kRepoX);
  // The cluster's JetStream has all three members once it can place a
  // stream of three replicas: Y's own stream, asked for until it is made.
  {
    RawConnection y(m_members[0].Url(), m_pki.Ca(), m_seedY);
    ASSERT_TRUE(y.Connected());
    const std::string streamY = TQbDurableStreamName(kRepoY);
    const std::string config = "{\"name\":\"" + streamY + "\",\"subjects\":[\"tqb." + kRepoY +
                               ".>\"],\"storage\":\"file\",\"num_replicas\":3,\"max_bytes\":" +
                               std::to_string(kTQbStreamMaxBytes) + "}";
    std::string reply;
    for (int i = 0; i < 100; ++i) {
      reply = y.Request("$JS.API.STREAM.CREATE." + streamY, config);
      if (reply.find("\"error\"") == std::string::npos && !reply.empty()) break;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_NE(reply.find("\"num_replicas\":3"), std::string::npos) << reply;
  }
  NatsTool maker("maker", kRepoX, m_members[0].ServerText());
  ASSERT_TRUE(maker.Ready(15000));
  std::string leader;
  {
    RawConnection x(m_members[0].Url(), m_pki.Ca(), m_seedX);
    const std::string info = x.Request("$JS.API.STREAM.INFO." + streamX);
    EXPECT_NE(info.find("\"num_replicas\":3"), std::string::npos) << info;
    const auto at = info.find("\"leader\":\"");
    ASSERT_NE(at, std::string::npos) << info;
    leader = info.substr(at + 10, info.find('"', at + 10) - at - 10);
  }
  int held = -1;
  for (int i = 0; i < 3; ++i) {
    const std::string suffix = "-" + std::to_string(m_members[i].port);
    if (leader.size() > suffix.size() && leader.compare(leader.size() - suffix.size(), suffix.size(), suffix) == 0)
      held = i;
  }
  ASSERT_NE(held, -1) << leader;
  const int a = (held + 1) % 3, b = (held + 2) % 3;
  NatsTool sender("sender", kRepoX, m_members[a].ServerText());
  NatsTool elsewhere("elsewhere", kRepoX, m_members[b].ServerText());
  NatsTool there("there", kRepoX, m_members[held].ServerText());
  for (NatsTool* t : {&sender, &elsewhere, &there}) ASSERT_TRUE(t->Ready(15000));
  sender.Target("elsewhere");
  sender.Target("there");
  Texts sent;
  for (int i = 0; i < 60; ++i) {
    sent.push_back(sender.SendMixed(i));
    if (i == 20) {
      ASSERT_TRUE(sender.Ready());
      m_members[held].process->Signal(SIGKILL);
      m_members[held].process->Wait();
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(sender.Ready(30000));
  for (NatsTool* t : {&elsewhere, &there}) {
    EXPECT_TRUE(t->customer.WaitFor(sent.size(), 60s)) << t->customer.Texts().size();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(elsewhere.customer.Texts(), sent);
  EXPECT_EQ(there.customer.Texts(), sent);
  EXPECT_EQ(TracesWith("durable mode is not available"), 0) << AllTraces();
}

}  // namespace
