#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "clip_fixture.h"
#include "clipboard/exchange.h"
#include "platform/diag/diag_capture.h"
#include "platform/win/wnd.h"

namespace {

using cliptest::Bytes;
using cliptest::FormatId;
using cliptest::Hex;
using cliptest::Payload;
using cliptest::Str;
using cliptest::Word;

const std::string kPrefix = "VORKEL-ARB/5000:";

CDXReference Ref(int v) {
  CDXReference r;
  r = v;
  return r;
}

const std::vector<std::string> kContextNames = {kPrefix + "CONNECT",  kPrefix + "CONTAINER",
                                                kPrefix + "CONFIG",   kPrefix + "WORKAREA",
                                                kPrefix + "SESSION:", kPrefix + "TOOL"};

class Publishing : public ::testing::Test {
 protected:
  void SetUp() override { CClipboardExchange::ResetFormatCacheForTesting(); }
};

// Each context payload, byte for byte, as PublishCached caches it and as a
// rendering request writes it.
TEST_F(Publishing, ContextPayloads) {
  struct Case {
    const char* what;
    std::function<void(CClipboardExchange&)> fill;
    std::string suffix;
    std::string expected;
  } cases[] = {
      {"empty connect", [](CClipboardExchange&) {}, "CONNECT", Bytes("00")},
      {"254 chars", [](CClipboardExchange& x) { x.SetConnect(std::string(254, 'c').c_str()); },
       "CONNECT", Bytes("FE") + std::string(254, 'c')},
      {"255 chars", [](CClipboardExchange& x) { x.SetConnect(std::string(255, 'c').c_str()); },
       "CONNECT", Bytes("FF FF 00") + std::string(255, 'c')},
      {"300 chars", [](CClipboardExchange& x) { x.SetConnect(std::string(300, 'c').c_str()); },
       "CONNECT", Bytes("FF 2C 01") + std::string(300, 'c')},
      {"70000 chars", [](CClipboardExchange& x) { x.SetConnect(std::string(70000, 'c').c_str()); },
       "CONNECT", Bytes("FF FF FF 70 11 01 00") + std::string(70000, 'c')},
      {"default tool", [](CClipboardExchange&) {}, "TOOL", Bytes("14") + "VORKEL-ARB/5000:TOOL"},
      {"container 12,3",
       [](CClipboardExchange& x) {
         const CDXReference id = Ref(12), v = Ref(3);
         x.SetContainer(&id, &v);
       },
       "CONTAINER", Bytes("06 28 31 32 2C 33 29")},
      {"null container", [](CClipboardExchange&) {}, "CONTAINER", Str("(,)")},
      {"config 0,0", [](CClipboardExchange& x) { x.SetConfig(nullptr, nullptr); }, "CONFIG",
       Str("(0,0)")},
      {"work area", [](CClipboardExchange& x) { x.SetWorkarea(Ref(4711)); }, "WORKAREA",
       Str("4711")},
      {"null work area", [](CClipboardExchange&) {}, "WORKAREA", Bytes("00")},
      {"session", [](CClipboardExchange& x) { x.m_strSession = cliptest::kRepoUuid; },
       // The first object to ask names the session format after its text.
       std::string("SESSION:") + cliptest::kRepoUuid, Str(cliptest::kRepoUuid)},
  };
  for (const Case& c : cases) {
    CClipboardExchange x;
    c.fill(x);
    COleDataSource source;
    x.PublishCached(&source);
    const CLIPFORMAT format = FormatId(kPrefix + c.suffix);
    EXPECT_EQ(Hex(Payload(source, format)), Hex(c.expected)) << c.what;

    // The rendering slots write the same bytes.
    CMemFile file;
    FORMATETC request{};
    request.cfFormat = format;
    x.m_bPublished = TRUE;
    ASSERT_EQ(x.OnRenderFileData(&request, &file), TRUE) << c.what;
    std::string rendered(file.GetLength(), '\0');
    file.SeekToBegin();
    file.Read(rendered.data(), static_cast<UINT>(rendered.size()));
    EXPECT_EQ(Hex(rendered), Hex(c.expected)) << c.what;
    CClipboardExchange::ResetFormatCacheForTesting();
  }
}

TEST_F(Publishing, ElementListPayloadOfOneRecord) {
  CClipboardExchange x;
  x.AddElement(CSqlNumber(7), CSqlNumber(12), "A");
  COleDataSource source;
  x.PublishCached(&source);
  // Without a connection the type id's format is the bare prefix.
  const std::string expected =
      Word(1) + Str("7") + Str("") + Str("12") + Str("") + Str("") + Str("") + Bytes("01 00 01 41");
  EXPECT_EQ(Hex(Payload(source, FormatId(kPrefix))), Hex(expected));
}

TEST_F(Publishing, ElementRecordCarriesAllSixStrings) {
  cliptest::TempRepository repo;
  auto conn = repo.Connect();
  CClipboardExchange x;
  x.SetConnection(conn.get());
  const CSqlNumber second(1), e1(-4), e2(5);
  CClipElement record(CSqlNumber(7), &second, CSqlNumber(12), "TABLE", &e1, &e2);
  CString t1("first"), t2("second");
  x.AddElementRecord(record, t1);
  CClipElement other(CSqlNumber(8), nullptr, CSqlNumber(12), "TABLE", nullptr, &e2);
  x.AddElementRecord(other, t2);
  COleDataSource source;
  x.PublishCached(&source);
  const std::string expected = Word(2) + Str("7") + Str("1") + Str("12") + Str("TABLE") +
                               Str("-4") + Str("5") + Str("8") + Str("") + Str("12") +
                               Str("TABLE") + Str("") + Str("5") + Word(2) + Str("first") +
                               Str("second");
  EXPECT_EQ(Hex(Payload(source, FormatId(kPrefix + "TABLE"))), Hex(expected));
}

// Keys 12 (two elements) and 15 (none): ELEMLIST lists both, only 12's
// format is put on the source, after the context formats and before ELEMLIST.
TEST_F(Publishing, DirectoryListsEveryKeyButOnlyFilledTypesArePublished) {
  for (bool delayed : {false, true}) {
    CClipboardExchange x;
    x.AddElement(CSqlNumber(1), CSqlNumber(12), "a");
    x.AddElement(CSqlNumber(2), CSqlNumber(12), "b");
    x.AddElementType(CSqlNumber(15));
    COleDataSource source;
    if (delayed)
      x.PublishDelayed(&source);
    else
      x.PublishCached(&source);
    std::vector<std::string> names = kContextNames;
    names.push_back(kPrefix);
    names.push_back(kPrefix + "ELEMLIST");
    EXPECT_EQ(cliptest::FormatNames(source), names) << delayed;
    EXPECT_EQ(Hex(Payload(source, FormatId(kPrefix + "ELEMLIST"))),
              Hex(Bytes("02 00") + Str("12") + Str("15") + Bytes("00 00")))
        << delayed;
    EXPECT_EQ(x.m_bPublished, delayed ? TRUE : FALSE);
  }
}

TEST_F(Publishing, TypeNameFormatsFollowTypeIdFormats) {
  cliptest::TempRepository repo;
  auto conn = repo.Connect();
  CClipboardExchange x;
  x.SetConnection(conn.get());
  x.AddElement(CSqlNumber(1), "LOOSE", "a");
  x.AddElement(CSqlNumber(2), CSqlNumber(15), "b");
  COleDataSource source;
  x.PublishCached(&source);
  std::vector<std::string> names = kContextNames;
  names[4] += cliptest::kRepoUuid;
  names.push_back(kPrefix + "VIEW");
  names.push_back(kPrefix + "LOOSE");
  names.push_back(kPrefix + "ELEMLIST");
  EXPECT_EQ(cliptest::FormatNames(source), names);
  EXPECT_EQ(Hex(Payload(source, FormatId(kPrefix + "ELEMLIST"))),
            Hex(Word(1) + Str("15") + Word(1) + Str("LOOSE")));
}

TEST_F(Publishing, NothingToPublishWarns) {
  for (bool delayed : {false, true}) {
    DiagCapture diag({4740});
    CClipboardExchange x;
    x.AddElementType(CSqlNumber(15));  // an empty list publishes nothing
    COleDataSource source;
    if (delayed)
      x.PublishDelayed(&source);
    else
      x.PublishCached(&source);
    EXPECT_EQ(cliptest::FormatNames(source), kContextNames) << delayed;
    const auto traces = diag.Traces();
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces.back(), "Warning: No element information is published\n");
  }
}

TEST_F(Publishing, CachedTracesEveryStep) {
  DiagCapture diag({4740});
  CClipboardExchange x;
  x.AddElement(CSqlNumber(7), CSqlNumber(12), "A");
  x.AddElement(CSqlNumber(8), "NAMED", "B");
  diag.Clear();
  COleDataSource source;
  x.PublishCached(&source);
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i)
    for (const char* t : {"-file", "Start", "-ar", "-serialize", "-close", "-cache\n"})
      expected.push_back(t);
  for (const char* t :
       {"Publishing Element Format for Type ID 12\n", "-file", "Start", "Rendering element 7\n",
        "-cached\n", "Publishing Element Format for Type Name NAMED\n", "-file", "Start",
        "Rendering element 8\n", "-cached\n", "Publishing Element List\n", "-file", "Start",
        "Rendering element type ID 12\n", "Rendering element type NAME NAMED\n", "-closed",
        "-cached\n"})
    expected.push_back(t);
  EXPECT_EQ(diag.Traces(), expected);
  EXPECT_EQ(diag.Dumps(), expected);
  for (const DiagRecord& r : diag.All())
    if (r.kind == DiagRecord::kDump) {
      EXPECT_EQ(r.file, "tqcclipm");
    }
}

TEST_F(Publishing, DelayedTracesOnlyTheWarning) {
  DiagCapture diag({4740});
  CClipboardExchange x;
  x.AddElement(CSqlNumber(7), CSqlNumber(12), "A");
  diag.Clear();
  COleDataSource source;
  x.PublishDelayed(&source);
  for (const std::string& t : diag.Traces())
    EXPECT_TRUE(t == "-file" || t == "Start" || t == "-ar" || t == "-serialize" || t == "-close" ||
                t == "-cache\n")
        << t;
}

// Delayed element payloads are written from the object's state at the time
// of the request.
TEST_F(Publishing, DelayedRenderingReadsTheStateOfTheRequest) {
  CClipboardExchange x;
  x.AddElement(CSqlNumber(7), "T1", "a");
  x.AddElement(CSqlNumber(8), "T2", "b");
  COleDataSource source;
  x.PublishDelayed(&source);

  x.AddElement(CSqlNumber(9), "T1", "c");
  EXPECT_EQ(Payload(source, FormatId(kPrefix + "T1")),
            Word(2) + Str("7") + Str("") + Str("0") + Str("T1") + Str("") + Str("") + Str("9") +
                Str("") + Str("0") + Str("T1") + Str("") + Str("") + Word(2) + Str("a") + Str("c"));

  // A list emptied since publishing renders as no records and no texts.
  CPtrArray* list = nullptr;
  CStringArray* texts = nullptr;
  x.FindOrCreateTypeNameLists("T1", &list, &texts);
  CClipboardExchange::ClearElementList(list);
  texts->RemoveAll();
  EXPECT_EQ(Hex(Payload(source, FormatId(kPrefix + "T1"))), "00 00 00 00");

  // A type no longer in the tables cannot be rendered.
  x.RemoveElementType("T2");
  EXPECT_EQ(Payload(source, FormatId(kPrefix + "T2")), "<none>");
  FORMATETC request{};
  request.cfFormat = FormatId(kPrefix + "T2");
  CMemFile file;
  EXPECT_EQ(x.OnRenderFileData(&request, &file), FALSE);

  // ELEMLIST rendered on request is what PublishCached would cache now.
  x.AddElement(CSqlNumber(1), "T3", "z");
  COleDataSource cachedNow;
  x.PublishCached(&cachedNow);
  EXPECT_EQ(Hex(Payload(source, FormatId(kPrefix + "ELEMLIST"))),
            Hex(Payload(cachedNow, FormatId(kPrefix + "ELEMLIST"))));
}

TEST_F(Publishing, DispatcherReportsButRendersWhenNotPublished) {
  DiagCapture diag({4740});
  CClipboardExchange x;
  FORMATETC request{};
  request.cfFormat = x.GetToolFormat();
  CMemFile file;
  EXPECT_EQ(x.OnRenderFileData(&request, &file), TRUE);
  EXPECT_EQ(diag.FailedLines().size(), 1u);
  EXPECT_EQ(file.GetLength(), 21u);
  // An unknown format gives FALSE without a trace.
  diag.Clear();
  request.cfFormat = FormatId("SOMETHING-ELSE");
  x.m_bPublished = TRUE;
  EXPECT_EQ(x.OnRenderFileData(&request, &file), FALSE);
  EXPECT_TRUE(diag.Traces().empty());
  EXPECT_TRUE(diag.FailedLines().empty());
  // Null arguments are reported and refused.
  EXPECT_EQ(x.OnRenderFileData(nullptr, &file), FALSE);
  EXPECT_EQ(x.OnRenderFileData(&request, nullptr), FALSE);
  EXPECT_EQ(diag.FailedLines().size(), 2u);
}

// A file that refuses every write.
class FullFile : public CMemFile {
 public:
  void Write(const void*, UINT) override { AfxThrowFileException(CFileException::diskFull); }
};

TEST_F(Publishing, StringRenderingFailureIsTracedAndFalse) {
  DiagCapture diag;
  CClipboardExchange x;
  FullFile file;
  EXPECT_EQ(x.OnRenderStringData(nullptr, &file, CString("text")), FALSE);
  EXPECT_EQ(diag.Traces(), std::vector<std::string>{"FAIL:OnRenderStringData\n"});
}

// PublishCached reaches the element slots through the virtual table; a slot
// that throws leaves its format off the source and the rest goes on.
struct ThrowingExchange : CClipboardExchange {
  int elementCalls = 0;
  BOOL OnRenderElementData(CFile* file, CPtrArray* elements, CStringArray* texts) override {
    if (++elementCalls == 1) AfxThrowMemoryException();
    return CClipboardExchange::OnRenderElementData(file, elements, texts);
  }
};

TEST_F(Publishing, FailedElementFormatIsLeftOutAndPublishingGoesOn) {
  const SIZE_T blocksBefore = TqbGlobalBlockCount();
  {
    DiagCapture diag({4740});
    ThrowingExchange x;
    x.AddElement(CSqlNumber(1), "FIRST", "a");
    x.AddElement(CSqlNumber(2), "SECOND", "b");
    COleDataSource source;
    x.PublishCached(&source);
    EXPECT_EQ(x.elementCalls, 2);
    std::vector<std::string> names = kContextNames;
    names.push_back(kPrefix + "SECOND");
    names.push_back(kPrefix + "ELEMLIST");
    EXPECT_EQ(cliptest::FormatNames(source), names);
    // No "-cached" after the failed one's "Start".
    const auto traces = diag.Traces();
    const auto first =
        std::find(traces.begin(), traces.end(), "Publishing Element Format for Type Name FIRST\n");
    ASSERT_NE(first, traces.end());
    EXPECT_EQ(*(first + 3), "Publishing Element Format for Type Name SECOND\n");
  }
  // Every block, cached or given up, has been freed.
  EXPECT_EQ(TqbGlobalBlockCount(), blocksBefore);
}

}  // namespace

namespace {

// The element list payload of one type as a data object gets it, with the
// record count and the ids it holds; false when there is no data.
struct ListPayload {
  bool present = false;
  unsigned count = 0;
};

ListPayload ReadList(COleDataObject& data, CLIPFORMAT format) {
  ListPayload out;
  std::string bytes = Payload(data, format);
  if (bytes == "<none>" || bytes.size() < 2) return out;
  out.present = true;
  out.count = static_cast<unsigned char>(bytes[0]) | (static_cast<unsigned char>(bytes[1]) << 8);
  return out;
}

std::string OneRecordList(const std::string& id, const std::string& type, const std::string& text) {
  return Word(1) + Str(id) + Str("") + Str("0") + Str(type) + Str("") + Str("") + Word(1) +
         Str(text);
}

void PumpQueue() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

}  // namespace

// The usual copy handler: a local exchange object publishes delayed onto a
// new source, puts it on the clipboard and returns. The paste must still
// find the elements, and never reach the destroyed object.
TEST_F(Publishing, DelayedFormatsOutliveTheirPublisher) {
  {
    CClipboardExchange copy;
    copy.AddElement(CSqlNumber(7), "T1", "seven");
    auto* source = new COleDataSource();
    copy.PublishDelayed(source);
    source->SetClipboard();
  }
  COleDataObject data;
  ASSERT_TRUE(data.AttachClipboard());
  EXPECT_EQ(Payload(data, FormatId(kPrefix + "T1")), OneRecordList("7", "T1", "seven"));
  CClipboardExchange reader;
  CStringArray names;
  EXPECT_EQ(reader.DataObjQueryElementTypeNames(&data, &names), 1);
  ASSERT_EQ(names.GetSize(), 1);
  EXPECT_EQ(names.GetAt(0), "T1");
  data.Release();
  COleDataSource::EmptyClipboard();

  // A source that goes before its publisher is left alone by it.
  CClipboardExchange longer;
  longer.AddElement(CSqlNumber(8), "T2", "eight");
  {
    COleDataSource local;
    longer.PublishDelayed(&local);
  }
}

// Two publishers on one source: each delayed format renders through the
// object that offered it (the directory, offered by both, is the later's).
TEST_F(Publishing, EachDelayedFormatRendersThroughItsOwnPublisher) {
  CClipboardExchange first, second;
  first.AddElement(CSqlNumber(1), "T1", "one");
  second.AddElement(CSqlNumber(2), "T2", "two");
  COleDataSource source;
  first.PublishDelayed(&source);
  second.PublishDelayed(&source);
  EXPECT_EQ(Payload(source, FormatId(kPrefix + "T1")), OneRecordList("1", "T1", "one"));
  EXPECT_EQ(Payload(source, FormatId(kPrefix + "T2")), OneRecordList("2", "T2", "two"));
}

// A paste from another thread while the publisher goes on adding elements:
// the render runs on the publisher's thread, between its edits (TSan checks
// that the tables never see two threads).
TEST_F(Publishing, PasteFromAnotherThreadWhileTheOwnerAddsElements) {
  CClipboardExchange owner;
  owner.AddElement(CSqlNumber(0), "T1", "first");
  COleDataSource source;
  owner.PublishDelayed(&source);
  const CLIPFORMAT format = FormatId(kPrefix + "T1");

  std::atomic<bool> done{false};
  std::vector<unsigned> counts;
  std::thread reader([&] {
    COleDataObject data;
    data.Attach(&source, FALSE);
    for (int i = 0; i < 200; ++i) {
      ListPayload list = ReadList(data, format);
      if (!list.present) break;
      counts.push_back(list.count);
    }
    done = true;
  });
  for (int id = 1; !done; ++id) {
    if (id < 60000) owner.AddElement(CSqlNumber(id), "T1", "more");
    PumpQueue();
  }
  reader.join();
  ASSERT_EQ(counts.size(), 200u);
  for (size_t i = 1; i < counts.size(); ++i) EXPECT_LE(counts[i - 1], counts[i]);
  EXPECT_GE(counts.front(), 1u);
}

// A null entry in a list is no element: left out of the payload with its
// text, the count saying what follows (cached and rendered alike).
TEST_F(Publishing, NullEntryIsLeftOutAndCounted) {
  CClipboardExchange x;
  x.AddElement(CSqlNumber(7), "T", "a");
  x.AddElement(CSqlNumber(8), "T", "b");
  CPtrArray* list = nullptr;
  CStringArray* texts = nullptr;
  x.FindOrCreateTypeNameLists("T", &list, &texts);
  list->InsertAt(1, nullptr);
  texts->InsertAt(1, CString("of the null entry"));
  const std::string expected = Word(2) + Str("7") + Str("") + Str("0") + Str("T") + Str("") +
                               Str("") + Str("8") + Str("") + Str("0") + Str("T") + Str("") +
                               Str("") + Word(2) + Str("a") + Str("b");
  COleDataSource cached, delayed;
  x.PublishCached(&cached);
  x.PublishDelayed(&delayed);
  EXPECT_EQ(Payload(cached, FormatId(kPrefix + "T")), expected);
  EXPECT_EQ(Payload(delayed, FormatId(kPrefix + "T")), expected);
}

// A list longer than a WORD counts: the first 65535 records and their 65535
// texts (the text list's count agrees with the record count), and a trace
// that says how many were not published. With a null entry among them the
// count is of the records that follow.
TEST_F(Publishing, AListBeyond65535IsCutWithItsTextsAndSaysSo) {
  for (bool withNull : {false, true}) {
    SCOPED_TRACE(withNull ? "with a null entry" : "without");
    CClipboardExchange x;
    const int total = 65537;
    for (int i = 0; i < total; ++i)
      x.AddElement(CSqlNumber(i + 1), "T", ("t" + std::to_string(i + 1)).c_str());
    if (withNull) {
      CPtrArray* list = nullptr;
      CStringArray* texts = nullptr;
      x.FindOrCreateTypeNameLists("T", &list, &texts);
      list->InsertAt(3, nullptr);
      texts->InsertAt(3, CString("of the null entry"));
    }
    std::string expected = Word(65535);
    // A counted string list of 65535 takes the long form of its count.
    std::string texts = Word(0xFFFF) + Bytes("FF FF 00 00");
    for (int i = 1; i <= 65535; ++i) {
      expected += Str(std::to_string(i)) + Str("") + Str("0") + Str("T") + Str("") + Str("");
      texts += Str("t" + std::to_string(i));
    }
    expected += texts;
    DiagCapture capture;
    COleDataSource cached, delayed;
    x.PublishCached(&cached);
    x.PublishDelayed(&delayed);
    EXPECT_TRUE(Payload(cached, FormatId(kPrefix + "T")) == expected);
    EXPECT_TRUE(Payload(delayed, FormatId(kPrefix + "T")) == expected);
    const std::string warning = "Warning: element list of 65537 elements cut to 65535; 2 not published\n";
    int warnings = 0;
    for (const std::string& t : capture.Traces()) warnings += t == warning ? 1 : 0;
    EXPECT_EQ(warnings, 2) << "once for the cached payload, once for the rendered one";
  }
}
