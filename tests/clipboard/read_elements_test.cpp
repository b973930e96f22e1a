/*
 * Checks how CClipboardExchange reads element lists back out of an OLE data object. Payloads come
 * either from a second CClipboardExchange that publishes them or from bytes that a test builds and
 * offers on a COleDataSource. Built payloads have two layers: a directory under ELEMLIST that
 * names the types, and one list of records and texts under a type's own format. A COleDataObject
 * is attached to the source and handed to the query methods, which load the exchange's tables on
 * demand; m_pLoadedDataObject tells which object they were loaded from. Where a test matches type
 * id 12 with the name TABLE, the exchange needs a repository connection before the query.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "clip_fixture.h"
#include "clipboard/exchange.h"
#include "platform/diag/diag_capture.h"

namespace {

using cliptest::Bytes;
using cliptest::Offer;
using cliptest::Str;
using cliptest::Word;

// Formats offered by hand are named with this prefix plus ELEMLIST for the directory or the type's
// name for its list. The name is used even when the directory gives the type by id: the list of
// type 12 is offered under TABLE.
const std::string kPrefix = "VORKEL-ARB/5000:";

// Writes a count and the ids, then a second count and the names. Directory({"12"}, {"TABLE"})
// becomes the word 1, the string 12, the word 1 and the string TABLE. The counts come from the
// vectors and so always match; directories that must not read are spelled out byte by byte
// instead.
std::string Directory(const std::vector<std::string>& ids, const std::vector<std::string>& names) {
  std::string out = Word(static_cast<unsigned>(ids.size()));
  for (const auto& id : ids) out += Str(id);
  out += Word(static_cast<unsigned>(names.size()));
  for (const auto& n : names) out += Str(n);
  return out;
}

// Six strings in a fixed order, with no count or separator around them. Numbers travel as text,
// which lets an optional number be left empty and so differ from "0".
std::string Record(const std::string& id, const std::string& second, const std::string& type,
                   const std::string& name, const std::string& e1 = "",
                   const std::string& e2 = "") {
  return Str(id) + Str(second) + Str(type) + Str(name) + Str(e1) + Str(e2);
}

// The records and the texts each have their own count, and a text belongs to the record at the
// same position. The counts are independent, so a test can supply fewer texts than records.
std::string List(const std::vector<std::string>& records, const std::vector<std::string>& texts) {
  std::string out = Word(static_cast<unsigned>(records.size()));
  for (const auto& r : records) out += r;
  out += Word(static_cast<unsigned>(texts.size()));
  for (const auto& t : texts) out += Str(t);
  return out;
}

// "id:text" for each element of a query, in order.
std::vector<std::string> Listed(const CPtrArray& elements, const CStringArray& texts) {
  std::vector<std::string> out;
  // The loop runs over the elements and indexes the texts alongside, so both arrays must come from
  // the same query.
  for (int i = 0; i < elements.GetSize(); ++i) {
    // CPtrArray holds untyped pointers, hence the cast. The tests never delete the elements a
    // query hands out.
    auto* e = static_cast<const CClipElement*>(elements.GetAt(i));
    char id[50];
    e->GetElementId()->to_char(id, sizeof id, nullptr);
    out.push_back(std::string(id) + ":" + texts.GetAt(i).str());
  }
  return out;
}

class ReadingElements : public ::testing::Test {
 protected:
  // Runs before each test. The call is static, so what it resets is shared by all exchange objects
  // and would otherwise carry over from one test to the next.
  void SetUp() override { CClipboardExchange::ResetFormatCacheForTesting(); }
};

// The ways a payload gets from writer to reader: attached directly to a source filled by
// PublishCached, the same with PublishDelayed, or through the system clipboard after
// PublishDelayed.
enum class Route { kCached, kDelayed, kClipboard };

// A payload published by one object reads back whole through another.
TEST_F(ReadingElements, PublishedElementsReadBackWhole) {
  cliptest::TempRepository repo;
  for (Route route : {Route::kCached, Route::kDelayed, Route::kClipboard}) {
    // Writer and reader each get their own connection to the same repository, so the type names
    // they agree on come from the repository and not from a shared connection.
    auto writerConn = repo.Connect();
    auto readerConn = repo.Connect();
    CClipboardExchange writer;
    writer.SetConnection(writerConn.get());
    const CSqlNumber second(2), e1(31), e2(32);
    // The one element with all its optional parts set, so that each of them can be checked after
    // the trip.
    CClipElement full(CSqlNumber(1), &second, CSqlNumber(12), "TABLE", &e1, &e2);
    CString t1("one"), t2("two"), t3("three"), t4("four");
    // Two elements go under type 12, one under 15 and one under a bare name. The reader must
    // therefore list 12 and 15 as ids and LOOSE alone as a name.
    writer.AddElementRecord(full, t1);
    writer.AddElement(CSqlNumber(2), CSqlNumber(12), t2);
    writer.AddElement(CSqlNumber(3), CSqlNumber(15), t3);
    writer.AddElement(CSqlNumber(4), "LOOSE", t4);

    auto source = std::make_unique<COleDataSource>();
    // Declared after the source, so it is destroyed first and lets go of the source before that is
    // deleted.
    COleDataObject data;
    if (route == Route::kCached) {
      writer.PublishCached(source.get());
      data.Attach(source.get());
    } else if (route == Route::kDelayed) {
      writer.PublishDelayed(source.get());
      data.Attach(source.get());
    } else {
      writer.PublishDelayed(source.get());
      // SetClipboard hands the data source over to the clipboard, which needs a heap object and
      // frees it later. The unique_ptr has to give it up here, or it would be deleted twice.
      source.release()->SetClipboard();
      ASSERT_TRUE(data.AttachClipboard());
    }

    CClipboardExchange reader;
    reader.SetConnection(readerConn.get());
    CSqlNumberArray types;
    // This first query loads the payloads; the later ones on the same data object answer from the
    // tables it filled.
    ASSERT_EQ(reader.DataObjQueryElementTypes(&data, &types), 1);
    ASSERT_EQ(types.GetSize(), 2);
    EXPECT_TRUE(types.GetAt(0) == CSqlNumber(12));
    EXPECT_TRUE(types.GetAt(1) == CSqlNumber(15));
    CStringArray names;
    ASSERT_EQ(reader.DataObjQueryElementTypeNames(&data, &names), 1);
    ASSERT_EQ(names.GetSize(), 1);
    EXPECT_EQ(names.GetAt(0), "LOOSE");

    CPtrArray elements;
    CStringArray texts;
    EXPECT_EQ(reader.DataObjQueryElements(&data, CSqlNumber(12), elements, &texts), 1);
    // The reader files the payload's records last to first.
    EXPECT_EQ(Listed(elements, texts), (std::vector<std::string>{"2:two", "1:one"}));
    // Records come back last to first, so the first element added, the one with all parts set, is
    // at index 1.
    auto* got = static_cast<CClipElement*>(elements.GetAt(1));
    EXPECT_TRUE(*got->GetSecondId() == second);
    EXPECT_TRUE(*got->GetTypeId() == CSqlNumber(12));
    EXPECT_STREQ(got->GetTypeName(), "TABLE");
    EXPECT_TRUE(*got->GetExtraNumber1() == e1);
    EXPECT_TRUE(*got->GetExtraNumber2() == e2);
    // Element 2 was added without a second id, which must come back as null and not as zero.
    EXPECT_TRUE(static_cast<CClipElement*>(elements.GetAt(0))->GetSecondId()->is_null());

    // The writer gave this type as 15 and never mentioned VIEW, so the name has to come from the
    // repository. The arrays still hold the previous result, which the query must replace and not
    // extend.
    CString view("VIEW"), none;
    EXPECT_EQ(reader.DataObjQueryElements(&data, view, none, elements, &texts), 1);
    EXPECT_EQ(Listed(elements, texts), std::vector<std::string>{"3:three"});
    CSqlNumberArray ids;
    EXPECT_EQ(reader.DataObjQueryElementIds(&data, "LOOSE", &ids, &texts), 1);
    ASSERT_EQ(ids.GetSize(), 1);
    EXPECT_TRUE(ids.GetAt(0) == CSqlNumber(4));
    EXPECT_EQ(texts.GetAt(0), "four");
    // The overload for plain double words must list the same types in the same order.
    CDWordArray dwords;
    EXPECT_EQ(reader.DataObjQueryElementTypes(&data, &dwords), 1);
    ASSERT_EQ(dwords.GetSize(), 2);
    EXPECT_EQ(dwords.GetAt(0), 12u);
    EXPECT_EQ(reader.m_pLoadedDataObject, &data);
  }
}

// The records 1, 2, 3, 2 are taken from the end: the last 2 comes first with its text B-later,
// then 3, then the earlier 2 is dropped because its id is already there, then 1. The later record
// thus decides both the text and the position.
TEST_F(ReadingElements, ReverseOrderAndLaterRecordWins) {
  COleDataSource source;
  Offer(source, kPrefix + "ELEMLIST", Directory({}, {"T"}));
  Offer(source, kPrefix + "T",
        List({Record("1", "", "0", "T"), Record("2", "", "0", "T"), Record("3", "", "0", "T"),
              Record("2", "", "0", "T")},
             {"A", "B", "C", "B-later"}));
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  CPtrArray elements;
  CStringArray texts;
  CString t("T"), none;
  EXPECT_EQ(x.DataObjQueryElements(&data, t, none, elements, &texts), 1);
  EXPECT_EQ(Listed(elements, texts), (std::vector<std::string>{"2:B-later", "3:C", "1:A"}));
}

TEST_F(ReadingElements, EmptyOptionalStringsAreNull) {
  COleDataSource source;
  Offer(source, kPrefix + "ELEMLIST", Directory({}, {"T"}));
  Offer(
      source, kPrefix + "T",
      List({Record("1", "", "0", "T", "", ""), Record("2", "0", "0", "T", "0", "0")}, {"a", "b"}));
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  CPtrArray elements;
  CString t("T"), none;
  // The text array is optional; null asks for the elements alone.
  x.DataObjQueryElements(&data, t, none, elements, nullptr);
  ASSERT_EQ(elements.GetSize(), 2);
  // Record 2, with its explicit zeros, is read first because of the reverse order.
  auto* zeros = static_cast<CClipElement*>(elements.GetAt(0));
  auto* nulls = static_cast<CClipElement*>(elements.GetAt(1));
  for (CClipElement* e : {zeros, nulls}) {
    // Both directions are checked: the empty strings must give nulls and the zeros must not, so a
    // reader that treated the two alike would fail for one of the elements.
    const bool null = e == nulls;
    EXPECT_EQ(e->GetSecondId()->is_null() != 0, null);
    EXPECT_EQ(e->GetExtraNumber1()->is_null() != 0, null);
    EXPECT_EQ(e->GetExtraNumber2()->is_null() != 0, null);
  }
}

TEST_F(ReadingElements, DirectoryTypesWithoutPayloadsAndKeysThatAreNotListed) {
  // Set up before the first query, because that query triggers the load that reports the missing
  // payloads.
  DiagCapture diag({4740});
  COleDataSource source;
  // "00" converts to 0; "" is an empty name; neither is listed.
  Offer(source, kPrefix + "ELEMLIST", Directory({"12", "00"}, {"", "MISSING"}));
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  CSqlNumberArray types;
  EXPECT_EQ(x.DataObjQueryElementTypes(&data, &types), 1);
  ASSERT_EQ(types.GetSize(), 1);
  EXPECT_TRUE(types.GetAt(0) == CSqlNumber(12));
  CStringArray names;
  EXPECT_EQ(x.DataObjQueryElementTypeNames(&data, &names), 1);
  ASSERT_EQ(names.GetSize(), 1);
  EXPECT_EQ(names.GetAt(0), "MISSING");
  CPtrArray elements;
  // The type is listed but has no list behind it, which gives an empty result and still returns 1.
  EXPECT_EQ(x.DataObjQueryElements(&data, CSqlNumber(12), elements, nullptr), 1);
  EXPECT_EQ(elements.GetSize(), 0);
  EXPECT_FALSE(diag.FailedLines().empty());
  // A missing payload does not undo the load. A payload that is present but does not read whole
  // does, and leaves this pointer null.
  EXPECT_EQ(x.m_pLoadedDataObject, &data);
}

TEST_F(ReadingElements, NoDirectoryMeansNothingLoaded) {
  COleDataSource source;
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  // An element of the object's own, to show that a query on a data object does not answer with it.
  x.AddElement(CSqlNumber(1), "OWN", "mine");
  CPtrArray elements;
  CStringArray texts;
  // Proves that the query clears the text array even when it finds nothing.
  texts.Add("stale");
  CString own("OWN"), none;
  // The element query returns 1 here although nothing was loaded, so its result does not say
  // whether elements were found; the array size does. The type queries below return 0 in the same
  // state.
  EXPECT_EQ(x.DataObjQueryElements(&data, own, none, elements, &texts), 1);
  EXPECT_EQ(elements.GetSize(), 0);
  EXPECT_EQ(texts.GetSize(), 0);
  CSqlNumberArray types;
  EXPECT_EQ(x.DataObjQueryElementTypes(&data, &types), 0);
  CStringArray names;
  EXPECT_EQ(x.DataObjQueryElementTypeNames(&data, &names), 0);
  EXPECT_EQ(x.m_pLoadedDataObject, nullptr);
  EXPECT_EQ(x.DataObjLoadElements(&data), 0);
}

// Loaded once per data object: later queries do not read the payloads
// again, and another data object replaces the tables, own elements too.
TEST_F(ReadingElements, LoadedDataObjectIsReadOnce) {
  COleDataSource first;
  Offer(first, kPrefix + "ELEMLIST", Directory({}, {"T"}));
  Offer(first, kPrefix + "T", List({Record("1", "", "0", "T")}, {"a"}));
  COleDataObject data;
  data.Attach(&first);
  CClipboardExchange x;
  x.AddElement(CSqlNumber(9), "OWN", "mine");
  CPtrArray elements;
  CString t("T"), own("OWN"), none;
  x.DataObjQueryElements(&data, t, none, elements, nullptr);
  EXPECT_EQ(elements.GetSize(), 1);
  // OWN was added before the load, which replaced the tables it was in.
  x.DataObjQueryElements(&data, own, none, elements, nullptr);
  EXPECT_EQ(elements.GetSize(), 0);

  // The source changes behind the loaded data object: the tables answer
  // until the data object is attached anew, which is read afresh.
  Offer(first, kPrefix + "T",
        List({Record("1", "", "0", "T"), Record("2", "", "0", "T")}, {"a", "b"}));
  // The source now offers two records, but the data object is still the one loaded, so the answer
  // stays at one.
  x.DataObjQueryElements(&data, t, none, elements, nullptr);
  EXPECT_EQ(elements.GetSize(), 1);
  // Same data object, same address and same source: it is the new attachment alone that makes the
  // next query read again.
  data.Attach(&first);
  x.DataObjQueryElements(&data, t, none, elements, nullptr);
  EXPECT_EQ(elements.GetSize(), 2);

  COleDataSource second;
  Offer(second, kPrefix + "ELEMLIST", Directory({}, {"U"}));
  Offer(second, kPrefix + "U", List({Record("5", "", "0", "U")}, {"u"}));
  COleDataObject other;
  other.Attach(&second);
  CString u("U");
  x.DataObjQueryElements(&other, u, none, elements, nullptr);
  EXPECT_EQ(elements.GetSize(), 1);
  // T came from the first data object and must be gone once the second one is loaded.
  x.DataObjQueryElements(&other, t, none, elements, nullptr);
  EXPECT_EQ(elements.GetSize(), 0);
  EXPECT_EQ(x.m_pLoadedDataObject, &other);
}

// What was loaded belongs to one attachment: the same data object attached
// to another source, or a new data object at the address of one that was
// read, answers from its own source.
TEST_F(ReadingElements, NewAttachmentIsReadAfresh) {
  COleDataSource first, second;
  // Each source uses its number both as element id and as text, so a result of "1:1" or "2:2"
  // shows which source answered.
  for (auto [source, id] : {std::pair{&first, "1"}, std::pair{&second, "2"}}) {
    Offer(*source, kPrefix + "ELEMLIST", Directory({}, {"T"}));
    Offer(*source, kPrefix + "T", List({Record(id, "", "0", "T")}, {id}));
  }
  CClipboardExchange x;
  CString t("T"), none;
  CPtrArray elements;
  CStringArray texts;
  COleDataObject data;
  data.Attach(&first);
  x.DataObjQueryElements(&data, t, none, elements, &texts);
  EXPECT_EQ(Listed(elements, texts), std::vector<std::string>{"1:1"});
  data.Attach(&second);
  x.DataObjQueryElements(&data, t, none, elements, &texts);
  EXPECT_EQ(Listed(elements, texts), std::vector<std::string>{"2:2"});

  // The optional constructs its value in its own storage, so reset followed by emplace gives a new
  // data object at the old address.
  std::optional<COleDataObject> slot;
  slot.emplace();
  const COleDataObject* address = &*slot;
  slot->Attach(&first);
  x.DataObjQueryElements(&*slot, t, none, elements, &texts);
  EXPECT_EQ(Listed(elements, texts), std::vector<std::string>{"1:1"});
  slot.reset();
  slot.emplace();
  // The precondition of this part: at a different address, a stale answer could not be told from a
  // correct reload.
  ASSERT_EQ(&*slot, address);
  slot->Attach(&second);
  CSqlNumberArray ids;
  // Asks through the id query this time, so that path too has to notice the new attachment.
  x.DataObjQueryElementIds(&*slot, "T", &ids, nullptr);
  ASSERT_EQ(ids.GetSize(), 1);
  EXPECT_TRUE(ids.GetAt(0) == CSqlNumber(2));
}

// A publisher without a repository files TABLE by its name; a reader whose
// repository knows TABLE as 12 keeps it filed by name, as it came (type id
// 0, listed by name, not by id), finds it by the name and by the id, and
// publishes it again by name, so a third tool without a repository finds it.
TEST_F(ReadingElements, TypePublishedByNameIsKeptByNameAndFoundByTheId) {
  cliptest::TempRepository repo;
  // No connection is set, so the writer cannot turn TABLE into 12 and files the element by name.
  CClipboardExchange writer;
  writer.AddElement(CSqlNumber(7), "TABLE", "seven");
  COleDataSource source;
  writer.PublishCached(&source);
  COleDataObject data;
  data.Attach(&source);
  auto conn = repo.Connect();
  CClipboardExchange reader;
  reader.SetConnection(conn.get());
  CPtrArray elements;
  CStringArray texts;
  CString table("TABLE"), none;
  EXPECT_EQ(reader.DataObjQueryElements(&data, table, none, elements, &texts), 1);
  EXPECT_EQ(Listed(elements, texts), std::vector<std::string>{"7:seven"});
  EXPECT_EQ(reader.DataObjQueryElements(&data, CSqlNumber(12), elements, &texts), 1);
  ASSERT_EQ(Listed(elements, texts), std::vector<std::string>{"7:seven"});
  auto* record = static_cast<CClipElement*>(elements.GetAt(0));
  EXPECT_TRUE(*record->GetTypeId() == CSqlNumber(0)) << "the type id as published";
  EXPECT_STREQ(record->GetTypeName(), "TABLE");
  CSqlNumberArray ids;
  EXPECT_EQ(reader.DataObjQueryElementIds(&data, "TABLE", &ids, nullptr), 1);
  EXPECT_EQ(ids.GetSize(), 1);
  EXPECT_EQ(reader.DataObjQueryElementIds(&data, CSqlNumber(12), &ids, nullptr), 1);
  EXPECT_EQ(ids.GetSize(), 1);
  CSqlNumberArray types;
  // The load succeeded, yet the result is 0 because no type is listed by id.
  EXPECT_EQ(reader.DataObjQueryElementTypes(&data, &types), 0);
  EXPECT_EQ(types.GetSize(), 0);
  CStringArray names;
  ASSERT_EQ(reader.DataObjQueryElementTypeNames(&data, &names), 1);
  ASSERT_EQ(names.GetSize(), 1);
  EXPECT_EQ(names.GetAt(0), "TABLE");

  // Published again, cached and delayed: offered by name, as it came.
  for (bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "delayed" : "cached");
    // Nothing was ever added to the reader itself; what it publishes is what it loaded from the
    // first data object.
    COleDataSource again;
    if (delayed)
      reader.PublishDelayed(&again);
    else
      reader.PublishCached(&again);
    COleDataObject third;
    third.Attach(&again);
    // Without a repository this object can match by name alone, so it finds the element only if
    // the reader did not refile it under 12.
    CClipboardExchange unconnected;
    EXPECT_EQ(unconnected.DataObjQueryElements(&third, table, none, elements, &texts), 1);
    EXPECT_EQ(Listed(elements, texts), std::vector<std::string>{"7:seven"});
    EXPECT_EQ(unconnected.DataObjQueryElementTypeNames(&third, &names), 1);
    auto otherConn = repo.Connect();
    CClipboardExchange connected;
    connected.SetConnection(otherConn.get());
    EXPECT_EQ(connected.DataObjQueryElements(&third, CSqlNumber(12), elements, &texts), 1);
    EXPECT_EQ(Listed(elements, texts), std::vector<std::string>{"7:seven"});
  }
}

// The same element published under the id and by name in one payload: a
// query finds it once, the record nearer the end of the payload (the name's).
TEST_F(ReadingElements, AnElementInBothTablesIsFoundOnce) {
  cliptest::TempRepository repo;
  auto conn = repo.Connect();
  COleDataSource source;
  // The directory lists the type both ways, but both lead to the one format TABLE, whose list
  // mixes records with type id 12 and type id 0.
  Offer(source, kPrefix + "ELEMLIST", Directory({"12"}, {"TABLE"}));
  Offer(source, kPrefix + "TABLE",
        List({Record("7", "", "12", "TABLE"), Record("8", "", "12", "TABLE"),
              Record("7", "", "0", "TABLE")},
             {"by id", "eight", "by name"}));
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  x.SetConnection(conn.get());
  CPtrArray elements;
  CStringArray texts;
  CString table("TABLE"), none;
  // From the end, 7 is taken with the text "by name", then 8; the first record repeats id 7 and is
  // skipped, though it carries a different type id.
  EXPECT_EQ(x.DataObjQueryElements(&data, CSqlNumber(12), elements, &texts), 1);
  EXPECT_EQ(Listed(elements, texts), (std::vector<std::string>{"7:by name", "8:eight"}));
  EXPECT_EQ(x.DataObjQueryElements(&data, table, none, elements, &texts), 1);
  EXPECT_EQ(Listed(elements, texts), (std::vector<std::string>{"7:by name", "8:eight"}));
  // Leaving out the texts must not change which elements count as duplicates.
  EXPECT_EQ(x.DataObjQueryElements(&data, CSqlNumber(12), elements, nullptr), 1);
  EXPECT_EQ(elements.GetSize(), 2);
}

// One type filed under its id and, before the connection was set, under its
// name: both lists go out under the one format, and every element arrives.
TEST_F(ReadingElements, TypeSplitAcrossTheIdAndNameTablesLosesNothing) {
  cliptest::TempRepository repo;
  for (bool delayed : {false, true}) {
    auto writerConn = repo.Connect();
    CClipboardExchange writer;
    writer.AddElement(CSqlNumber(1), CSqlNumber(12), "by id");
    writer.AddElement(CSqlNumber(2), "TABLE", "by name");
    // The order matters: both adds come before the connection, so that TABLE is not resolved to
    // 12, and publishing comes after it, when the two lists are joined under one format.
    writer.SetConnection(writerConn.get());
    COleDataSource source;
    if (delayed)
      writer.PublishDelayed(&source);
    else
      writer.PublishCached(&source);
    COleDataObject data;
    data.Attach(&source);
    auto readerConn = repo.Connect();
    CClipboardExchange reader;
    reader.SetConnection(readerConn.get());
    CPtrArray elements;
    CStringArray texts;
    reader.DataObjQueryElements(&data, CSqlNumber(12), elements, &texts);
    EXPECT_EQ(Listed(elements, texts), (std::vector<std::string>{"2:by name", "1:by id"}))
        << (delayed ? "delayed" : "cached");
  }
}

// A directory naming 20,000 types the process never registered registers
// none of them: the process can still register formats afterwards.
TEST_F(ReadingElements, HostileDirectoryDoesNotFillTheFormatTable) {
  std::vector<std::string> names;
  // Windows gives registered formats the ids 0xC000 to 0xFFFF, which is 16,384 values. Registering
  // 20,000 names would use them all up.
  for (int i = 0; i < 20000; ++i) names.push_back("HOSTILE-" + std::to_string(i));
  COleDataSource source;
  Offer(source, kPrefix + "ELEMLIST", Directory({}, names));
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange reader;
  CStringArray found;
  EXPECT_EQ(reader.DataObjQueryElementTypeNames(&data, &found), 1);
  EXPECT_EQ(found.GetSize(), 20000);
  // The name must be one not registered before, since a known name gets its existing id back even
  // when no ids are left. Zero would mean failure.
  EXPECT_NE(RegisterClipboardFormatA("VORKEL-ARB/5000:REGISTERED AFTERWARDS"), 0u);
}

// The reverse of finding a name's list by id: the directory holds only the id 12, and the
// connection lets the name TABLE lead to it.
TEST_F(ReadingElements, ByNameQueryFindsListsPublishedUnderTheTypeId) {
  cliptest::TempRepository repo;
  auto conn = repo.Connect();
  COleDataSource source;
  Offer(source, kPrefix + "ELEMLIST", Directory({"12"}, {}));
  Offer(source, kPrefix + "TABLE", List({Record("7", "", "12", "TABLE")}, {"seven"}));
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  x.SetConnection(conn.get());
  CSqlNumberArray ids;
  CStringArray texts;
  EXPECT_EQ(x.DataObjQueryElementIds(&data, "TABLE", &ids, &texts), 1);
  ASSERT_EQ(ids.GetSize(), 1);
  EXPECT_TRUE(ids.GetAt(0) == CSqlNumber(7));
  EXPECT_EQ(texts.GetAt(0), "seven");
}

// Element list payloads from another tool that do not read whole: the load
// fails cleanly, the tables are emptied and the next query tries again.
TEST_F(ReadingElements, HostileElementListsFailCleanly) {
  const std::string good = Record("1", "", "0", "T");
  struct Case {
    const char* what;
    // Counts and lengths are stored low byte first and grow by escape: FF FF in place of a count
    // means that four more bytes hold it, and a string length goes from one byte to two to four in
    // the same way. FF, FF FF, FF FF 00 00 is thus a length of 65,535 with three characters behind
    // it. The text count 05 00 promises five texts where one follows.
    std::string payload;
  } cases[] = {
      {"empty", ""},
      {"half a count", Bytes("01")},
      {"count beyond data", Bytes("FF FF") + good},
      {"record cut", Word(1) + Str("1") + Str("")},
      {"string length 0xFFFF", Word(1) + Bytes("FF FF FF FF FF 00 00") + "abc"},
      {"string length 0xFFFFFFFF", Word(1) + Bytes("FF FF FF FF FF FF FF") + "abc"},
      {"string length 0xFFFE", Word(1) + Bytes("FF FE FF") + "abc"},
      {"no text list", Word(1) + good},
      {"text count beyond data", Word(1) + good + Bytes("05 00") + Str("a")},
      {"text count 0xFFFFFFFF", Word(1) + good + Bytes("FF FF FF FF FF FF") + Str("a")},
  };
  for (const Case& c : cases) {
    COleDataSource source;
    // OK has a list that reads whole, so the checks below show that one bad list empties the
    // tables of the good one as well.
    Offer(source, kPrefix + "ELEMLIST", Directory({}, {"OK", "T"}));
    Offer(source, kPrefix + "OK", List({Record("9", "", "0", "OK")}, {"fine"}));
    Offer(source, kPrefix + "T", c.payload);
    COleDataObject data;
    data.Attach(&source);
    CClipboardExchange x;
    // A bad list is reported through the return value, whereas a bad directory throws.
    EXPECT_EQ(x.DataObjLoadElements(&data), 0) << c.what;
    EXPECT_EQ(x.m_mapTypeNameElements.GetCount(), 0) << c.what;
    EXPECT_EQ(x.m_mapTypeNameTexts.GetCount(), 0) << c.what;
    CPtrArray elements;
    CString ok("OK"), none;
    EXPECT_EQ(x.DataObjQueryElements(&data, ok, none, elements, nullptr), 1) << c.what;
    EXPECT_EQ(elements.GetSize(), 0) << c.what;
    // Null marks that nothing is loaded, which makes the next query load again.
    EXPECT_EQ(x.m_pLoadedDataObject, nullptr) << c.what;
  }
}

// A text list shorter than the records is read as it is: missing texts are
// empty.
TEST_F(ReadingElements, ShortTextListGivesEmptyTexts) {
  COleDataSource source;
  Offer(source, kPrefix + "ELEMLIST", Directory({}, {"T"}));
  // Two records and one text: "a" goes to record 1 by position, and record 2 gets an empty text.
  Offer(source, kPrefix + "T", List({Record("1", "", "0", "T"), Record("2", "", "0", "T")}, {"a"}));
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  CPtrArray elements;
  CStringArray texts;
  CString t("T"), none;
  x.DataObjQueryElements(&data, t, none, elements, &texts);
  EXPECT_EQ(Listed(elements, texts), (std::vector<std::string>{"2:", "1:a"}));
}

// A directory that does not read leaves towards the caller as the class
// library's exception; the object stays usable.
TEST_F(ReadingElements, BrokenDirectoryThrowsAndLeavesObjectUsable) {
  // In order: five ids announced and one present; one id whose length claims 4,294,967,295
  // characters; no ids, then half of the name count; half of the id count.
  const std::string directories[] = {
      Bytes("05 00") + Str("12"),
      Word(1) + Bytes("FF FF FF FF FF FF FF"),
      Word(0) + Bytes("FF"),
      Bytes("01"),
  };
  for (const std::string& dir : directories) {
    COleDataSource bad;
    Offer(bad, kPrefix + "ELEMLIST", dir);
    COleDataObject data;
    data.Attach(&bad);
    CClipboardExchange x;
    CSqlNumberArray types;
    bool thrown = false;
    try {
      x.DataObjQueryElementTypes(&data, &types);
    } catch (CException* e) {
      thrown = true;
      // The class library throws exceptions by pointer, and whoever catches one must free it
      // through Delete.
      e->Delete();
    }
    EXPECT_TRUE(thrown) << cliptest::Hex(dir);
    EXPECT_EQ(x.m_pLoadedDataObject, nullptr);

    COleDataSource good;
    Offer(good, kPrefix + "ELEMLIST", Directory({}, {"T"}));
    Offer(good, kPrefix + "T", List({Record("1", "", "0", "T")}, {"a"}));
    COleDataObject goodData;
    goodData.Attach(&good);
    CStringArray names;
    // The same exchange object now reads a good source, which shows that the exception left no
    // half-loaded state behind.
    EXPECT_EQ(x.DataObjQueryElementTypeNames(&goodData, &names), 1);
    ASSERT_EQ(names.GetSize(), 1);
    EXPECT_EQ(names.GetAt(0), "T");
  }
}

TEST_F(ReadingElements, LoadTracesEachTypeItQueries) {
  DiagCapture diag({4740});
  COleDataSource source;
  Offer(source, kPrefix + "ELEMLIST", Directory({}, {"T", "GONE"}));
  Offer(source, kPrefix + "T", List({Record("1", "", "0", "T")}, {"a"}));
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  // Returns 1 although GONE has no payload, as a missing list does not fail the load.
  EXPECT_EQ(x.DataObjLoadElements(&data), 1);
  EXPECT_EQ(diag.Traces(), (std::vector<std::string>{"Query data object for type \"T\"\n",
                                                     "Added Element \"0\" ID=1[a]\n"}));
  // GONE has no payload: reported as a failed check, not traced.
  EXPECT_FALSE(diag.FailedLines().empty());
}

}  // namespace
