/*
 * Feeds message texts to CTQbSvcCtxt::OnWmCopyData and checks what the context holds afterwards.
 * Deliver wraps a text in a CopyData structure and passes on two flags; the result is 1 for
 * accepted and 0 for refused. An accepted message replaces the record list, the source UUID, the
 * echo number and the container data, while a refused or merely validated one leaves the earlier
 * state in place. Several tests therefore deliver a known message first and look for its ids after
 * a refusal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "broadcast/svc_context.h"
#include "broadcast/svc_fixture.h"
#include "platform/diag/diag_capture.h"

using namespace svctest;

namespace {

// A text that does not parse fails the test without stopping it: the fatal ASSERT macros need a
// void function, and this one returns a value.
UUID ParseUuid(const char* text) {
  UUID u{};
  EXPECT_EQ(UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(text)), &u), RPC_S_OK);
  return u;
}

// GetNextRcvElement moves pos on as it fills e, so the loop ends once the last record has been
// read. For an empty list the first position is already null and the result is empty.
std::vector<long> ReceivedIds(CTQbSvcCtxt& ctxt) {
  std::vector<long> ids;
  POSITION pos = ctxt.GetFirstRcvPosition();
  while (pos != nullptr) {
    CTQbElementDefn e;
    ctxt.GetNextRcvElement(pos, e);
    ids.push_back(static_cast<long>(*e.GetElementId()));
  }
  return ids;
}

class IncomingTest : public ::testing::Test {
 protected:
  // The context's own UUID is A, so messages from B come from another sender and messages from A
  // are its own.
  void SetUp() override {
    ctxt = std::make_unique<CTQbSvcCtxt>("tool", window.hwnd(), kUuidA);
    // As a binding to repository R leaves it.
    ctxt->m_reposUuid = ParseUuid(kReposR);
    ctxt->m_reposUuidText = kReposR;
  }
  int Deliver(const std::string& text, int validateOnly = 0, int sameRepos = 0) {
    CopyData cds(text);
    return ctxt->OnWmCopyData(0, cds.lparam(), validateOnly, sameRepos);
  }

  // Members are destroyed in reverse order, so ctxt goes before the window whose handle it was
  // given, and before the transport and settings.
  SettingsSandbox settings;
  TransportScope transport{"record"};
  RecordingWindow window;
  std::unique_ptr<CTQbSvcCtxt> ctxt;
};

TEST_F(IncomingTest, AcceptedMessageReplacesTheReceivedData) {
  // Container id 77 and echo 55 are given; version and workarea are left out and must read back as
  // NULL.
  ASSERT_EQ(Deliver(MakeMessage(kUuidB, kReposR, {1, 2, 3}, CSqlNumber(77), 55)), 1);
  EXPECT_EQ(ReceivedIds(*ctxt), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(ctxt->m_echoNumber, 55u);
  UUID b = ParseUuid(kUuidB);
  EXPECT_EQ(std::memcmp(&ctxt->m_srcUuid, &b, sizeof b), 0);
  CSqlNumber id, version, workarea;
  ctxt->GetRcvContainer(id, version);
  ctxt->GetRcvWorkarea(workarea);
  EXPECT_TRUE(id == CSqlNumber(77));
  EXPECT_TRUE(version.is_null()) << "a blank field reads as NULL";
  EXPECT_TRUE(workarea.is_null());

  // A message without records empties the list.
  ASSERT_EQ(Deliver(MakeMessage(kUuidB, kReposR, {})), 1);
  EXPECT_TRUE(ReceivedIds(*ctxt).empty());
  ctxt->GetRcvContainer(id, version);
  EXPECT_TRUE(id.is_null());
}

// The records of one message replace the last one's whatever the two counts:
// nothing of an earlier record (a longer name, a number where there is now
// NULL, another operation type) shows through.
TEST_F(IncomingTest, EachMessageReplacesEveryFieldOfEveryRecord) {
  const CSqlNumber n1(11), n2(-22), n3("123456789012345678901234567890");
  const std::string longName(240, 'L');
  // A full record sets every field; a sparse one has NULL in four number fields and a one-letter
  // name. Ids derive from the count, so five records get 5000 to 5004 and two get 2000 and 2001.
  auto makeRecords = [&](int count, bool full) {
    std::vector<CTQbElementDefn> records;
    for (int i = 0; i < count; ++i) {
      const CSqlNumber id(1000 * count + i);
      if (full)
        records.emplace_back(id, &n1, &n2, n3, longName.c_str(), &n2, &n1, static_cast<TQbOpType>(99));
      else
        records.emplace_back(id, nullptr, nullptr, CSqlNumber(i), "T", nullptr, nullptr,
                             static_cast<TQbOpType>(i % 3));
    }
    return records;
  };
  struct Step {
    int count;
    bool full;
  };
  // The steps grow, keep, shrink and empty the list while switching between full and sparse, so
  // sparse records land where full ones were.
  for (const Step step : {Step{3, true}, Step{5, false}, Step{5, true}, Step{2, false},
                          Step{4, true}, Step{0, false}, Step{1, false}}) {
    const std::vector<CTQbElementDefn> sent = makeRecords(step.count, step.full);
    std::vector<const CTQbElementDefn*> pointers;
    for (const auto& r : sent) pointers.push_back(&r);
    char* buffer = nullptr;
    // buffer starts null, so BuildMessage allocates it and the caller must free it.
    const int length = BuildMessage(kUuidB, kReposR, CSqlNumber(), CSqlNumber(), CSqlNumber(), 0,
                                    pointers.data(), step.count, buffer);
    ASSERT_GT(length, 0);
    const std::string text(buffer, static_cast<size_t>(length));
    free(buffer);
    ASSERT_EQ(Deliver(text), 1) << step.count;

    std::vector<CTQbElementDefn> got;
    for (POSITION pos = ctxt->GetFirstRcvPosition(); pos != nullptr;) {
      got.emplace_back();
      ctxt->GetNextRcvElement(pos, got.back());
    }
    ASSERT_EQ(got.size(), sent.size()) << step.count;
    for (size_t i = 0; i < sent.size(); ++i) {
      const CTQbElementDefn& a = sent[i];
      const CTQbElementDefn& b = got[i];
      EXPECT_TRUE(*a.GetElementId() == *b.GetElementId()) << step.count << "/" << i;
      // Two NULLs must compare equal here, since sparse records carry NULL on both sides.
      EXPECT_TRUE(*a.GetSecondId() == *b.GetSecondId()) << step.count << "/" << i;
      EXPECT_TRUE(*a.GetAuxNumber() == *b.GetAuxNumber()) << step.count << "/" << i;
      EXPECT_TRUE(*a.GetExtraNumber1() == *b.GetExtraNumber1()) << step.count << "/" << i;
      EXPECT_TRUE(*a.GetExtraNumber2() == *b.GetExtraNumber2()) << step.count << "/" << i;
      EXPECT_TRUE(*a.GetTypeId() == *b.GetTypeId()) << step.count << "/" << i;
      EXPECT_STREQ(a.GetTypeName(), b.GetTypeName()) << step.count << "/" << i;
      EXPECT_EQ(a.GetOpType(), b.GetOpType()) << step.count << "/" << i;
    }
  }
}

TEST_F(IncomingTest, RefusedMessagesChangeNothing) {
  ASSERT_EQ(Deliver(MakeMessage(kUuidB, kReposR, {9})), 1);
  std::string badSignature = MakeMessage(kUuidB, kReposR, {1});
  badSignature[7] = 'X';
  const std::time_t now = std::time(nullptr);
  // Sixty seconds ahead leaves room for the clock to advance before the check runs.
  CopyData future(MakeMessage(kUuidB, kReposR, {1}), static_cast<ULONG_PTR>(now + 60));

  DiagCapture capture;
  EXPECT_EQ(Deliver(badSignature), 0);
  EXPECT_EQ(ctxt->OnWmCopyData(0, future.lparam(), 0, 0), 0);
  EXPECT_EQ(ctxt->OnWmCopyData(0, 0, 0, 0), 0) << "no structure at all";
  EXPECT_EQ(capture.Traces(), (std::vector<std::string>{
                                  "CTQbSvcCtxt::OnWmCopyData()[SIGNATURE ERROR]\n",
                                  "CTQbSvcCtxt::OnWmCopyData()[TIMESTAMP ERROR]\n",
                                  "CTQbSvcCtxt::OnWmCopyData()[HEADER LENGTH ERROR]\n",
                              }));
  EXPECT_EQ(ReceivedIds(*ctxt), (std::vector<long>{9}));
}

TEST_F(IncomingTest, ValidateOnlyTakesEffectOnlyForOne) {
  ASSERT_EQ(Deliver(MakeMessage(kUuidB, kReposR, {9})), 1);
  // Sender, repository, records and echo number all differ from the stored message, so a value
  // stored here would show below.
  EXPECT_EQ(Deliver(MakeMessage(kUuidA, kReposS, {1, 2}, CSqlNumber(5), 3), 1), 1);
  EXPECT_EQ(ReceivedIds(*ctxt), (std::vector<long>{9})) << "validated, not stored";
  UUID b = ParseUuid(kUuidB);
  EXPECT_EQ(std::memcmp(&ctxt->m_srcUuid, &b, sizeof b), 0);
  EXPECT_EQ(ctxt->m_echoNumber, 0u);
  {
    DiagCapture capture;
    // One character short of the 206-character header: validating alone still runs the checks and
    // traces the refusal.
    EXPECT_EQ(Deliver(MakeMessage(kUuidB, kReposR, {1}).substr(0, 205), 1), 0);
    EXPECT_EQ(capture.Traces(),
              (std::vector<std::string>{"CTQbSvcCtxt::OnWmCopyData()[HEADER LENGTH ERROR]\n"}));
  }
  EXPECT_EQ(Deliver(MakeMessage(kUuidB, kReposR, {1, 2}), 2), 1);
  EXPECT_EQ(ReceivedIds(*ctxt), (std::vector<long>{1, 2})) << "2 counts as off";
}

TEST_F(IncomingTest, SameRepositoryCheckFollowsTheLastAcceptedMessage) {
  ASSERT_EQ(Deliver(MakeMessage(kUuidB, kReposR, {1}), 0, 1), 1);
  {
    DiagCapture capture({4740});
    EXPECT_EQ(Deliver(MakeMessage(kUuidB, kReposS, {2}), 0, 1), 0);
    EXPECT_EQ(capture.Traces(),
              (std::vector<std::string>{"CTQbSvcCtxt::OnWmCopyData()[REPOS ID MISMATCH]\n"}));
    ASSERT_EQ(capture.Dumps().size(), 1u);
  }
  EXPECT_EQ(ReceivedIds(*ctxt), (std::vector<long>{1}));

  // Accepted without the check, S becomes the repository compared with.
  ASSERT_EQ(Deliver(MakeMessage(kUuidB, kReposS, {3}), 0, 0), 1);
  EXPECT_EQ(Deliver(MakeMessage(kUuidB, kReposS, {4}), 0, 1), 1);
  // The accepted S has displaced R, so the repository set up at the start is now refused.
  EXPECT_EQ(Deliver(MakeMessage(kUuidB, kReposR, {5}), 0, 1), 0);
  EXPECT_EQ(Deliver(MakeMessage(kUuidB, kReposR, {6}), 0, 7), 1) << "7 counts as off";
}

TEST_F(IncomingTest, SourceIsMeOnlyForOwnMessages) {
  EXPECT_FALSE(ctxt->GetSrcIsMe()) << "nothing received yet";
  ASSERT_EQ(Deliver(MakeMessage(kUuidA, kReposR, {1})), 1);
  EXPECT_TRUE(ctxt->GetSrcIsMe());
  // With m_usable at 0 the answer is false even for an own message. It goes back to 1 so that the
  // last false below is due to sender B alone.
  ctxt->m_usable = 0;
  EXPECT_FALSE(ctxt->GetSrcIsMe());
  ctxt->m_usable = 1;
  ASSERT_EQ(Deliver(MakeMessage(kUuidB, kReposR, {1})), 1);
  EXPECT_FALSE(ctxt->GetSrcIsMe());
}

TEST_F(IncomingTest, WalkEndsWithANullPositionAndLeavesTheRecordAlone) {
  ASSERT_EQ(Deliver(MakeMessage(kUuidB, kReposR, {10, 20, 30})), 1);
  POSITION pos = ctxt->GetFirstRcvPosition();
  CTQbElementDefn e;
  for (long expected : {10, 20, 30}) {
    ASSERT_NE(pos, nullptr);
    ctxt->GetNextRcvElement(pos, e);
    EXPECT_EQ(static_cast<long>(*e.GetElementId()), expected);
    EXPECT_TRUE(*e.GetTypeId() == CSqlNumber(7));
    EXPECT_STREQ(e.GetTypeName(), "Type");
    EXPECT_EQ(e.GetOpType(), 1);
  }
  // The position turns null with the fetch of the last record, not one call later.
  EXPECT_EQ(pos, nullptr);
  ctxt->GetNextRcvElement(pos, e);
  EXPECT_EQ(static_cast<long>(*e.GetElementId()), 30) << "untouched";
}

}  // namespace
