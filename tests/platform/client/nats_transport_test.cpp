// The NATS transport against a nats-server of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "platform/client/nats_tool.h"
#include "platform/client/test_customer.h"
#include "platform/client/tqbclient.h"
#include "platform/diag/diagnostics.h"
#include "support/nats_server.h"

namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

const char* const kRepoA = "6b29fc40-ca47-1067-b31d-00dd010662da";
const char* const kRepoB = "11111111-2222-3333-4444-555555555555";

using Tool = NatsTool;

std::unique_ptr<CTQbClient> MakeClient(CTQbClientCustomer* customer, const std::string& name, const char* repos,
                                       const std::string& server) {
  return MakeNatsClient(customer, name, repos, server);
}

class NatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TQbClientUseTransport("nats"), 1);
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
  }
  void TearDown() override { TQbClientUseTransport(nullptr); }

  std::unique_ptr<Tool> MakeTool(const std::string& name, const char* repos) {
    auto tool = std::make_unique<Tool>(name, repos, m_server.ServerText());
    EXPECT_TRUE(tool->Ready()) << name;
    return tool;
  }

  // What has not arrived after a broadcast that others already received
  // will not arrive: a short grace period for the negative checks.
  static void Settle() { std::this_thread::sleep_for(200ms); }

  tqbtest::NatsServer m_server;
};

TEST_F(NatsTest, ToAllReachesTheRepositoryAndEchoesToTheSender) {
  auto a = MakeTool("alpha", kRepoA);
  auto b = MakeTool("beta", "6B29FC40-CA47-1067-B31D-00DD010662DA");
  auto c = MakeTool("gamma", kRepoB);
  const std::string binary("log\0\xff\x01", 6);
  a->All(binary, 0);
  a->All("sel", 1);
  a->Target("alpha");  // its own name: one copy, as for a broadcast
  a->ToTargets("self");
  ASSERT_TRUE(a->customer.WaitFor(3));
  ASSERT_TRUE(b->customer.WaitFor(2));
  Settle();
  EXPECT_EQ(a->customer.Texts(), (Texts{binary, "sel", "self"}));
  EXPECT_EQ(b->customer.Texts(), (Texts{binary, "sel"}));
  EXPECT_EQ(b->customer.Kinds(), (std::vector<int>{0, 1}));
  EXPECT_TRUE(c->customer.Texts().empty());
}

TEST_F(NatsTest, HostileNamesReachOnlyThemselves) {
  const std::string names[] = {"beta", "be.ta", "beta ", "*", ">", "", "\xc3\xa9t\xc3\xa9", "beta.*", "be"};
  std::vector<std::unique_ptr<Tool>> tools;
  for (const auto& n : names) tools.push_back(MakeTool(n, kRepoA));
  auto other = MakeTool("beta", kRepoB);  // same name, another repository
  auto sender = MakeTool("sender", kRepoA);
  for (std::size_t i = 0; i < std::size(names); ++i) {
    CString n{std::string_view(names[i])};
    sender->client->AddTarget(n);
    sender->ToTargets("to #" + std::to_string(i));
    sender->client->DelTarget(n);
  }
  for (std::size_t i = 0; i < std::size(names); ++i) ASSERT_TRUE(tools[i]->customer.WaitFor(1)) << i;
  Settle();
  for (std::size_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(tools[i]->customer.Texts(), Texts{"to #" + std::to_string(i)}) << "name #" << i;
  EXPECT_TRUE(other->customer.Texts().empty());
  EXPECT_TRUE(sender->customer.Texts().empty());
}

TEST_F(NatsTest, InactiveToolNeitherSendsNorReceives) {
  auto a = MakeTool("alpha", kRepoA);
  auto b = MakeTool("beta", kRepoA);
  b->client->SetState(1);
  b->All("from inactive");
  a->All("to inactive");
  ASSERT_TRUE(a->customer.WaitFor(1));
  Settle();
  EXPECT_EQ(a->customer.Texts(), Texts{"to inactive"});
  EXPECT_TRUE(b->customer.Texts().empty());
  b->client->SetState(0);
  a->All("again");
  ASSERT_TRUE(b->customer.WaitFor(1));
  EXPECT_EQ(b->customer.Texts(), Texts{"again"});
}

TEST_F(NatsTest, ToolStartedBeforeItsServer) {
  const std::string serverText = m_server.ServerText();
  m_server.Stop();
  auto a = std::make_unique<Tool>("alpha", kRepoA, serverText);
  auto b = std::make_unique<Tool>("beta", kRepoA, serverText);
  EXPECT_EQ(TQbClientFlush(*a->client, 300), 0);  // nothing to reach yet
  a->All("sent while the server was down");
  ASSERT_TRUE(m_server.Restart()) << m_server.Error();
  ASSERT_TRUE(a->Ready());
  ASSERT_TRUE(b->Ready());
  a->All("sent after it came up");
  // b may have subscribed after the first one went through: only the
  // second is certain for b; a, the sender, sees both.
  ASSERT_TRUE(b->customer.WaitForText("sent after it came up"));
  ASSERT_TRUE(a->customer.WaitFor(2));
  EXPECT_EQ(a->customer.Texts(), (Texts{"sent while the server was down", "sent after it came up"}));
}

// A server that answers only after the connect timeout (here: stopped for a
// while, its port still taking connections, as a loaded machine may leave
// it) delays a tool's first connect; it does not refuse the tool.
TEST_F(NatsTest, AServerThatAnswersLateIsReachedWhenItAnswers) {
  ASSERT_TRUE(tqbtest::Freeze(m_server.Pid()));
  auto a = std::make_unique<Tool>("alpha", kRepoA, m_server.ServerText());
  std::this_thread::sleep_for(3s);  // past the tool's connect timeout (2 s)
  ::kill(m_server.Pid(), SIGCONT);
  ASSERT_TRUE(a->Ready());
  auto b = MakeTool("beta", kRepoA);
  a->All("late");
  EXPECT_TRUE(b->customer.WaitForText("late"));
}

TEST_F(NatsTest, BroadcastsArriveAfterTheServerIsKilledAndRestarted) {
  auto a = MakeTool("alpha", kRepoA);
  auto b = MakeTool("beta", kRepoA);
  a->All("before");
  ASSERT_TRUE(b->customer.WaitFor(1));
  m_server.Kill();
  ASSERT_TRUE(m_server.Restart()) << m_server.Error();
  ASSERT_TRUE(a->Ready());
  ASSERT_TRUE(b->Ready());
  a->All("after");
  ASSERT_TRUE(b->customer.WaitFor(2));
  EXPECT_EQ(b->customer.Texts(), (Texts{"before", "after"}));
}

TEST(NatsLarge, NineThousandNineHundredNinetyNineRecordsThroughAOneMegabyteServer) {
  ASSERT_EQ(TQbClientUseTransport("nats"), 1);
  tqbtest::NatsServer server(1 << 20);
  ASSERT_TRUE(server.Start()) << server.Error();
  Tool a("alpha", kRepoA, server.ServerText());
  Tool b("beta", kRepoA, server.ServerText());
  ASSERT_TRUE(a.Ready());
  ASSERT_TRUE(b.Ready());
  std::string text(206 + 470 * 9999, '\0');
  std::mt19937 gen(42);
  for (char& ch : text) ch = static_cast<char>(gen());
  a.All(text, 0);
  b.Target("alpha");
  b.ToTargets(text.substr(0, 1 << 20), 1);  // exactly the maximum: plain or parts, it arrives whole
  ASSERT_TRUE(b.customer.WaitFor(1, 20s));
  ASSERT_TRUE(a.customer.WaitFor(2, 20s));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(b.customer.Texts().size(), 1u);
  EXPECT_TRUE(b.customer.Texts()[0] == text);
  auto at = a.customer.Texts();
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(std::count(at.begin(), at.end(), text), 1);
  EXPECT_EQ(std::count(at.begin(), at.end(), text.substr(0, 1 << 20)), 1);

  // Given up by the caller, the text goes out as it is, not copied: the
  // others and the sender's own customer still get every byte.
  {
    CString given{std::string_view(text)};
    TQbClientGivenText give(given);
    a.client->NotifyAll(given, 0);
  }
  ASSERT_TRUE(b.customer.WaitFor(2, 20s));
  ASSERT_TRUE(a.customer.WaitFor(3, 20s));
  EXPECT_TRUE(b.customer.Texts()[1] == text);
  EXPECT_TRUE(a.customer.Texts()[2] == text);
  TQbClientUseTransport(nullptr);
}

TEST_F(NatsTest, DestructorWaitsForADeliveryInProgress) {
  auto a = MakeTool("alpha", kRepoA);
  auto b = MakeTool("beta", kRepoA);
  std::atomic<bool> entered{false}, finished{false};
  std::atomic<int> afterDestruction{0};
  std::atomic<bool> destroyed{false};
  b->customer.SetHook([&](CString&) {
    if (destroyed) ++afterDestruction;
    entered = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  a->All("slow");
  a->All("queued behind it");
  while (!entered) std::this_thread::yield();
  b->client.reset();  // must not return while OnReceive runs
  destroyed = true;
  EXPECT_TRUE(finished);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(afterDestruction.load(), 0);
}

TEST_F(NatsTest, OnReceiveMayAnswerAndDestroyItsOwnClient) {
  auto a = MakeTool("alpha", kRepoA);
  auto b = MakeTool("beta", kRepoA);
  TestCustomer selfDestroying;
  auto own = MakeClient(&selfDestroying, "self", kRepoA, m_server.ServerText());
  ASSERT_EQ(TQbClientFlush(*own, 10000), 1);
  b->Target("alpha");
  Tool* bp = b.get();
  b->customer.SetHook([&](CString& text) {
    if (text == "ping") bp->ToTargets("pong");  // from the delivery thread, no lock held
  });
  // own is touched only by the delivery thread from here on.
  std::atomic<bool> destroyedInside{false};
  selfDestroying.SetHook([&](CString&) {
    own.reset();
    destroyedInside = true;
  });
  a->All("ping");
  ASSERT_TRUE(a->customer.WaitFor(2));
  // The echo and the answer come through different subscriptions: their
  // order is not fixed.
  auto got = a->customer.Texts();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Texts{"ping", "pong"}));
  for (int i = 0; i < 1000 && !destroyedInside; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(destroyedInside);
  a->All("after");
  ASSERT_TRUE(b->customer.WaitForText("after"));
  Settle();
  EXPECT_EQ(selfDestroying.Texts(), Texts{"ping"});
}

}  // namespace

namespace {

// Connections the kernel has completed to a port of this machine, whether or
// not the process behind the port has taken them (a stopped server's
// backlog).
int EstablishedTo(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the header
  int count = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port && state == "01")
      ++count;
  }
  return count;
}

int TracesWith(const std::string& what) {
  int n = 0;
  for (const DiagRecord& r : DiagRecords())
    if (r.text.find(what) != std::string::npos) ++n;
  return n;
}

}  // namespace

// A tool started while its notifier hangs (it takes the connection and never
// answers), which is then killed and started again: the broken-off handshake
// is no refusal of the credentials; the tool connects to the new server.
TEST_F(NatsTest, AToolThatMetAHungServerConnectsOnceItIsRestarted) {
  DiagStartCapture();
  DiagClearRecords();
  ASSERT_TRUE(tqbtest::Freeze(m_server.Pid()));
  auto a = std::make_unique<Tool>("alpha", kRepoA, m_server.ServerText());
  // The tool's handshake has begun: its connection waits in the stopped
  // server's backlog.
  for (int i = 0; i < 1000 && EstablishedTo(m_server.Port()) == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(EstablishedTo(m_server.Port()), 0);
  m_server.Kill();
  ASSERT_TRUE(m_server.Restart()) << m_server.Error();
  EXPECT_TRUE(a->Ready());
  auto b = MakeTool("beta", kRepoA);
  a->All("heard again");
  EXPECT_TRUE(b->customer.WaitForText("heard again"));
  EXPECT_EQ(TracesWith("did not accept this tool"), 0);
  EXPECT_EQ(TracesWith("refused the credentials"), 0);
  // What happened is named.
  EXPECT_EQ(TracesWith("cannot be used yet (it broke off the connection"), 1);
  DiagStopCapture();
}
