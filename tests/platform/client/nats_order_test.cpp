// The receiver's order gate: a sender's texts are delivered in the order
// sent across the two subscriptions' threads, and a missing one holds the
// later ones back only for a while.
#include "platform/client/nats/nats_order.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;

TQbSeqStamp Parse(const std::string& text) {
  TQbSeqStamp stamp;
  EXPECT_TRUE(TQbParseSeqStamp(text, &stamp)) << text;
  return stamp;
}

class OrderGateTest : public testing::Test {
 protected:
  void SetUp() override { gate.SetHoldsForTesting(200ms, 200ms); }
  TQbOrderGate gate;
  const std::string me = "nme";
  TQbSequencer sequencer{"s1"};
};

TEST_F(OrderGateTest, ATextToAllWaitsForTheTextToItsNameSentBefore) {
  const TQbSeqStamp toMe = Parse(sequencer.NextToName(me));
  const TQbSeqStamp toAll = Parse(sequencer.NextToAll());
  std::atomic<bool> passed{false};
  std::thread later([&] {
    EXPECT_TRUE(gate.WaitTurn(toAll, me));
    passed = true;
    gate.Done(toAll, me);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(passed) << "went before the text to the name";
  ASSERT_TRUE(gate.WaitTurn(toMe, me));
  gate.Done(toMe, me);
  later.join();
  EXPECT_TRUE(passed);
}

TEST_F(OrderGateTest, AMissingTextHoldsTheNextOneOnlyForTheHold) {
  sequencer.NextToName(me);  // never arrives
  const TQbSeqStamp toAll = Parse(sequencer.NextToAll());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.WaitTurn(toAll, me));
  gate.Done(toAll, me);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// An earlier text whose window takes longer than the hold (a window that
// does not answer for a while) still goes first: the hold runs from the
// sender's last movement, and a delivery in progress is one.
TEST_F(OrderGateTest, ASlowDeliveryOfAnEarlierTextIsWaitedForPastTheHold) {
  const TQbSeqStamp first = Parse(sequencer.NextToName(me));
  const TQbSeqStamp second = Parse(sequencer.NextToName(me));
  const TQbSeqStamp toAll = Parse(sequencer.NextToAll());
  ASSERT_TRUE(gate.WaitTurn(first, me));  // its window now takes its time
  std::atomic<bool> passed{false};
  std::thread later([&] {
    EXPECT_TRUE(gate.WaitTurn(toAll, me));
    passed = true;
    gate.Done(toAll, me);
  });
  std::this_thread::sleep_for(600ms);  // three holds
  EXPECT_FALSE(passed) << "passed a text still being delivered";
  gate.Done(first, me);
  ASSERT_TRUE(gate.WaitTurn(second, me));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(passed) << "passed the second text to the name";
  gate.Done(second, me);
  later.join();
  EXPECT_TRUE(passed);
}

// After a notifier restart a sender's text to the tool's name is lost: the
// text to all after it waits for it, and the next text to the name waits for
// that text to all. The one sent first goes first when the holds run out,
// however the two arrived; the late one is never delivered after a later one.
TEST_F(OrderGateTest, TextsWaitingForALostOneGoInTheOrderSent) {
  sequencer.NextToName(me);  // lost in the restart
  const TQbSeqStamp toAll = Parse(sequencer.NextToAll());
  const TQbSeqStamp toMe = Parse(sequencer.NextToName(me));
  std::mutex mutex;
  std::vector<std::string> delivered;
  auto deliver = [&](const TQbSeqStamp& stamp, const std::string& name) {
    if (gate.TakeTurn(stamp, me) != TQbTurn::kStale) {
      std::lock_guard<std::mutex> lock(mutex);
      delivered.push_back(name);
    }
    gate.Done(stamp, me);
  };
  // The later text waits first, so its hold runs out first.
  std::thread later([&] { deliver(toMe, "to the name"); });
  while (gate.WaitingForTesting() < 1) std::this_thread::yield();
  std::thread earlier([&] { deliver(toAll, "to all"); });
  later.join();
  earlier.join();
  EXPECT_EQ(delivered, (std::vector<std::string>{"to all", "to the name"}));
}

// A text that comes after a later text of its sender went on without it
// (the later one's hold ran out) is stale: delivered, it would break the
// order; the receiver drops it. Repeats of delivered texts are stale too.
TEST_F(OrderGateTest, ATextOlderThanOneDeliveredIsStale) {
  const TQbSeqStamp name1 = Parse(sequencer.NextToName(me));
  const TQbSeqStamp all1 = Parse(sequencer.NextToAll());
  const TQbSeqStamp name2 = Parse(sequencer.NextToName(me));
  const TQbSeqStamp all2 = Parse(sequencer.NextToAll());
  EXPECT_EQ(gate.TakeTurn(name1, me), TQbTurn::kInOrder);
  gate.Done(name1, me);
  EXPECT_EQ(gate.TakeTurn(name2, me), TQbTurn::kGaveUp) << "the text to all before it is missing";
  gate.Done(name2, me);
  struct Case {
    const TQbSeqStamp* stamp;
    TQbTurn turn;
    const char* what;
  } cases[] = {
      {&all1, TQbTurn::kStale, "to all, sent before a text to the name that was delivered"},
      {&name1, TQbTurn::kStale, "a repeat of a delivered text to the name"},
      {&all2, TQbTurn::kInOrder, "to all, sent after everything delivered"},
      {&all2, TQbTurn::kStale, "a repeat of a delivered text to all"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gate.TakeTurn(*c.stamp, me), c.turn) << c.what;
    gate.Done(*c.stamp, me);
  }
  EXPECT_FALSE(gate.WaitTurn(all1, me)) << "WaitTurn lets no stale text through either";
  gate.Done(all1, me);
}

// While a text is being delivered (between its turn and its Done), a text
// its sender sent before it, and a second copy of it (the same text by
// another path), are stale already: let through, either would reach the
// window after it or beside it. The dropped copy's Done does not count the
// text as delivered: the text after it still waits for the first copy.
TEST_F(OrderGateTest, ATextOlderThanOneBeingDeliveredIsStale) {
  const TQbSeqStamp name1 = Parse(sequencer.NextToName(me));  // comes late
  const TQbSeqStamp all1 = Parse(sequencer.NextToAll());
  const TQbSeqStamp name2 = Parse(sequencer.NextToName(me));
  EXPECT_EQ(gate.TakeTurn(all1, me), TQbTurn::kGaveUp) << "the text to the name before it is missing";
  // all1 is on its way to the window: no Done yet.
  EXPECT_EQ(gate.TakeTurn(name1, me), TQbTurn::kStale) << "sent before the text being delivered";
  gate.Done(name1, me, false);
  EXPECT_EQ(gate.TakeTurn(all1, me), TQbTurn::kStale) << "a second copy of the text being delivered";
  gate.Done(all1, me, false);
  std::atomic<bool> passed{false};
  std::thread later([&] {
    EXPECT_EQ(gate.TakeTurn(name2, me), TQbTurn::kInOrder);
    passed = true;
    gate.Done(name2, me);
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(passed) << "went before the first copy of the text before it was delivered";
  gate.Done(all1, me);
  later.join();
  EXPECT_TRUE(passed);
}

TEST_F(OrderGateTest, ClosingEndsEveryWait) {
  sequencer.NextToName(me);
  const TQbSeqStamp toAll = Parse(sequencer.NextToAll());
  gate.SetHoldsForTesting(60s, 60s);
  std::thread waiting([&] {
    EXPECT_FALSE(gate.WaitTurn(toAll, me));
    gate.Done(toAll, me);
  });
  std::this_thread::sleep_for(50ms);
  gate.Close();
  waiting.join();
}

}  // namespace

// A sender makes its stamps straight in the reply form; it must be the form
// every receiver reads, and turn back into the header form for a stamp too
// long for a reply subject.
TEST(SeqStampTest, StampsMadeAsRepliesAreTheRepliesOfTheStamps) {
  TQbSequencer asStamp{"5eed"};
  TQbSequencer asReply{"5eed"};
  // to all with nothing before; to two names; to all naming both; again.
  const std::vector<std::string> sends = {"", "na", "nb", "na", "", "", "nb"};
  for (const std::string& to : sends) {
    const std::string stamp = to.empty() ? asStamp.NextToAll() : asStamp.NextToName(to);
    const std::string reply = to.empty() ? asReply.NextToAll(true) : asReply.NextToName(to, true);
    EXPECT_EQ(TQbSeqStampAsReply(stamp), reply);
    EXPECT_EQ(TQbSeqReplyAsStamp(reply), stamp);
    TQbSeqStamp fromStamp, fromReply;
    ASSERT_TRUE(TQbParseSeqStamp(stamp, &fromStamp)) << stamp;
    ASSERT_TRUE(TQbParseSeqReply(reply, &fromReply)) << reply;
    EXPECT_EQ(fromReply.sender, fromStamp.sender);
    EXPECT_EQ(fromReply.toAll, fromStamp.toAll);
    EXPECT_EQ(fromReply.count, fromStamp.count);
    EXPECT_EQ(fromReply.allSeen, fromStamp.allSeen);
    EXPECT_EQ(fromReply.names, fromStamp.names);
  }
  // The text to all after "na" and "nb" names both with their counts.
  TQbSeqStamp last;
  ASSERT_TRUE(TQbParseSeqReply(asReply.NextToAll(true), &last));
  ASSERT_EQ(last.names.size(), 1u);
  EXPECT_EQ(last.names[0], (std::pair<std::string, std::uint64_t>{"nb", 2}));
}

TEST(RecentIdsTest, AnIdComesOnceAndTheOldestAreForgottenFirst) {
  TQbRecentIds ids;
  EXPECT_FALSE(ids.SeenBefore("s-1"));
  EXPECT_TRUE(ids.SeenBefore("s-1"));
  EXPECT_FALSE(ids.SeenBefore("s-2"));
  for (std::size_t i = 0; i < TQbRecentIds::kKept - 1; ++i) ids.SeenBefore("o-" + std::to_string(i));
  EXPECT_TRUE(ids.SeenBefore("s-2"));   // the last kKept ids are kept
  EXPECT_FALSE(ids.SeenBefore("s-1"));  // the oldest went to make room
}
