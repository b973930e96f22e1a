// The in-process hub: tools of one process reach one another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/client/test_customer.h"
#include "platform/client/tqbclient.h"

namespace {

// Sends texts between tools that live in one process and checks which customers recorded them. A
// Tool pairs a recording customer with a client, and a test builds several of them, sends through
// All or ToTargets and compares the records straight afterwards, so delivery has to be complete
// when the sending call returns. The fixture selects the transport before a tool exists and
// deselects it after the test's tools are gone. The later tests turn to lifetime: clients
// destroyed from inside a delivery, during one on another thread, and under constant traffic.
const char* const kRepoA = "6b29fc40-ca47-1067-b31d-00dd010662da";
const char* const kRepoAUpper = "6B29FC40-CA47-1067-B31D-00DD010662DA";
const char* const kRepoB = "11111111-2222-3333-4444-555555555555";

struct Tool {
  // With repos null SetRepos is not called, which leaves the tool outside every repository. State
  // 0 makes the client active, and the tests use 1 for inactive.
  Tool(const char* name, const char* repos, int state = 0) : client(&customer, 53927) {
    CString uuid("uuid"), app(name), r(repos);
    client.Attach(uuid, app);
    if (repos != nullptr) client.SetRepos(r);
    client.SetState(state);
  }
  void Target(const char* name) {
    CString n(name);
    client.AddTarget(n);
  }
  void All(const char* text, int kind = 0) {
    CString t(text);
    client.NotifyAll(t, kind);
  }
  void ToTargets(const char* text, int kind = 0) {
    CString t(text);
    client.Notify(t, kind);
  }
  // Must stay declared before client: the client is given its address and may deliver to it until
  // the client's destructor, which runs first, has returned.
  TestCustomer customer;
  CTQbClient client;
};

class InprocTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(TQbClientUseTransport("inproc"), 1); }
  void TearDown() override { TQbClientUseTransport(nullptr); }
  using Texts = std::vector<std::string>;
};

TEST_F(InprocTest, NotifyAllReachesEveryToolOfTheRepositoryAndTheSenderOnly) {
  Tool a("alpha", kRepoA), b("beta", kRepoAUpper), c("gamma", kRepoB), unbound("delta", nullptr);
  a.All("log-1", 0);
  b.All("sel-1", 1);
  EXPECT_EQ(a.customer.Texts(), (Texts{"log-1", "sel-1"}));
  EXPECT_EQ(a.customer.Kinds(), (std::vector<int>{0, 1}));
  EXPECT_EQ(b.customer.Texts(), (Texts{"log-1", "sel-1"}));
  EXPECT_TRUE(c.customer.Texts().empty());
  EXPECT_TRUE(unbound.customer.Texts().empty());
}

TEST_F(InprocTest, NotifyReachesTheNamedTargetsOfTheRepository) {
  Tool a("alpha", kRepoA), b("beta", kRepoA), b2("beta", kRepoAUpper), g("gamma", kRepoA),
      elsewhere("beta", kRepoB), empty("", kRepoA), dotted("be.ta", kRepoA);
  a.Target("beta");
  a.Target("beta");  // a set: once
  // The empty name is a target like another and reaches the tool named "".
  a.Target("");
  a.ToTargets("m1");
  EXPECT_EQ(b.customer.Texts(), Texts{"m1"});
  EXPECT_EQ(b2.customer.Texts(), Texts{"m1"});
  EXPECT_EQ(empty.customer.Texts(), Texts{"m1"});
  for (Tool* t : {&a, &g, &elsewhere, &dotted}) EXPECT_TRUE(t->customer.Texts().empty());
  CString n("beta");
  // Removes the name and with it both tools called beta; the empty target stays, so m2 arrives
  // there alone.
  a.client.DelTarget(n);
  a.ToTargets("m2");
  EXPECT_EQ(b.customer.Texts(), Texts{"m1"});
  EXPECT_EQ(empty.customer.Texts(), (Texts{"m1", "m2"}));
}

TEST_F(InprocTest, InactiveToolNeitherSendsNorReceives) {
  Tool a("alpha", kRepoA), b("beta", kRepoA, 1);
  a.All("one");
  b.All("two");
  EXPECT_EQ(a.customer.Texts(), Texts{"one"});
  EXPECT_TRUE(b.customer.Texts().empty());
  b.client.SetState(0);
  b.All("three");
  EXPECT_EQ(a.customer.Texts(), (Texts{"one", "three"}));
}

TEST_F(InprocTest, OnReceiveMayBroadcastAndDestroyItsOwnClient) {
  Tool a("alpha", kRepoA);
  auto b = std::make_unique<Tool>("beta", kRepoA);
  std::atomic<int> calls{0};
  Tool* bp = b.get();
  // The answer is sent while a.All is still on the stack, and a's target set is changed there too,
  // so a lock held across OnReceive would deadlock.
  b->customer.SetHook([&](CString& text) {
    if (text == "ping" && calls++ == 0) {
      CString answer("pong");
      bp->client.Notify(answer, 0);  // no client lock is held here
      a.Target("x");
    }
  });
  b->Target("alpha");
  a.All("ping");
  EXPECT_EQ(a.customer.Texts(), (Texts{"ping", "pong"}));

  // A customer destroying its own client from inside OnReceive.
  std::unique_ptr<CTQbClient> own;
  TestCustomer selfDestroying;
  own = std::make_unique<CTQbClient>(&selfDestroying, 1);
  CString repos(kRepoA), name("self");
  own->SetRepos(repos);
  own->SetState(0);
  // Runs inside the client's own delivery, so its destructor must not wait for that delivery to
  // end.
  selfDestroying.SetHook([&](CString&) { own.reset(); });
  a.All("bye");
  EXPECT_EQ(own, nullptr);
  a.All("after");
  EXPECT_EQ(selfDestroying.Texts(), Texts{"bye"});
}

TEST_F(InprocTest, DestructorWaitsForDeliveryOnAnotherThread) {
  Tool a("alpha", kRepoA);
  auto b = std::make_unique<Tool>("beta", kRepoA);
  std::atomic<bool> entered{false}, finished{false};
  b->customer.SetHook([&](CString&) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  std::thread sender([&] { a.All("slow"); });
  while (!entered) std::this_thread::yield();
  b.reset();  // must not return while OnReceive runs
  EXPECT_TRUE(finished);
  sender.join();
  a.All("later");  // b is gone: nothing touches it
  EXPECT_EQ(a.customer.Texts(), (Texts{"slow", "later"}));
}

TEST_F(InprocTest, ConcurrentBroadcastsAndDestructionsStayConsistent) {
  // Many senders while receivers come and go: run under ThreadSanitizer.
  Tool anchor("anchor", kRepoA);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&, i] {
      Tool s(("s" + std::to_string(i)).c_str(), kRepoA);
      while (!stop) s.All("x");
    });
  for (int round = 0; round < 200; ++round) Tool t("transient", kRepoA);
  // Kept in a variable and checked after the joins, because leaving the test with joinable threads
  // would terminate the process.
  const bool reached = anchor.customer.WaitFor(100);
  stop = true;
  for (auto& t : senders) t.join();
  EXPECT_TRUE(reached);
}

}  // namespace
