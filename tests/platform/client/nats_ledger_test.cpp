// A tool's record of the stream messages it delivered in durable mode: each
// message once by what it is, and a new consumer that cannot skip a
// committed message, when a cut-off leader handed out messages at positions
// the cluster then discarded.
#include "platform/client/nats/nats_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using Stream = std::vector<std::pair<std::uint64_t, std::string>>;  // (sequence, message id)

// What a consumer starting at the ledger's position delivers of a stream.
std::vector<std::string> Consume(TQbStreamLedger& ledger, const Stream& stream) {
  std::vector<std::string> delivered;
  const std::uint64_t start = ledger.ResumeFrom();
  for (const auto& [seq, id] : stream)
    if (seq >= start && ledger.Claim(seq, id)) delivered.push_back(id);
  return delivered;
}

TEST(StreamLedgerTest, PositionsACutOffLeaderHandedOutAreReadAgainAndEachMessageComesOnce) {
  TQbStreamLedger ledger;
  ledger.SetStart(100);  // the stream held 100 messages when the tool came
  // From the member leading the stream, cut off from the others after 103:
  // it hands out b-1 and b-2 at 104 and 105, which the cluster discards.
  const Stream cutOff = {{101, "a-1"}, {102, "b-0"}, {103, "a-2"}, {104, "b-1"}, {105, "b-2"}};
  EXPECT_EQ(Consume(ledger, cutOff), (std::vector<std::string>{"a-1", "b-0", "a-2", "b-1", "b-2"}));
  // What the cluster committed: a-3 and a-4 at the discarded positions, and
  // b-1 and b-2 again (their sender published them again) after them.
  const Stream committed = {{101, "a-1"}, {102, "b-0"}, {103, "a-2"}, {104, "a-3"},
                            {105, "a-4"}, {106, "b-1"}, {107, "b-2"}, {108, "a-5"}};
  EXPECT_EQ(Consume(ledger, committed), (std::vector<std::string>{"a-3", "a-4", "a-5"}));
  // A consumer made again later repeats nothing.
  EXPECT_TRUE(Consume(ledger, committed).empty());
}

// What the transport asks of the stream before a new consumer: the newest
// checkpoint at which the stream holds what the tool read (0: none).
std::uint64_t Agreed(const TQbStreamLedger& ledger, const Stream& stream) {
  for (const TQbStreamLedger::Mark& mark : ledger.Checkpoints())
    for (const auto& [seq, id] : stream)
      if (seq == mark.seq && id == mark.id) return seq;
  return 0;
}

std::vector<std::string> ConsumeFrom(TQbStreamLedger& ledger, std::uint64_t start, const Stream& stream) {
  std::vector<std::string> delivered;
  for (const auto& [seq, id] : stream)
    if (seq >= start && ledger.Claim(seq, id)) delivered.push_back(id);
  return delivered;
}

// A cut-off leader that handed out many more positions than a consumer
// reads again (a flood of publishes on its side while the others went on
// without it): the next consumer starts where the stream still agrees with
// what the tool read, not a fixed window back from the last position, and
// nothing committed meanwhile is skipped.
TEST(StreamLedgerTest, ALeaderThatRanFarAheadWhileCutOffIsReadAgainFromWhereTheStreamAgrees) {
  TQbStreamLedger ledger;
  ledger.SetStart(100);
  Stream cutOff = {{101, "a-1"}, {102, "a-2"}};
  for (std::uint64_t i = 0; i < 600; ++i) cutOff.push_back({103 + i, "b-" + std::to_string(i)});
  EXPECT_EQ(Consume(ledger, cutOff).size(), 602u);
  EXPECT_GT(ledger.ResumeFrom(), 103u) << "a window back from the last position skips what the others committed";
  Stream committed = {{101, "a-1"}, {102, "a-2"}};
  std::vector<std::string> expected;
  for (std::uint64_t i = 0; i < 300; ++i) {
    committed.push_back({103 + i, "a-" + std::to_string(3 + i)});
    expected.push_back("a-" + std::to_string(3 + i));
  }
  for (std::uint64_t i = 0; i < 600; ++i) committed.push_back({403 + i, "b-" + std::to_string(i)});
  const std::uint64_t agreed = Agreed(ledger, committed);
  EXPECT_LE(agreed, 102u);
  EXPECT_EQ(ConsumeFrom(ledger, ledger.ResumeAt(agreed), committed), expected);
  // The stream agrees now at the last position claimed (a-302): nothing
  // comes again.
  const std::uint64_t again = Agreed(ledger, committed);
  EXPECT_EQ(again, 402u);
  EXPECT_TRUE(ConsumeFrom(ledger, ledger.ResumeAt(again), committed).empty());
}

// A text whose sender's earlier text is missing is not taken for delivered
// (Unclaim), and the next consumer starts no later than where that sender
// was last read (Rewind), whichever way its start is worked out, until a
// consumer that starts there is in place.
TEST(StreamLedgerTest, ARewindHoldsForTheNextConsumerAndAnUnclaimedTextComesAgain) {
  TQbStreamLedger ledger;
  ledger.SetStart(100);
  for (std::uint64_t seq = 101; seq <= 900; ++seq) ASSERT_TRUE(ledger.Claim(seq, "m-" + std::to_string(seq)));
  ledger.Unclaim("m-900");
  EXPECT_TRUE(ledger.Claim(900, "m-900")) << "an unclaimed text is delivered when it comes again";
  EXPECT_FALSE(ledger.Rewinding());
  ledger.Rewind(300);
  EXPECT_TRUE(ledger.Rewinding());
  EXPECT_EQ(ledger.ResumeFrom(), 300u);
  EXPECT_EQ(ledger.ResumeAt(900), 300u);
  ledger.Started(301);  // a consumer from later than the rewind: still pending
  EXPECT_TRUE(ledger.Rewinding());
  ledger.Started(300);
  EXPECT_FALSE(ledger.Rewinding());
  EXPECT_EQ(ledger.ResumeFrom(), 901u - TQbStreamLedger::kReplay);
  ledger.Rewind(20);  // never before the tool's start
  EXPECT_EQ(ledger.ResumeFrom(), 101u);
}

TEST(StreamLedgerTest, ANewConsumerNeverReadsWhatCameBeforeTheToolAndIdlessMessagesGoBySequence) {
  TQbStreamLedger ledger;
  EXPECT_FALSE(ledger.Known());
  ledger.SetStart(5000);
  EXPECT_TRUE(ledger.Known());
  EXPECT_EQ(ledger.ResumeFrom(), 5001u) << "history from before the tool came is not its";
  ledger.SetStart(9000);  // a later look at the stream changes nothing
  EXPECT_EQ(ledger.ResumeFrom(), 5001u);
  EXPECT_FALSE(ledger.Claim(4999, "old-4999")) << "a consumer made anew from the stream's start";
  for (std::uint64_t seq = 5001; seq <= 6000; ++seq) EXPECT_TRUE(ledger.Claim(seq, "m-" + std::to_string(seq)));
  EXPECT_EQ(ledger.ResumeFrom(), 6001u - TQbStreamLedger::kReplay);
  // A message without an id is known by its position only.
  EXPECT_FALSE(ledger.Claim(5999, ""));
  EXPECT_TRUE(ledger.Claim(6001, ""));
  EXPECT_FALSE(ledger.Claim(6001, ""));
  ledger.Reset();  // another repository
  EXPECT_FALSE(ledger.Known());
  EXPECT_TRUE(ledger.Claim(5001, "m-5001"));
}

}  // namespace
