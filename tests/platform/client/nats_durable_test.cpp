// Durable mode against a nats-server of the test's own with JetStream:
// nothing sent while a receiver was connected, or its server restarting, is
// lost, and nothing comes twice or out of order. Every client of this test
// binary runs in durable mode (TQB_BROADCAST_DURABLE=1 before the first).
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/nats/nats_durable.h"
#include "platform/client/nats/nats_subjects.h"
#include "platform/client/nats_tool.h"
#include "platform/client/tcp_relay.h"
#include "platform/diag/diagnostics.h"
#include "support/nats_server.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

const char* const kRepo = "6b29fc40-ca47-1067-b31d-00dd010662da";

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
    tqbtest::Relay relay(server.Port());
    NatsTool sender("sender", kRepo, server.ServerText());
    NatsTool receiver("receiver", kRepo, relay.ServerText());
    ASSERT_TRUE(sender.Ready());
    ASSERT_TRUE(receiver.Ready());
    sender.Target("receiver");
    Texts sent;
    for (int i = 0; i < 120; ++i) {
      sent.push_back(sender.SendMixed(i));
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

// A receiver that has had nothing yet from the stream when its connection
// drops gets, once back, what was sent while it was away (its consumer made
// anew after the reconnect must not start "from now on").
TEST_F(NatsDurableTest, AReceiverAwayBeforeItsFirstTextGetsWhatWasSentMeanwhile) {
  tqbtest::NatsServer server;
  server.EnableJetStream();
  ASSERT_TRUE(server.Start()) << server.Error();
  tqbtest::Relay relay(server.Port());
  NatsTool sender("sender", kRepo, server.ServerText());
  ASSERT_TRUE(sender.Ready());
  sender.All("before");
  ASSERT_TRUE(sender.Ready());
  NatsTool receiver("receiver", kRepo, relay.ServerText());
  ASSERT_TRUE(receiver.Ready());
  relay.Cut();
  std::this_thread::sleep_for(300ms);
  Texts sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back("away #" + std::to_string(i));
    sender.All(sent.back());
  }
  ASSERT_TRUE(sender.Ready(20000));
  relay.Restore();
  ASSERT_TRUE(receiver.Ready(20000));
  sender.All("back");
  sent.push_back("back");
  ASSERT_TRUE(receiver.customer.WaitForText("back", 30s)) << receiver.customer.Texts().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(receiver.customer.Texts(), sent);
}

// The server loses the tools' consumers while their connections stay up (an
// operator removing them, a cluster member that held them gone): no more
// heartbeats come, and each tool must make its consumer anew from where it
// was, not go quiet for good.
TEST_F(NatsDurableTest, AToolWhoseConsumerIsGoneMakesItAnewAndMissesNothing) {
  tqbtest::NatsServer server;
  server.EnableJetStream();
  ASSERT_TRUE(server.Start()) << server.Error();
  NatsTool sender("sender", kRepo, server.ServerText());
  NatsTool receiver("receiver", kRepo, server.ServerText());
  ASSERT_TRUE(sender.Ready());
  ASSERT_TRUE(receiver.Ready());
  sender.All("before");
  ASSERT_TRUE(receiver.customer.WaitForText("before"));

  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server.Url().c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  const std::string stream = TQbDurableStreamName(TQbNatsReposToken(kRepo));
  jsConsumerNamesList* names = nullptr;
  ASSERT_EQ(js_ConsumerNames(&names, js, stream.c_str(), nullptr, nullptr), NATS_OK);
  ASSERT_EQ(names->Count, 2);  // one for each tool
  for (int i = 0; i < names->Count; ++i)
    EXPECT_EQ(js_DeleteConsumer(js, stream.c_str(), names->List[i], nullptr, nullptr), NATS_OK);
  jsConsumerNamesList_Destroy(names);

  Texts sent{"before"};
  for (int i = 0; i < 5; ++i) {
    sent.push_back("after #" + std::to_string(i));
    sender.All(sent.back());
  }
  ASSERT_TRUE(sender.Ready());
  ASSERT_TRUE(receiver.customer.WaitForText("after #4", 30s)) << receiver.customer.Texts().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(receiver.customer.Texts(), sent);
  EXPECT_EQ(sender.customer.Texts(), sent);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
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

// A server with JetStream that cannot give the tool its stream for a while
// (here another stream holds its subjects): the tool keeps trying, says so
// once, and is durable once the way is clear, rather than falling back to
// at-most-once delivery for good.
TEST_F(NatsDurableTest, AToolWaitsForItsStreamWhenJetStreamIsThere) {
  tqbtest::NatsServer server;
  server.EnableJetStream();
  ASSERT_TRUE(server.Start()) << server.Error();
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, server.Url().c_str()), NATS_OK);
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, nc, nullptr), NATS_OK);
  const char* subjects[] = {"tqb.>"};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = "blocker";
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_MemoryStorage;
  ASSERT_EQ(js_AddStream(nullptr, js, &cfg, nullptr, nullptr), NATS_OK);

  DiagStartCapture();
  DiagClearRecords();
  tqbtest::Relay relay(server.Port());
  NatsTool sender("sender", kRepo, server.ServerText());
  NatsTool receiver("receiver", kRepo, relay.ServerText());
  auto count = [](const char* what) {
    int n = 0;
    for (const auto& r : DiagRecords())
      if (r.text.find(what) != std::string::npos) ++n;
    return n;
  };
  // Past the few seconds a tool gives a server to show JetStream: each tool
  // says that it waits (a slow machine may take longer to get there).
  for (int i = 0; i < 300 && count("durable mode is not ready yet") < 2; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_GE(count("durable mode is not ready yet"), 2);
  EXPECT_EQ(js_DeleteStream(js, "blocker", nullptr, nullptr), NATS_OK);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  ASSERT_TRUE(sender.Ready(20000));
  ASSERT_TRUE(receiver.Ready(20000));
  EXPECT_EQ(count("durable mode is not available"), 0);
  DiagStopCapture();

  // Durable: what is sent while the receiver is away comes once it is back.
  sender.Target("receiver");
  relay.Cut();
  std::this_thread::sleep_for(300ms);
  sender.All("away");
  sender.ToTargets("away by name", 1);
  ASSERT_TRUE(sender.Ready(20000));
  relay.Restore();
  ASSERT_TRUE(receiver.customer.WaitFor(2, 30s)) << receiver.customer.Texts().size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(receiver.customer.Texts(), (Texts{"away", "away by name"}));
}

// A server without JetStream: durable tools still reach one another, at
// most once, and say so in a trace.
TEST_F(NatsDurableTest, WithoutJetStreamToolsFallBackToPlainDelivery) {
  tqbtest::NatsServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  DiagStartCapture();
  DiagClearRecords();
  NatsTool a("a", kRepo, server.ServerText());
  NatsTool b("b", kRepo, server.ServerText());
  ASSERT_TRUE(a.Ready(15000));
  ASSERT_TRUE(b.Ready(15000));
  a.All("plain");
  ASSERT_TRUE(b.customer.WaitForText("plain"));
  DiagStopCapture();
  // The trace names the cause, not a bare status.
  int said = 0;
  for (const auto& r : DiagRecords())
    if (r.text.find("durable mode is not available (the notifier does not run JetStream") !=
        std::string::npos)
      ++said;
  EXPECT_EQ(said, 2);
}

}  // namespace

namespace {

// A stream made before the tools (by anyone who could reach the server)
// with a configuration that is not the repository's: tools check it, say
// once why they do not use it, and deliver at most once rather than feed
// it; each shaping that would send texts elsewhere, bring texts in, or
// drop them is one case.
TEST_F(NatsDurableTest, AToolRefusesAStreamSomeoneElseShaped) {
  const std::string subject = std::string("tqb.") + kRepo + ".>";
  const std::string name = TQbDurableStreamName(kRepo);
  struct Case {
    const char* what;
    std::string extra;  // JSON members added to the fixed configuration
    std::string says;
  };
  const Case cases[] = {
      {"republish", ",\"republish\":{\"src\":\">\",\"dest\":\"elsewhere.>\"}", "re-publishes"},
      {"rollup", ",\"allow_rollup_hdrs\":true", "roll-ups"},
      {"work queue", ",\"retention\":\"workqueue\"", "removes texts"},
      {"short age", ",\"max_age\":1000000000", "other limits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tqbtest::NatsServer server;
    server.EnableJetStream();
    ASSERT_TRUE(server.Start()) << server.Error();
    {
      natsConnection* nc = nullptr;
      ASSERT_EQ(natsConnection_ConnectTo(&nc, ("nats://127.0.0.1:" + std::to_string(server.Port())).c_str()),
                NATS_OK);
      std::string config = "{\"name\":\"" + name + "\",\"subjects\":[\"" + subject +
                           "\"],\"storage\":\"file\",\"max_bytes\":1048576,\"max_age\":900000000000" +
                           c.extra + "}";
      // The later member wins in the server's JSON: a case's max_age or
      // retention replaces the fixed one.
      natsMsg* reply = nullptr;
      ASSERT_EQ(natsConnection_RequestString(&reply, nc, ("$JS.API.STREAM.CREATE." + name).c_str(),
                                             config.c_str(), 5000),
                NATS_OK);
      const std::string answer(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
      natsMsg_Destroy(reply);
      natsConnection_Destroy(nc);
      ASSERT_EQ(answer.find("\"error\""), std::string::npos) << answer;
    }
    DiagStartCapture();
    DiagClearRecords();
    NatsTool sender("sender", kRepo, server.ServerText());
    NatsTool receiver("receiver", kRepo, server.ServerText());
    ASSERT_TRUE(sender.Ready(15000));
    ASSERT_TRUE(receiver.Ready(15000));
    sender.All("at-most-once");
    EXPECT_TRUE(receiver.customer.WaitFor(1, 10s));
    int refusals = 0;
    std::string all;
    for (const auto& r : DiagRecords()) {
      all += r.text;
      if (r.text.find("not this repository's stream: " + name) != std::string::npos) {
        ++refusals;
        EXPECT_NE(r.text.find(c.says), std::string::npos) << r.text;
      }
    }
    DiagStopCapture();
    EXPECT_EQ(refusals, 2) << all;  // one a tool
  }
}

}  // namespace
