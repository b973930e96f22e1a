// Three members of a shared notifier's cluster on loopback ports: tools on
// different members reach one another, repositories stay apart across the
// routes, and a tool whose member is killed fails over to another one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "broadcast/notifier_settings.h"
#include "platform/client/presence_wait.h"
#include "platform/client/shared_notifier.h"
#include "platform/client/test_customer.h"
#include "platform/client/tqbclient.h"
#include "platform/win/registry.h"
#include "settings/settings.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tqbtest::kRepoX;
using tqbtest::kRepoY;
using tqbtest::RawConnection;

struct Tool {
  Tool(const std::string& name, const char* repos, const std::string& server) {
    client = std::make_unique<CTQbClient>(&customer, 53927);
    CString uuid("uuid"), app{std::string_view(name)}, r(repos), s{std::string_view(server)};
    client->Attach(uuid, app);
    client->SetRepos(r);
    // What a service would hand over: the environment and the settings.
    TQbClientSetCredentials(*client, TQbSvcReadNotifierCredentials());
    client->SelectServer(s);
    client->SetState(0);
  }
  bool Ready() { return TQbClientFlush(*client, 10000) == 1; }
  void All(const std::string& text) {
    CString t{std::string_view(text)};
    client->NotifyAll(t, 0);
  }
  TestCustomer customer;
  std::unique_ptr<CTQbClient> client;
};

class NatsCluster : public tqbtest::SharedNotifierTest {
 protected:
  void SetUp() override {
    SharedNotifierTest::SetUp();
    ASSERT_EQ(TQbClientUseTransport("nats"), 1);
    setenv("TQB_NOTIFIER_CA", m_pki.Ca().c_str(), 1);
    setenv("TQB_NOTIFIER_NKEY", m_seedX.c_str(), 1);
    StartMembers(3);
  }
  void TearDown() override {
    TQbClientUseTransport(nullptr);
    SharedNotifierTest::TearDown();
  }

  // Interest travels between members over the routes a moment after a
  // subscription: sends probes from one tool until every other has one.
  static bool Meshed(Tool& from, const std::vector<Tool*>& to) {
    for (int i = 0; i < 200; ++i) {
      const std::string probe = "probe-" + std::to_string(i);
      from.All(probe);
      std::this_thread::sleep_for(50ms);
      if (std::all_of(to.begin(), to.end(),
                      [&](Tool* t) { return t->customer.WaitForText(probe, 0ms); }))
        return true;
    }
    return false;
  }
};

TEST_F(NatsCluster, BroadcastsReachToolsOnEveryMemberAndRepositoriesStayApart) {
  Tool t0("t0", kRepoX, m_members[0].ServerText()), t1("t1", kRepoX, m_members[1].ServerText()),
      t2("t2", kRepoX, m_members[2].ServerText());
  for (Tool* t : {&t0, &t1, &t2}) ASSERT_TRUE(t->Ready());
  ASSERT_TRUE(Meshed(t0, {&t1, &t2}));
  t1.All("from-1");
  t2.All("from-2");
  for (Tool* t : {&t0, &t2}) EXPECT_TRUE(t->customer.WaitForText("from-1"));
  for (Tool* t : {&t0, &t1}) EXPECT_TRUE(t->customer.WaitForText("from-2"));

  // Y on member 2 hears nothing of X's tools on members 0 and 1, and can
  // neither listen to X nor speak into it there.
  RawConnection y(m_members[2].Url(), m_pki.Ca(), m_seedY);
  ASSERT_TRUE(y.Connected());
  y.Subscribe(std::string("tqb.") + kRepoY + ".>");
  y.Subscribe(std::string("tqb.") + kRepoX + ".>");
  EXPECT_EQ(y.Refusals(1), 1);
  y.Publish(std::string("tqb.") + kRepoX + ".all.log", "y-into-x");
  EXPECT_EQ(y.Refusals(2), 2);
  RawConnection y0(m_members[0].Url(), m_pki.Ca(), m_seedY);
  ASSERT_TRUE(y0.Connected());
  y0.Publish(std::string("tqb.") + kRepoY + ".all.log", "y-own");
  ASSERT_TRUE(y.WaitFor("y-own"));  // Y's own traffic crosses the routes
  t0.All("x-secret");
  ASSERT_TRUE(t2.customer.WaitForText("x-secret"));
  std::this_thread::sleep_for(200ms);
  for (const auto& r : y.Received()) EXPECT_EQ(r, "y-own");
  for (Tool* t : {&t0, &t1, &t2})
    for (const auto& text : t->customer.Texts()) EXPECT_NE(text, "y-into-x");
}

// The repository names a member that is down when the tool starts: the
// further servers of the setting NotifierServers get it in.
TEST_F(NatsCluster, AToolStartsThroughASeedServerWhenItsNamedMemberIsDown) {
  std::filesystem::create_directories(m_dir + "/bin");
  std::ofstream(m_dir + "/bin/vorkel.key") << "SOFTWARE\\VORKEL\\TOOLS\n";
  setenv("TQB_USER_HIVE", (m_dir + "/user.reg").c_str(), 1);
  setenv("TQB_MACHINE_HIVE", (m_dir + "/machine.reg").c_str(), 1);
  SettingsSetKeyFileDirForTesting((m_dir + "/bin").c_str());
  SettingsResetForTesting();
  const std::string seeds = "127.0.0.1:" + std::to_string(m_members[1].port);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VORKEL\\TOOLS\\MAVLET61", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, "NotifierServers", 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(seeds.c_str()),
                           static_cast<DWORD>(seeds.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);

  m_members[0].process->Stop();
  Tool late("late", kRepoX, m_members[0].ServerText()),
      other("other", kRepoX, m_members[2].ServerText());
  EXPECT_TRUE(late.Ready());
  ASSERT_TRUE(other.Ready());
  EXPECT_TRUE(Meshed(other, {&late}));
  late.All("from-late");
  EXPECT_TRUE(other.customer.WaitForText("from-late"));

  SettingsResetForTesting();
  SettingsSetKeyFileDirForTesting(nullptr);
  unsetenv("TQB_USER_HIVE");
  unsetenv("TQB_MACHINE_HIVE");
}

// The receiver's member is killed outright (SIGKILL of its tqb notifier,
// whose server dies with it) while a tool on another member broadcasts
// every 20 ms. Three rounds, each with a fresh receiver and the member
// started again afterwards; the time from the kill to the first broadcast
// received again is printed.
TEST_F(NatsCluster, AToolWhoseMemberIsKilledFailsOverAndMissesNothingAfterwards) {
  Tool sender("sender", kRepoX, m_members[2].ServerText());
  ASSERT_TRUE(sender.Ready());
  std::vector<double> failoverMs;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto receiver = std::make_unique<Tool>("receiver", kRepoX, m_members[1].ServerText());
    ASSERT_TRUE(receiver->Ready());
    ASSERT_TRUE(Meshed(sender, {receiver.get()}));

    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread pacer([&] {
      for (int seq = 0; seq < 1000 && !stop; ++seq) {
        sender.All("seq-" + std::to_string(round) + "-" + std::to_string(seq));
        sent = seq + 1;
        std::this_thread::sleep_for(20ms);
      }
    });
    std::this_thread::sleep_for(300ms);
    const auto killedAt = Clock::now();
    m_members[1].process->Signal(SIGKILL);
    ASSERT_EQ(m_members[1].process->Wait(), 128 + SIGKILL);
    // Its server went with it: the port is free (else the receiver never
    // lost its connection and there was nothing to fail over from).
    const auto portDeadline = Clock::now() + 2s;
    while (tqbnotifier::LoopbackPortAccepts(m_members[1].port) && Clock::now() < portDeadline)
      std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(tqbnotifier::LoopbackPortAccepts(m_members[1].port));
    // The server dies a moment after its notifier: what it took until then
    // may still reach the receiver over the old connection. Only broadcasts
    // sent once it is gone show the failover.
    const int sentAtDeath = sent.load();

    // The first broadcast sent after the member's death that arrives.
    const std::string prefix = "seq-" + std::to_string(round) + "-";
    int firstAfter = -1;
    Clock::time_point arrivedAt;
    // Waited for, not timed: how long the failover takes is the printed
    // figure, and a loaded machine stretches it.
    while (firstAfter < 0 && Clock::now() - killedAt < 30s) {
      for (const auto& t : receiver->customer.Texts()) {
        if (t.rfind(prefix, 0) != 0) continue;
        const int seq = std::stoi(t.substr(prefix.size()));
        if (seq >= sentAtDeath + 1 && (firstAfter < 0 || seq < firstAfter)) firstAfter = seq;
      }
      if (firstAfter < 0) std::this_thread::sleep_for(2ms);
      arrivedAt = Clock::now();
    }
    std::this_thread::sleep_for(1000ms);
    stop = true;
    pacer.join();
    ASSERT_GE(firstAfter, 0) << "nothing arrived within 30 s of the kill";
    const double ms = std::chrono::duration<double, std::milli>(arrivedAt - killedAt).count();
    failoverMs.push_back(ms);

    // From the first broadcast received again on, every later one arrives.
    ASSERT_TRUE(sender.Ready());
    const int last = sent.load() - 1;
    ASSERT_TRUE(receiver->customer.WaitForText(prefix + std::to_string(last)));
    std::set<int> got;
    for (const auto& t : receiver->customer.Texts())
      if (t.rfind(prefix, 0) == 0) got.insert(std::stoi(t.substr(prefix.size())));
    for (int seq = firstAfter; seq <= last; ++seq)
      EXPECT_TRUE(got.count(seq)) << "lost seq " << seq;

    receiver.reset();
    ASSERT_TRUE(StartMember(1)) << m_members[1].process->Log();
  }
  std::vector<double> sorted = failoverMs;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "failover (kill -> first broadcast received again): %.0f / %.0f / %.0f ms, median %.0f ms\n",
      failoverMs[0], failoverMs[1], failoverMs[2], sorted[1]);
}

// Presence crosses the routes as broadcasts do: a tool on another member
// is listed, and one that leaves goes from the lists of every member.
TEST_F(NatsCluster, ToolsOnOtherMembersAreListedAndGoFromEveryMember) {
  Tool t0("t0", kRepoX, m_members[0].ServerText()), t2("t2", kRepoX, m_members[2].ServerText());
  ASSERT_TRUE(t0.Ready());
  ASSERT_TRUE(t2.Ready());
  {
    Tool t1("t1", kRepoX, m_members[1].ServerText());
    ASSERT_TRUE(t1.Ready());
    const std::vector<std::string> all0{"t0*", "t1", "t2"}, all1{"t1*", "t0", "t2"}, all2{"t2*", "t0", "t1"};
    EXPECT_EQ(tqbtest::WaitListed(*t0.client, all0), all0);
    EXPECT_EQ(tqbtest::WaitListed(*t1.client, all1), all1);
    EXPECT_EQ(tqbtest::WaitListed(*t2.client, all2), all2);
  }
  const std::vector<std::string> left0{"t0*", "t2"}, left2{"t2*", "t0"};
  EXPECT_EQ(tqbtest::WaitListed(*t0.client, left0), left0);
  EXPECT_EQ(tqbtest::WaitListed(*t2.client, left2), left2);
}

}  // namespace
