// Broadcasts made inside receive handlers: a handler that answers every
// message with another one must run once per message, in order, and never
// deeper on the stack (it used to recurse until the stack ran out, a few
// thousand messages in).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "broadcast/message_format.h"
#include "broadcast/svc_context.h"
#include "broadcast/svc_fixture.h"

using namespace svctest;

namespace {

// More answers than the stack held when each one nested.
constexpr int kAnswers = 10000;

long FirstElementId(const std::string& message) {
  CTQbElementDefn e;
  ParseRecord(message.data() + kMessageHeaderLength, e);
  return static_cast<long>(*e.GetElementId());
}

void AddEntry(CTQbSvcCtxt& ctxt, long id) {
  CTQbElementDefn e(CSqlNumber(id), nullptr, nullptr, CSqlNumber(9), "", nullptr, nullptr,
                    static_cast<TQbOpType>(1));
  ctxt.AddListEntry(ctxt.m_log, e);
}

// How deep a window's handler is running, and the deepest it went.
struct Depth {
  int now = 0;
  int most = 0;
  void Enter() { most = std::max(most, ++now); }
  void Leave() { --now; }
};

class SendQueueTest : public ::testing::Test {
 protected:
  SettingsSandbox settings;
};

TEST_F(SendQueueTest, AHandlerAnsweringItsOwnBroadcastsRunsOncePerMessageInOrder) {
  TransportScope transport{"record"};
  RecordingWindow window;
  CTQbSvcCtxt ctxt("tool", window.hwnd(), kUuidA);
  ctxt.m_reposUuidText = kReposR;
  Depth depth;
  // Each message answers itself with the next, to every tool or, every
  // third one, to the targets (which the own window does not get).
  window.SetHandler([&](WPARAM, LPARAM l) {
    depth.Enter();
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
    const long id = FirstElementId(std::string(static_cast<const char*>(cds->lpData), cds->cbData));
    if (id < kAnswers) {
      AddEntry(ctxt, id + 1);
      if ((id + 1) % 3 == 0) {
        ctxt.BroadcastList(ctxt.m_log, 0, nullptr, 0, 0);
        AddEntry(ctxt, id + 2);
      }
      ctxt.BroadcastList(ctxt.m_log, 0, nullptr, 0, 1);
    }
    depth.Leave();
  });
  AddEntry(ctxt, 1);
  ctxt.BroadcastList(ctxt.m_log, 0, nullptr, 0, 1);

  EXPECT_EQ(depth.most, 1) << "a broadcast inside the handler delivered inside it";
  std::vector<long> seen, sent, expectedSeen, expectedSent;
  for (const Delivery& d : window.Deliveries()) seen.push_back(FirstElementId(d.text));
  for (const auto& c : TQbRecordCalls())
    if (c.call == "notify" || c.call == "notifyAll") sent.push_back(FirstElementId(c.text));
  for (long id = 1; id <= kAnswers; ++id) {
    if (id % 3 != 0) expectedSeen.push_back(id);
    expectedSent.push_back(id);
  }
  EXPECT_EQ(seen, expectedSeen) << "the own window: each broadcast to all, once, in order";
  EXPECT_EQ(sent, expectedSent) << "the client: every message once, in the order broadcast";
  // The own window had each broadcast to all before the client.
  std::vector<std::string> order;
  for (const auto& c : TQbRecordCalls())
    if (c.call == "notifyAll") order.push_back(c.text);
  ASSERT_EQ(order.size(), expectedSeen.size());
  EXPECT_EQ(order.back(), window.Deliveries().back().text);
  EXPECT_EQ(std::string(ctxt.m_lastOwnBroadcast), order.back());
}

// Two tools of one thread answering one another through the in-process hub:
// the recursion ran through both services.
TEST_F(SendQueueTest, TwoToolsOfOneThreadAnsweringEachOtherStayFlat) {
  TransportScope transport{"inproc"};
  RecordingWindow windowA, windowB;
  CTQbSvcCtxt a("Alpha", windowA.hwnd(), kUuidA);
  CTQbSvcCtxt b("Beta", windowB.hwnd(), kUuidB);
  Depth depth;
  std::vector<long> seenA, seenB;
  for (CTQbSvcCtxt* c : {&a, &b}) {
    c->m_reposUuidText = kReposR;
    c->m_client->SetRepos(c->m_reposUuidText);
    c->m_client->SetState(0);
  }
  // Alpha answers even numbers, Beta odd ones; each records what it gets.
  auto handler = [&](CTQbSvcCtxt& self, std::vector<long>& seen, long parity) {
    return [&, parity](WPARAM, LPARAM l) {
      depth.Enter();
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
      const long id =
          FirstElementId(std::string(static_cast<const char*>(cds->lpData), cds->cbData));
      seen.push_back(id);
      if (id % 2 == parity && id < kAnswers) {
        AddEntry(self, id + 1);
        self.BroadcastList(self.m_log, 0, nullptr, 0, 1);
      }
      depth.Leave();
    };
  };
  windowA.SetHandler(handler(a, seenA, 0));
  windowB.SetHandler(handler(b, seenB, 1));
  AddEntry(a, 1);
  a.BroadcastList(a.m_log, 0, nullptr, 0, 1);

  EXPECT_EQ(depth.most, 1);
  std::vector<long> all;
  for (long id = 1; id <= kAnswers; ++id) all.push_back(id);
  EXPECT_EQ(seenA, all) << "each message once, in order, its own ones included";
  EXPECT_EQ(seenB, all);
}

TEST_F(SendQueueTest, AServiceDeletedByAHandlerTakesItsQueuedBroadcastsWithIt) {
  TransportScope transport{"record"};
  RecordingWindow windowA, windowB;
  CTQbSvcCtxt a("Alpha", windowA.hwnd(), kUuidA);
  auto b = std::make_unique<CTQbSvcCtxt>("Beta", windowB.hwnd(), kUuidB);
  a.m_reposUuidText = b->m_reposUuidText = kReposR;
  // Alpha's handler makes Beta broadcast (queued), then Alpha broadcasts
  // again and that handler deletes Beta: only Alpha's messages go out.
  int calls = 0;
  windowA.SetHandler([&](WPARAM, LPARAM) {
    if (++calls == 1) {
      AddEntry(*b, 50);
      b->BroadcastList(b->m_log, 0, nullptr, 0, 1);
      AddEntry(a, 2);
      a.BroadcastList(a.m_log, 0, nullptr, 0, 1);
      b.reset();
    }
  });
  AddEntry(a, 1);
  a.BroadcastList(a.m_log, 0, nullptr, 0, 1);
  std::vector<long> sent;
  for (const auto& c : CallsNamed("notifyAll")) sent.push_back(FirstElementId(c.text));
  EXPECT_EQ(sent, (std::vector<long>{1, 2}));
  EXPECT_TRUE(windowB.Deliveries().empty());
  EXPECT_EQ(windowA.Deliveries().size(), 2u);
}

}  // namespace
