/*
 * Checks how a context's outgoing lists become messages and where these go. Entries enter through
 * AddListEntry, BroadcastList sends them, and the tests then read what the recording transport and
 * the recording window took in. The last argument of BroadcastList picks the route: 0 gives notify
 * calls for targets only, 1 gives the own window first and then notifyAll. A message is a header
 * of 206 characters followed by records of 470, and the list's fields show what a broadcast leaves
 * behind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broadcast/message_format.h"
#include "broadcast/svc_context.h"
#include "broadcast/svc_fixture.h"
#include "platform/diag/diag_capture.h"

using namespace svctest;

namespace {

// The second id follows from the first, so element 5 carries 1005. The operation type is a plain
// int cast to the enum, which lets tests pass values such as 100 or -1 that AddListEntry refuses.
CTQbElementDefn Entry(int elementId, int opType, const char* typeName = "") {
  CSqlNumber second(elementId + 1000);
  return CTQbElementDefn(CSqlNumber(elementId), &second, nullptr, CSqlNumber(9), typeName, nullptr,
                         nullptr, static_cast<TQbOpType>(opType));
}

// The element ids of the records of a message, in order.
std::vector<long> ElementIds(const std::string& message) {
  std::vector<long> ids;
  // Only whole records are read. In a message of 1146 characters they start at 206 and 676; the
  // next start, 1146, leaves no room and ends the loop.
  for (size_t at = kMessageHeaderLength; at + kMessageRecordLength <= message.size();
       at += kMessageRecordLength) {
    CTQbElementDefn e;
    ParseRecord(message.data() + at, e);
    ids.push_back(static_cast<long>(*e.GetElementId()));
  }
  return ids;
}

MessageHeader HeaderOf(const std::string& message) {
  MessageHeader h;
  EXPECT_TRUE(ParseHeader(message.data(), h));
  return h;
}

class OutgoingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built once the transport and the window exist; as the last member it is also destroyed
    // before either of them.
    ctxt = std::make_unique<CTQbSvcCtxt>("tool", window.hwnd(), kUuidA);
    ctxt->m_reposUuidText = kReposR;
    // Construction itself records calls, which would spoil the checks for an empty record.
    TQbRecordClear();
  }
  void Add(COutgoingList& list, int id, int op) {
    CTQbElementDefn e = Entry(id, op);
    ctxt->AddListEntry(list, e);
  }

  SettingsSandbox settings;
  TransportScope transport{"record"};
  RecordingWindow window;
  std::unique_ptr<CTQbSvcCtxt> ctxt;
};

TEST_F(OutgoingTest, EmptyListSendsNothing) {
  ctxt->m_lastOwnBroadcast = "kept";
  // Both routes are tried. An empty list must have no side effect: the remembered broadcast stays
  // and the list still has no buffer afterwards.
  ctxt->BroadcastList(ctxt->m_log, 0, nullptr, 0, 0);
  ctxt->BroadcastList(ctxt->m_log, 0, nullptr, 0, 1);
  EXPECT_TRUE(TQbRecordCalls().empty());
  EXPECT_TRUE(window.Deliveries().empty());
  EXPECT_STREQ(ctxt->m_lastOwnBroadcast, "kept");
  EXPECT_EQ(ctxt->m_log.m_pBuffer, nullptr);
}

TEST_F(OutgoingTest, ToTargetsOneMessageInEntryOrder) {
  ctxt->SetLogContainer(CSqlNumber(11), CSqlNumber(12));
  ctxt->SetLogWorkarea(CSqlNumber(13));
  // A broadcast to targets empties this text. Without a stale value planted here, the length check
  // at the end would prove nothing.
  ctxt->m_lastOwnBroadcast = "old";
  Add(ctxt->m_log, 5, 1);
  Add(ctxt->m_log, 3, 2);
  ctxt->BroadcastList(ctxt->m_log, 0, nullptr, 0, 0);

  auto notify = CallsNamed("notify");
  ASSERT_EQ(notify.size(), 1u);
  EXPECT_TRUE(CallsNamed("notifyAll").empty());
  EXPECT_TRUE(window.Deliveries().empty()) << "targets only: the own window is not told";
  EXPECT_EQ(notify[0].number, 0);
  ASSERT_EQ(notify[0].text.size(), 206u + 2 * 470u);
  EXPECT_EQ(ElementIds(notify[0].text), (std::vector<long>{5, 3}));
  const MessageHeader h = HeaderOf(notify[0].text);
  EXPECT_EQ(notify[0].text.substr(8, 36), kUuidA);
  EXPECT_EQ(notify[0].text.substr(44, 36), kReposR);
  EXPECT_TRUE(h.containerId == CSqlNumber(11));
  EXPECT_TRUE(h.containerVersion == CSqlNumber(12));
  EXPECT_TRUE(h.workareaId == CSqlNumber(13));

  EXPECT_TRUE(ctxt->m_log.m_entries.IsEmpty());
  EXPECT_EQ(ctxt->m_lastOwnBroadcast.GetLength(), 0);
  EXPECT_EQ(ctxt->m_log.m_pText, ctxt->m_log.m_pBuffer);
  EXPECT_EQ(ctxt->m_log.m_nTextLength, 206 + 2 * 470);
}

TEST_F(OutgoingTest, ToAllOwnWindowFirstThenNotifyAll) {
  std::vector<size_t> notifyAllBefore;
  // The own window's handler runs inside the broadcast: it finds the list
  // already emptied, and what it adds stays for the next broadcast.
  std::vector<bool> listEmptyInHandler;
  window.SetHandler([&](WPARAM, LPARAM) {
    notifyAllBefore.push_back(CallsNamed("notifyAll").size());
    listEmptyInHandler.push_back(ctxt->m_selectList.m_entries.IsEmpty() != 0);
    Add(ctxt->m_selectList, 7, 4);
  });
  for (int id : {1, 2, 3}) Add(ctxt->m_selectList, id, 4);
  ctxt->BroadcastList(ctxt->m_selectList, 0, nullptr, 1, 1);

  ASSERT_EQ(window.Deliveries().size(), 1u);
  EXPECT_EQ(notifyAllBefore, (std::vector<size_t>{0})) << "the window had it before NotifyAll";
  auto all = CallsNamed("notifyAll");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].number, 1);
  // Window, transport and remembered text must match exactly, because a returning message counts
  // as the own echo only if it equals m_lastOwnBroadcast.
  EXPECT_EQ(all[0].text, window.Deliveries()[0].text);
  EXPECT_EQ(std::string(ctxt->m_lastOwnBroadcast), all[0].text);
  EXPECT_EQ(ElementIds(all[0].text), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(listEmptyInHandler, (std::vector<bool>{true}));
  // Entry 7 was added by the handler while the broadcast was still running. It survives, so the
  // list must not be cleared again after the window returns.
  ASSERT_EQ(ctxt->m_selectList.m_entries.GetCount(), 1);
  EXPECT_EQ(static_cast<long>(*static_cast<CTQbElementDefn*>(ctxt->m_selectList.m_entries.GetHead())->GetElementId()), 7);
}

TEST_F(OutgoingTest, ForwardedTextReplacesTheList) {
  Add(ctxt->m_log, 1, 1);
  // The explicit length keeps what follows the zero: 24 characters, where the bare literal would
  // give a string of 8.
  const std::string forwarded("VORTQB10\0anything at all", 24);
  ctxt->BroadcastList(ctxt->m_log, static_cast<int>(forwarded.size()), forwarded.data(), 0, 0);
  auto notify = CallsNamed("notify");
  ASSERT_EQ(notify.size(), 1u);
  EXPECT_EQ(notify[0].text, forwarded) << "exactly the cbData bytes";
  EXPECT_TRUE(ctxt->m_log.m_entries.IsEmpty()) << "dropped without being sent";
  EXPECT_EQ(ctxt->m_log.m_pBuffer, nullptr) << "no message was built";
  // m_pText points straight at the caller's data, so it is valid only as long as that data lives.
  EXPECT_EQ(ctxt->m_log.m_pText, forwarded.data());
}

TEST_F(OutgoingTest, UnusableContextOnlyForwards) {
  Add(ctxt->m_log, 1, 1);
  // Entry 1 is already in the list and entry 2 is ignored, hence a count of 1. From here on the
  // list is neither sent nor cleared, yet forwarded text still goes out.
  ctxt->m_usable = 0;
  Add(ctxt->m_log, 2, 1);
  EXPECT_EQ(ctxt->m_log.m_entries.GetCount(), 1);
  ctxt->BroadcastList(ctxt->m_log, 0, nullptr, 0, 0);
  EXPECT_TRUE(TQbRecordCalls().empty());

  const std::string forwarded = "forwarded";
  ctxt->BroadcastList(ctxt->m_log, static_cast<int>(forwarded.size()), forwarded.data(), 0, 0);
  ASSERT_EQ(CallsNamed("notify").size(), 1u);
  EXPECT_EQ(CallsNamed("notify")[0].text, forwarded);
  EXPECT_EQ(ctxt->m_log.m_entries.GetCount(), 1) << "clearing does nothing when unusable";
}

TEST_F(OutgoingTest, OperationTypesOutsideTwoDigitsAreNotAdded) {
  const struct {
    int opType;
    bool added;
  } cases[] = {{0, true}, {4, true}, {99, true}, {100, false}, {-1, false}, {123456, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opType);
    // Starting each round empty lets the count be read as accepted (1) or refused (0). The value
    // -1 is refused although it is two characters wide.
    ctxt->ClearList(ctxt->m_log);
    Add(ctxt->m_log, 1, c.opType);
    EXPECT_EQ(ctxt->m_log.m_entries.GetCount(), c.added ? 1 : 0);
  }
  // A list with a refused entry still goes out with the others.
  ctxt->ClearList(ctxt->m_log);
  Add(ctxt->m_log, 1, 1);
  Add(ctxt->m_log, 2, 100);
  Add(ctxt->m_log, 3, 2);
  ctxt->BroadcastList(ctxt->m_log, 0, nullptr, 0, 0);
  ASSERT_EQ(CallsNamed("notify").size(), 1u);
  EXPECT_EQ(ElementIds(CallsNamed("notify")[0].text), (std::vector<long>{1, 3}));
}

// An entry the message cannot hold is left out alone, with a failed-line
// record, and the rest goes out: a valid negative 38-digit number (39
// characters, one more than its field) in any of the six numbers used to
// make the writer refuse the message and the whole list was lost, with no
// trace.
TEST_F(OutgoingTest, AnEntryThatDoesNotFitIsDroppedAloneWithAFailedLine) {
  DiagCapture diag({4740});
  const std::string nines(38, '9');
  // A minus sign and 38 nines make 39 characters; one nine fewer makes 38. The null check below
  // shows that the long value is a real number, so its width is what gets it refused.
  const CSqlNumber tooLong(("-" + nines).c_str());
  const CSqlNumber widest(("-" + nines.substr(1)).c_str());  // 38 characters: fits
  ASSERT_FALSE(tooLong.is_null());
  // Index 5 is the type id. The order is the same as in the numbers array at the end, so a field
  // index means the same place when writing and when reading back.
  auto entry = [](int field, const CSqlNumber& odd, int op) {
    CSqlNumber n[6] = {CSqlNumber(50), CSqlNumber(51), CSqlNumber(52),
                       CSqlNumber(53), CSqlNumber(54), CSqlNumber(9)};
    if (field >= 0) n[field] = odd;
    return CTQbElementDefn(n[0], &n[1], &n[2], n[5], "T", &n[3], &n[4], static_cast<TQbOpType>(op));
  };
  Add(ctxt->m_log, 1, 1);
  for (int field = 0; field < 6; ++field) {
    CTQbElementDefn bad = entry(field, tooLong, 1);
    ctxt->AddListEntry(ctxt->m_log, bad);
    CTQbElementDefn good = entry(field, widest, 2);
    ctxt->AddListEntry(ctxt->m_log, good);
  }
  Add(ctxt->m_log, 3, 100);
  Add(ctxt->m_log, 4, 1);
  // Accepted are entries 1 and 4 and the six good ones, 8 in all. Refused are the six bad ones and
  // the one with operation type 100, so 7 failed lines exist before anything is sent.
  EXPECT_EQ(ctxt->m_log.m_entries.GetCount(), 8);
  const auto failed = diag.FailedLines();
  ASSERT_EQ(failed.size(), 7u);
  for (const auto& f : failed) EXPECT_EQ(f.first, "tqbsvc");

  ctxt->BroadcastList(ctxt->m_log, 0, nullptr, 0, 0);
  ASSERT_EQ(CallsNamed("notify").size(), 1u);
  const std::string message = CallsNamed("notify")[0].text;
  ASSERT_EQ(message.size(), static_cast<size_t>(MessageLength(8)));
  for (int field = 0; field < 6; ++field) {
    CTQbElementDefn e;
    // Record 0 is entry 1, so the good entry for a field is record 1 + field, with no gap where a
    // bad one was dropped. Field 2 is read at 206 + 3 * 470 = 1616.
    ParseRecord(message.data() + kMessageHeaderLength + kMessageRecordLength * (1 + field), e);
    const CSqlNumber* numbers[6] = {e.GetElementId(), e.GetSecondId(), e.GetAuxNumber(),
                                    e.GetExtraNumber1(), e.GetExtraNumber2(), e.GetTypeId()};
    EXPECT_TRUE(*numbers[field] == widest) << "field " << field;
  }
}

TEST_F(OutgoingTest, LongListGoesOutAsSeveralCompleteMessages) {
  const int total = 2 * kMaxMessageRecords + 1;
  for (int id = 0; id < total; ++id) Add(ctxt->m_log, id, 1);

  std::vector<size_t> notifyAllBefore;
  window.SetHandler([&](WPARAM, LPARAM) { notifyAllBefore.push_back(CallsNamed("notifyAll").size()); });
  ctxt->BroadcastList(ctxt->m_log, 0, nullptr, 0, 1);

  auto all = CallsNamed("notifyAll");
  ASSERT_EQ(all.size(), 3u);
  auto own = window.Deliveries();
  ASSERT_EQ(own.size(), 3u);
  // Each message reaches the own window before its own NotifyAll.
  EXPECT_EQ(notifyAllBefore, (std::vector<size_t>{0, 1, 2}));
  const size_t counts[] = {kMaxMessageRecords, kMaxMessageRecords, 1};
  // Runs on across all three messages, so a lost, repeated or reordered record shows at once. Each
  // message must also pass CheckMessage by itself.
  long next = 0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(own[i].text, all[i].text);
    EXPECT_EQ(HeaderOf(all[i].text).count, counts[i]);
    CopyData cds(all[i].text);
    MessageHeader h;
    EXPECT_EQ(CheckMessage(&cds.cds, std::time(nullptr), h), kCheckOk);
    for (long id : ElementIds(all[i].text)) EXPECT_EQ(id, next++);
  }
  EXPECT_EQ(next, total);
  EXPECT_EQ(std::string(ctxt->m_lastOwnBroadcast), all[2].text);
  EXPECT_TRUE(ctxt->m_log.m_entries.IsEmpty());

  // To targets the same split applies.
  for (int id = 0; id < kMaxMessageRecords + 1; ++id) Add(ctxt->m_log, id, 1);
  TQbRecordClear();
  ctxt->BroadcastList(ctxt->m_log, 0, nullptr, 0, 0);
  auto notify = CallsNamed("notify");
  ASSERT_EQ(notify.size(), 2u);
  EXPECT_EQ(HeaderOf(notify[0].text).count, kMaxMessageRecords);
  EXPECT_EQ(HeaderOf(notify[1].text).count, 1);
}

TEST_F(OutgoingTest, EchoNumberOfTheLastAcceptedMessageGoesOut) {
  // Accepting this message sets m_echoNumber to 4321. The next outgoing header carries the number
  // at offset 194, in eight characters padded with spaces on the left.
  CopyData incoming(MakeMessage(kUuidB, kReposR, {1}, CSqlNumber(), 4321));
  ASSERT_EQ(ctxt->OnWmCopyData(0, incoming.lparam(), 0, 0), 1);
  EXPECT_EQ(ctxt->m_echoNumber, 4321u);
  Add(ctxt->m_log, 1, 1);
  ctxt->BroadcastList(ctxt->m_log, 0, nullptr, 0, 0);
  ASSERT_EQ(CallsNamed("notify").size(), 1u);
  EXPECT_EQ(CallsNamed("notify")[0].text.substr(194, 8), "    4321");
}

TEST_F(OutgoingTest, BufferIsReusedAcrossBroadcasts) {
  Add(ctxt->m_log, 1, 1);
  Add(ctxt->m_log, 2, 1);
  ctxt->BroadcastList(ctxt->m_log, 0, nullptr, 0, 0);
  Add(ctxt->m_log, 3, 1);
  ctxt->BroadcastList(ctxt->m_log, 0, nullptr, 0, 0);
  auto notify = CallsNamed("notify");
  ASSERT_EQ(notify.size(), 2u);
  EXPECT_EQ(notify[1].text.size(), 206u + 470u);
  EXPECT_EQ(ElementIds(notify[1].text), (std::vector<long>{3}));
  EXPECT_EQ(ctxt->m_log.m_nTextLength, 206 + 470);
  // The first message had 1146 characters and this one has 676. In a reused buffer the old second
  // record starts at index 676, so without a zero there a C string read would run on into it.
  EXPECT_EQ(ctxt->m_log.m_pBuffer[206 + 470], '\0');
}

}  // namespace
