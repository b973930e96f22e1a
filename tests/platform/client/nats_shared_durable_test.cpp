// Durable mode through a shared notifier (`tqb notifier --shared`, TLS, an
// account per repository): each repository's account has JetStream of its
// own, its tools get every broadcast once across a time away, and another
// repository's credentials reach nothing of its stream. Every client of
// this test binary runs in durable mode (TQB_BROADCAST_DURABLE=1 before
// the first).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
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

// Durable tools of a shared notifier, which trust its CA; the traces are
// captured.
class DurableOnSharedNotifier : public tqbtest::SharedNotifierTest {
 protected:
  void SetUp() override {
    ::setenv("TQB_BROADCAST_DURABLE", "1", 1);
    SharedNotifierTest::SetUp();
    ASSERT_EQ(TQbClientUseTransport("nats"), 1);
    setenv("TQB_NOTIFIER_CA", m_pki.Ca().c_str(), 1);
    tqbtest::ToolCredentials().ca = {m_pki.Ca(), "TQB_NOTIFIER_CA"};
    DiagStartCapture();
    DiagClearRecords();
  }
  void TearDown() override {
    DiagStopCapture();
    tqbtest::ToolCredentials() = {};
    TQbClientUseTransport(nullptr);
    SharedNotifierTest::TearDown();
  }
};

// ... with repository X's key.
class NatsSharedDurable : public DurableOnSharedNotifier {
 protected:
  void SetUp() override {
    DurableOnSharedNotifier::SetUp();
    setenv("TQB_NOTIFIER_NKEY", m_seedX.c_str(), 1);
    tqbtest::ToolCredentials().nkey = {m_seedX, "TQB_NOTIFIER_NKEY"};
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
// over, and a tool elsewhere whose consumer was there (its connection
// stays up) gets a new one. Each broadcast reaches both receivers once, in
// order.
TEST_F(NatsSharedDurable, InAClusterNothingIsLostWhenTheMemberHoldingTheStreamDies) {
  StartMembers(3);
  const std::string streamX = TQbDurableStreamName(kRepoX);
  // The notifiers make each repository's stream once the cluster's
  // JetStream can place three replicas: Y's, asked about until it is there.
  {
    RawConnection y(m_members[0].Url(), m_pki.Ca(), m_seedY);
    ASSERT_TRUE(y.Connected());
    const std::string streamY = TQbDurableStreamName(kRepoY);
    std::string reply;
    for (int i = 0; i < 150; ++i) {
      reply = y.Request("$JS.API.STREAM.INFO." + streamY);
      if (reply.find("\"error\"") == std::string::npos && !reply.empty()) break;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_NE(reply.find("\"num_replicas\":3"), std::string::npos) << reply;
  }
  NatsTool maker("maker", kRepoX, m_members[0].ServerText());
  ASSERT_TRUE(maker.Ready(15000));
  RawConnection x(m_members[0].Url(), m_pki.Ca(), m_seedX);
  ASSERT_TRUE(x.Connected());
  // The member leading what the info names, from its "leader" field.
  auto leaderOf = [](const std::string& info) {
    const auto at = info.find("\"leader\":\"");
    return at == std::string::npos ? std::string()
                                   : info.substr(at + 10, info.find('"', at + 10) - at - 10);
  };
  std::string leader;
  {
    // The notifier made the stream a moment ago: its leader is elected soon.
    std::string info;
    for (int i = 0; i < 100 && leader.empty(); ++i) {
      info = x.Request("$JS.API.STREAM.INFO." + streamX);
      leader = leaderOf(info);
      if (leader.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(info.find("\"num_replicas\":3"), std::string::npos) << info;
    ASSERT_FALSE(leader.empty()) << info;
  }
  int held = -1;
  for (int i = 0; i < 3; ++i) {
    const std::string suffix = "-" + std::to_string(m_members[i].port);
    if (leader.size() > suffix.size() && leader.compare(leader.size() - suffix.size(), suffix.size(), suffix) == 0)
      held = i;
  }
  ASSERT_NE(held, -1) << leader;
  const int a = (held + 1) % 3, b = (held + 2) % 3;
  // Every tool holds X's key, so their consumers have its names: the one
  // that appears after a tool starts is that tool's, with its member.
  std::string pub;
  {
    std::ifstream in(m_state + "/repos/" + kRepoX + "/tools.pub");
    std::getline(in, pub);
  }
  auto consumers = [&] {
    std::map<std::string, std::string> where;
    for (int slot = 0; slot < kTQbConsumerSlots; ++slot) {
      const std::string name = TQbDurableConsumerName(pub, slot);
      const std::string info = x.Request("$JS.API.CONSUMER.INFO." + streamX + "." + name);
      if (info.find("\"error\"") == std::string::npos && !info.empty()) where[name] = leaderOf(info);
    }
    return where;
  };
  NatsTool sender("sender", kRepoX, m_members[a].ServerText());
  NatsTool there("there", kRepoX, m_members[held].ServerText());
  for (NatsTool* t : {&sender, &there}) ASSERT_TRUE(t->Ready(15000));
  // The cluster places each consumer on a member of the stream's own
  // choosing: the tool elsewhere is started again until its consumer is on
  // the member that is to die.
  std::map<std::string, std::string> seen = consumers();
  std::unique_ptr<NatsTool> elsewhere;
  for (int attempt = 0; attempt < 40 && !elsewhere; ++attempt) {
    auto tool = std::make_unique<NatsTool>("elsewhere", kRepoX, m_members[b].ServerText());
    ASSERT_TRUE(tool->Ready(15000));
    std::string placed;
    for (int i = 0; i < 50 && placed.empty(); ++i) {
      for (const auto& [name, member] : consumers())
        if (seen.count(name) == 0) {
          placed = member;
          seen[name] = member;
        }
      if (placed.empty()) std::this_thread::sleep_for(100ms);
    }
    if (placed == leader) elsewhere = std::move(tool);
  }
  ASSERT_TRUE(elsewhere) << "no consumer of the tool elsewhere was placed on " << leader;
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
  for (NatsTool* t : {elsewhere.get(), &there}) {
    EXPECT_TRUE(t->customer.WaitFor(sent.size(), 60s)) << t->customer.Texts().size();
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(elsewhere->customer.Texts(), sent);
  EXPECT_EQ(there.customer.Texts(), sent);
  EXPECT_EQ(TracesWith("durable mode is not available"), 0) << AllTraces();
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// The JSON number after "name": in a JetStream answer; -2 when absent.
long long JsonNumber(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return -2;
  return std::stoll(json.substr(at + name.size() + 3));
}

class NatsSharedAttack : public DurableOnSharedNotifier {
 protected:
  // The stream's information once the notifier has made it.
  std::string StreamInfo(RawConnection& c, const std::string& stream) {
    std::string info;
    for (int i = 0; i < 100; ++i) {
      info = c.Request("$JS.API.STREAM.INFO." + stream);
      if (!info.empty() && info.find("\"error\"") == std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    return info;
  }
};

// A key holder who would shape the repository's stream: one that
// re-publishes what it keeps into the JetStream API, so that a text sent to
// tqb.<uuid>.STREAM.PURGE.<stream> purges it (sent by the server's own
// client, past the permissions). The notifier made the stream first with
// the fixed configuration, and its users cannot make or change one: what
// is sent stays.
TEST_F(NatsSharedAttack, AKeyHolderCannotMakeAStreamThatRepublishesIntoTheApi) {
  StartMembers(1);
  const std::string streamX = TQbDurableStreamName(kRepoX);
  RawConnection x(m_members[0].Url(), m_pki.Ca(), m_seedX);
  ASSERT_TRUE(x.Connected());
  const std::string prefix = std::string("tqb.") + kRepoX;
  const std::string config = "{\"name\":\"" + streamX + "\",\"subjects\":[\"" + prefix +
                             ".>\"],\"storage\":\"file\",\"max_bytes\":1048576,"
                             "\"republish\":{\"src\":\"" + prefix + ".>\",\"dest\":\"$JS.API.>\"}}";
  x.PublishRequests({{"$JS.API.STREAM.CREATE." + streamX, config},
                     {"$JS.API.STREAM.UPDATE." + streamX, config}});
  StreamInfo(x, streamX);
  for (int i = 0; i < 5; ++i) x.Publish(prefix + ".all.log", "t");
  x.Request(prefix + ".STREAM.PURGE." + streamX);
  const std::string info = StreamInfo(x, streamX);
  EXPECT_EQ(info.find("republish"), std::string::npos) << info;
  EXPECT_EQ(JsonNumber(info, "messages"), 6) << info;
  EXPECT_NE(info.find("\"deny_purge\":true"), std::string::npos) << info;
}

// Storage: the account holds one stream and its reservation, never more,
// so no key holder can take the store from another repository.
TEST_F(NatsSharedAttack, AnAccountHoldsOneStreamOfBoundedSize) {
  StartMembers(1);
  RawConnection x(m_members[0].Url(), m_pki.Ca(), m_seedX);
  ASSERT_TRUE(x.Connected());
  StreamInfo(x, TQbDurableStreamName(kRepoX));
  std::vector<std::pair<std::string, std::string>> extra;
  for (int i = 0; i < 3; ++i)
    extra.emplace_back("$JS.API.STREAM.CREATE.extra" + std::to_string(i),
                       "{\"name\":\"extra" + std::to_string(i) + "\",\"subjects\":[\"x" +
                           std::to_string(i) + ".>\"],\"max_bytes\":1073741824}");
  x.PublishRequests(extra);
  x.Request("$JS.API.INFO");  // a round trip after the creates
  const std::string account = x.Request("$JS.API.INFO");
  EXPECT_EQ(JsonNumber(account, "streams"), 1) << account;
  EXPECT_EQ(JsonNumber(account, "max_streams"), 1) << account;
  EXPECT_GT(JsonNumber(account, "max_storage"), 0) << account;
  EXPECT_LT(JsonNumber(account, "max_storage"), 2 * kTQbStreamMaxBytes) << account;
  // Y's stream is there all the same.
  RawConnection y(m_members[0].Url(), m_pki.Ca(), m_seedY);
  EXPECT_NE(StreamInfo(y, TQbDurableStreamName(kRepoY)).find("\"config\""), std::string::npos);
}

// One key holder makes 4096 consumers (each kept an hour without
// interest); a tool holding another key of the repository still gets its
// consumer and every broadcast.
TEST_F(NatsSharedAttack, AKeyHolderMakingManyConsumersDoesNotStopTheOtherKeysTools) {
  const std::string seedX2 = AddRepo(kRepoX, "team2");
  ASSERT_FALSE(seedX2.empty());
  StartMembers(1);
  const std::string streamX = TQbDurableStreamName(kRepoX);
  setenv("TQB_NOTIFIER_NKEY", seedX2.c_str(), 1);
  tqbtest::ToolCredentials().nkey = {seedX2, "TQB_NOTIFIER_NKEY"};
  {
    NatsTool first("first", kRepoX, m_members[0].ServerText());  // the stream is there
    ASSERT_TRUE(first.Ready(15000));
  }
  RawConnection x(m_members[0].Url(), m_pki.Ca(), m_seedX);
  ASSERT_TRUE(x.Connected());
  StreamInfo(x, streamX);
  std::vector<std::pair<std::string, std::string>> creates;
  for (int i = 0; i < 4096; ++i) {
    const std::string consumer = "{\"stream_name\":\"" + streamX +
                                 "\",\"config\":{\"deliver_subject\":\"_INBOX.attack." +
                                 std::to_string(i) +
                                 "\",\"ack_policy\":\"none\",\"inactive_threshold\":3600000000000}}";
    creates.emplace_back("$JS.API.CONSUMER.CREATE." + streamX, consumer);
  }
  x.PublishRequests(creates);
  // And every name of its own key as well.
  std::string pub;
  {
    std::ifstream in(m_state + "/repos/" + kRepoX + "/tools.pub");
    std::getline(in, pub);
  }
  creates.clear();
  for (int slot = 0; slot < kTQbConsumerSlots; ++slot) {
    const std::string name = TQbDurableConsumerName(pub, slot);
    creates.emplace_back("$JS.API.CONSUMER.CREATE." + streamX + "." + name + ".tqb." + kRepoX + ".>",
                         "{\"stream_name\":\"" + streamX + "\",\"config\":{\"name\":\"" + name +
                             "\",\"deliver_subject\":\"_INBOX.attack.n" + std::to_string(slot) +
                             "\",\"ack_policy\":\"none\",\"filter_subject\":\"tqb." + kRepoX +
                             ".>\",\"inactive_threshold\":3600000000000}}");
  }
  x.PublishRequests(creates);
  const std::string info = x.Request("$JS.API.STREAM.INFO." + streamX);
  EXPECT_LE(JsonNumber(info, "consumer_count"), kTQbConsumerSlots) << info;

  NatsTool sender("sender", kRepoX, m_members[0].ServerText());
  NatsTool receiver("receiver", kRepoX, m_members[0].ServerText());
  ASSERT_TRUE(sender.Ready(15000));
  ASSERT_TRUE(receiver.Ready(15000));
  sender.All("still-durable");
  EXPECT_TRUE(receiver.customer.WaitFor(1, 15s));
  EXPECT_EQ(TracesWith("durable mode is not"), 0) << AllTraces();
}

}  // namespace
