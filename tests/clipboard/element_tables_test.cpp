/*
 * Exercises the tables in which the exchange object files elements, driving it through its public
 * calls and then reading its maps directly. An element goes into a list under its type id or its
 * type name, and its text goes to the same index of a parallel text list, so the two must change
 * in step. Most checks compare list sizes after repeated adds, because a dropped duplicate shows
 * up as no growth. Some tests attach a temporary repository, whose dictionary turns type names
 * into ids and back and so decides which map receives an element.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clip_fixture.h"
#include "clipboard/exchange.h"
#include "platform/diag/diag_capture.h"

namespace {

// Gives null for an absent key, which lets tests check that a type was not filed. The cast is
// unchecked, so the table passed must be one of the two element maps; a text map would be read as
// the wrong class.
CPtrArray* Elements(CMapStringToOb& table, const char* key) {
  CObject* o = nullptr;
  return table.Lookup(key, o) ? static_cast<CPtrArray*>(o) : nullptr;
}
// Counterpart for the two text maps, with the same unchecked cast. The list found under a key runs
// parallel to the element list under that key.
CStringArray* Texts(CMapStringToOb& table, const char* key) {
  CObject* o = nullptr;
  return table.Lookup(key, o) ? static_cast<CStringArray*>(o) : nullptr;
}
// The index is zero-based, and the pointer still belongs to the list, so a caller that deletes it
// must also remove or replace the entry.
CClipElement* At(CPtrArray* list, int i) {
  return static_cast<CClipElement*>(list->GetAt(i));
}

std::vector<std::string> AddedTraces(const DiagCapture& diag) {
  std::vector<std::string> out;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // skips other traces.
  for (const std::string& t : diag.Traces())
    if (t.rfind("Added Element", 0) == 0) out.push_back(t);
  return out;
}

TEST(ElementTables, DuplicateIsDroppedSilently) {
  DiagCapture diag({4740});
  CClipboardExchange x;
  x.AddElement(CSqlNumber(7), CSqlNumber(12), "seven");
  x.AddElement(CSqlNumber(7), CSqlNumber(12), "seven");
  // The text is no part of an element's identity: ids 7 and 12 match the first record, so the
  // differing text is discarded and "seven" stays.
  x.AddElement(CSqlNumber(7), CSqlNumber(12), "other text");
  CPtrArray* list = Elements(x.m_mapTypeIdElements, "12");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetSize(), 1);
  ASSERT_EQ(Texts(x.m_mapTypeIdTexts, "12")->GetSize(), 1);
  EXPECT_EQ(Texts(x.m_mapTypeIdTexts, "12")->GetAt(0), "seven");
  // Three calls give one trace, so a dropped duplicate leaves no "Added Element" line of its own.
  EXPECT_EQ(AddedTraces(diag), std::vector<std::string>{"Added Element \"12\" ID=7[seven]\n"});
  // Mirrored into the dump with the file name.
  EXPECT_EQ(diag.Dumps(), std::vector<std::string>{"Added Element \"12\" ID=7[seven]\n"});
}

// Identity is the element id together with the second id, so id 7 may appear three times under
// type 12 with second ids 1, 2 and NULL.
TEST(ElementTables, SecondIdsTellRecordsApart) {
  CClipboardExchange x;
  const CSqlNumber one(1), two(2);
  CString a("a"), b("b"), c("c"), d("d");
  x.AddElement(CSqlNumber(7), &one, CSqlNumber(12), a);
  x.AddElement(CSqlNumber(7), &two, CSqlNumber(12), b);
  x.AddElement(CSqlNumber(7), nullptr, CSqlNumber(12), c);
  // Two NULL second ids are equal: this one is a duplicate of the previous.
  x.AddElement(CSqlNumber(7), nullptr, CSqlNumber(12), d);
  // Repeats the pair (7, 2) from two entries back, so the test must look beyond the last element.
  // Text "d" appears nowhere in the result.
  x.AddElement(CSqlNumber(7), &two, CSqlNumber(12), d);
  CPtrArray* list = Elements(x.m_mapTypeIdElements, "12");
  ASSERT_EQ(list->GetSize(), 3);
  EXPECT_TRUE(*At(list, 0)->GetSecondId() == one);
  EXPECT_TRUE(*At(list, 1)->GetSecondId() == two);
  // A null pointer passed as second id is stored as a NULL number, so the getter still returns
  // something that can be dereferenced.
  EXPECT_TRUE(At(list, 2)->GetSecondId()->is_null());
  CStringArray* texts = Texts(x.m_mapTypeIdTexts, "12");
  ASSERT_EQ(texts->GetSize(), 3);
  EXPECT_EQ(texts->GetAt(0), "a");
  EXPECT_EQ(texts->GetAt(1), "b");
  EXPECT_EQ(texts->GetAt(2), "c");
}

// The duplicate test by index answers what a walk answers for ids laid out
// in every way a list may hold them: runs that share the index's slot groups,
// strides that land on one slot of many groups, both signs, magnitudes past
// 64 bits, fractions, and second ids beside NULL ones. Each set is added
// twice (the second time adds nothing) and then with every id moved by one
// (adding exactly the ids it did not hold yet).
TEST(ElementTables, DuplicateTestHoldsForEveryLayoutOfIds) {
  struct Layout {
    const char* name;
    std::function<std::string(int)> id;  // the i-th id's text
    bool withSecond;
  };
  const int n = 3000;
  // In "a run, second ids", i = 7 gives id 2 with second id 1. In "both signs", i = 0 and i = 1
  // both give 0, so 3000 calls make 2999 distinct ids. "Past 64 bits" starts at
  // 18446744073709551600 and crosses 2^64 at i = 16.
  const std::vector<Layout> layouts = {
      {"a run", [](int i) { return std::to_string(i + 1); }, false},
      {"a run, second ids", [](int i) { return std::to_string(i / 3); }, true},
      {"stride 8", [](int i) { return std::to_string(8L * i); }, false},
      {"stride 2^17", [](int i) { return std::to_string(131072L * i); }, false},
      {"both signs", [](int i) { return std::to_string(i % 2 ? i / 2 : -(i / 2)); }, false},
      {"past 64 bits", [](int i) { return "18446744073709551" + std::to_string(600 + i); }, false},
      {"fractions", [](int i) { return std::to_string(i) + ".5"; }, false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // The set is the reference answer: it keeps distinct pairs of id and second id, so its size is
    // the length the list should have.
    std::set<std::pair<std::string, std::string>> expected;
    CClipboardExchange x;
    auto add = [&](int shift) {
      for (int i = 0; i < n; ++i) {
        const CSqlNumber id(layout.id(i + shift).c_str());
        const CSqlNumber second(layout.withSecond ? (i + shift) % 3 : 0);
        CString text("t");
        x.AddElement(id, layout.withSecond ? &second : nullptr, CSqlNumber(12), text);
        char idText[64] = {0};
        // The key is the number's own text rather than the layout's, so two spellings of one value
        // would count once.
        id.to_char(idText, sizeof idText, nullptr);
        expected.insert({idText, layout.withSecond ? std::to_string((i + shift) % 3) : "NULL"});
      }
    };
    add(0);
    ASSERT_EQ(Elements(x.m_mapTypeIdElements, "12")->GetSize(), static_cast<int>(expected.size()));
    add(0);
    EXPECT_EQ(Elements(x.m_mapTypeIdElements, "12")->GetSize(), static_cast<int>(expected.size()));
    // Indexes now run from 1 to 3000. Just the last is new, for example id 3001 in the plain run
    // or -1500 in "both signs", so the list grows by one.
    add(1);
    EXPECT_EQ(Elements(x.m_mapTypeIdElements, "12")->GetSize(), static_cast<int>(expected.size()));
    EXPECT_EQ(Texts(x.m_mapTypeIdTexts, "12")->GetSize(), static_cast<int>(expected.size()));
  }
}

// The index must agree with a walk of the list even when another caller
// changed the list behind the exchange object's back.
TEST(ElementTables, DuplicateTestSurvivesOutsideChangesToTheList) {
  CClipboardExchange x;
  for (int i = 1; i <= 100; ++i) x.AddElement(CSqlNumber(i), CSqlNumber(12), "t");
  CPtrArray* list = nullptr;
  CStringArray* texts = nullptr;
  x.FindOrCreateTypeIdLists(CSqlNumber(12), &list, &texts);
  ASSERT_EQ(list->GetSize(), 100);
  // Someone removes element 50 and its text directly.
  delete At(list, 49);
  // Ids start at 1, so index 49 holds element 50. The text at that index goes too, or later texts
  // would sit beside the wrong elements.
  list->RemoveAt(49);
  texts->RemoveAt(49);
  // Id 50 is free again and is appended at index 99. Id 51 has moved from index 50 to 49 and must
  // still be found, so the size returns to 100.
  x.AddElement(CSqlNumber(50), CSqlNumber(12), "again");
  x.AddElement(CSqlNumber(51), CSqlNumber(12), "dup");
  ASSERT_EQ(list->GetSize(), 100);
  EXPECT_TRUE(*At(list, 99)->GetElementId() == CSqlNumber(50));
  // And clears the list: everything can be added anew.
  CClipboardExchange::ClearElementList(list);
  // Clearing the element list does not touch the texts, so the caller empties them separately.
  texts->RemoveAll();
  x.AddElement(CSqlNumber(1), CSqlNumber(12), "t");
  EXPECT_EQ(list->GetSize(), 1);
}

// Whatever a host does to a list it was handed, at any time after, the
// duplicate test answers what the walk of the list answers.
TEST(ElementTables, DuplicateTestFollowsEditsOfAHandedOutList) {
  // The cases share one list and run in order, each building on the edits before it. The last
  // edits nothing and relies on the third having replaced element 3.
  struct Case {
    const char* what;
    std::function<void(CPtrArray*)> edit;
    int added;     // the element id added after the edit
    bool dropped;  // as a duplicate
  } cases[] = {
      {"id edited in place",
       [](CPtrArray* l) { *At(l, 0)->GetElementId() = CSqlNumber(500); }, 500, true},
      {"second id edited in place",
       [](CPtrArray* l) {
         // The entry changes from (2, NULL) to (600, 9), which frees the pair (2, NULL), so adding
         // 2 must append.
         const CSqlNumber nine(9);
         *At(l, 1)->GetSecondId() = nine;
         *At(l, 1)->GetElementId() = CSqlNumber(600);
       },
       2, false},
      {"entry replaced with SetAt",
       [](CPtrArray* l) {
         // SetAt just overwrites the pointer, so the old element has to be deleted first or it
         // would leak.
         delete At(l, 2);
         l->SetAt(2, new CClipElement(CSqlNumber(700), nullptr, CSqlNumber(12), "", nullptr,
                                      nullptr));
       },
       700, true},
      {"replaced entry's old id is free", [](CPtrArray*) {}, 3, false},
  };
  CClipboardExchange x;
  for (int i = 1; i <= 5; ++i) x.AddElement(CSqlNumber(i), CSqlNumber(12), "t");
  CPtrArray* list = nullptr;
  x.FindOrCreateTypeIdLists(CSqlNumber(12), &list, nullptr);
  x.AddElement(CSqlNumber(6), CSqlNumber(12), "t");  // the host keeps its pointer meanwhile
  for (const Case& c : cases) {
    c.edit(list);
    // Taken after the edit, so the comparison measures the add alone.
    const int before = list->GetSize();
    x.AddElement(CSqlNumber(c.added), CSqlNumber(12), "t");
    EXPECT_EQ(list->GetSize(), c.dropped ? before : before + 1) << c.what;
  }
  // The records of a query are the host's to change as well.
  COleDataSource source;
  x.PublishCached(&source);
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange reader;
  CPtrArray got;
  reader.DataObjQueryElements(&data, CSqlNumber(12), got, nullptr);
  ASSERT_GT(got.GetSize(), 0);
  *static_cast<CClipElement*>(got.GetAt(0))->GetElementId() = CSqlNumber(900);
  const int size = got.GetSize();
  // The edited record now carries id 900, so this add must be dropped; otherwise the second query
  // would return one record more.
  reader.AddElement(CSqlNumber(900), CSqlNumber(12), "t");
  reader.DataObjQueryElements(&data, CSqlNumber(12), got, nullptr);
  EXPECT_EQ(got.GetSize(), size);
}

TEST(ElementTables, FilingWithoutConnection) {
  CClipboardExchange x;
  x.AddElement(CSqlNumber(7), "TABLE", "by name");
  x.AddElement(CSqlNumber(8), CSqlNumber(12), "by id");
  x.AddElement(CSqlNumber(9), CSqlNumber(0), "id zero");

  CPtrArray* named = Elements(x.m_mapTypeNameElements, "TABLE");
  ASSERT_NE(named, nullptr);
  ASSERT_EQ(named->GetSize(), 1);
  // With no dictionary to ask, a type given by name gets id 0, not NULL. A failed lookup through a
  // connection gives NULL instead.
  EXPECT_TRUE(*At(named, 0)->GetTypeId() == CSqlNumber(0));
  EXPECT_STREQ(At(named, 0)->GetTypeName(), "TABLE");

  CPtrArray* byId = Elements(x.m_mapTypeIdElements, "12");
  ASSERT_NE(byId, nullptr);
  EXPECT_STREQ(At(byId, 0)->GetTypeName(), "");

  // Type id 0 has no id key: it is filed by the (empty) name.
  CPtrArray* zero = Elements(x.m_mapTypeNameElements, "");
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->GetSize(), 1);
  EXPECT_EQ(Elements(x.m_mapTypeIdElements, "0"), nullptr);
}

TEST(ElementTables, FilingWithConnectionTranslates) {
  cliptest::TempRepository repo;
  // Declared before the exchange object, which is handed a plain pointer, so the connection is
  // destroyed after it.
  auto conn = repo.Connect();
  CClipboardExchange x;
  x.SetConnection(conn.get());

  x.AddElement(CSqlNumber(7), "TABLE", "by name");
  x.AddElement(CSqlNumber(8), CSqlNumber(15), "by id");
  x.AddElement(CSqlNumber(9), "UNKNOWN", "not in the dictionary");

  CPtrArray* t12 = Elements(x.m_mapTypeIdElements, "12");
  ASSERT_NE(t12, nullptr);
  EXPECT_TRUE(*At(t12, 0)->GetTypeId() == CSqlNumber(12));
  EXPECT_STREQ(At(t12, 0)->GetTypeName(), "TABLE");
  // The name was translated to id 12 before filing, so no second list exists under the name.
  EXPECT_EQ(Elements(x.m_mapTypeNameElements, "TABLE"), nullptr);

  CPtrArray* t15 = Elements(x.m_mapTypeIdElements, "15");
  ASSERT_NE(t15, nullptr);
  EXPECT_STREQ(At(t15, 0)->GetTypeName(), "VIEW");

  CPtrArray* unknown = Elements(x.m_mapTypeNameElements, "UNKNOWN");
  ASSERT_NE(unknown, nullptr);
  EXPECT_TRUE(At(unknown, 0)->GetTypeId()->is_null());

  // Starts non-empty to show that a successful translation clears the second string.
  CString name, second("x");
  x.TypeNameFromId(CSqlNumber(12), name, second);
  EXPECT_EQ(name, "TABLE");
  EXPECT_TRUE(second.IsEmpty());
  CString table("TABLE");
  EXPECT_TRUE(x.TypeIdFromName(table, second) == CSqlNumber(12));
}

// With no connection the output strings keep their contents, so a caller must not take them for a
// result; the id lookup answers 0.
TEST(ElementTables, TranslationWithoutConnectionLeavesArgumentsAlone) {
  CClipboardExchange x;
  CString name("keep"), second("this");
  x.TypeNameFromId(CSqlNumber(12), name, second);
  EXPECT_EQ(name, "keep");
  EXPECT_EQ(second, "this");
  EXPECT_TRUE(x.TypeIdFromName(name, second) == CSqlNumber(0));
}

TEST(ElementTables, RemovingTypes) {
  cliptest::TempRepository repo;
  auto conn = repo.Connect();
  DiagCapture diag({4740});
  CClipboardExchange x;
  x.AddElement(CSqlNumber(1), CSqlNumber(12), "a");
  x.AddElement(CSqlNumber(2), "LOOSE", "b");

  x.RemoveElementType(CSqlNumber(99));
  x.RemoveElementType("MISSING");
  EXPECT_EQ(diag.Traces(), (std::vector<std::string>{
                               "Added Element \"12\" ID=1[a]\n", "Added Element \"0\" ID=2[b]\n",
                               "Warning: no such element type ID\"99\"\n",
                               "Warning: no such element type NAME\"MISSING\"\n"}));
  // Drops the traces so far, so that the later check for no traces covers just the removals that
  // succeed.
  diag.Clear();

  x.RemoveElementType("LOOSE");
  EXPECT_EQ(x.m_mapTypeNameElements.GetCount(), 0);
  EXPECT_EQ(x.m_mapTypeNameTexts.GetCount(), 0);

  // With a connection, the name TABLE removes the type id 12.
  x.SetConnection(conn.get());
  // Element 1 was filed under id 12 before the connection was set; the dictionary now maps the
  // name to that key, so both id maps end up empty.
  CString table("TABLE"), second;
  x.RemoveElementType(table, second);
  EXPECT_EQ(x.m_mapTypeIdElements.GetCount(), 0);
  EXPECT_EQ(x.m_mapTypeIdTexts.GetCount(), 0);
  EXPECT_TRUE(diag.Traces().empty());

  CString gone("GONE");
  x.RemoveElementType(gone, second);
  EXPECT_EQ(diag.Traces(),
            std::vector<std::string>{"Warning: no such element type NAME\"GONE\"\n"});
}

TEST(ElementTables, ClearingEmptiesEverything) {
  CClipboardExchange x;
  x.AddElement(CSqlNumber(1), CSqlNumber(12), "a");
  x.AddElement(CSqlNumber(2), "N", "b");
  x.AddElementType("EMPTY");
  // A mere non-null marker, not a real data object: the clear has to reset the pointer without
  // using what it points to.
  x.m_pLoadedDataObject = reinterpret_cast<COleDataObject*>(&x);
  x.ClearElementTables();
  EXPECT_EQ(x.m_mapTypeIdElements.GetCount(), 0);
  EXPECT_EQ(x.m_mapTypeIdTexts.GetCount(), 0);
  EXPECT_EQ(x.m_mapTypeNameElements.GetCount(), 0);
  EXPECT_EQ(x.m_mapTypeNameTexts.GetCount(), 0);
  EXPECT_EQ(x.m_pLoadedDataObject, nullptr);
  // The tables work again after a clear.
  x.AddElement(CSqlNumber(1), CSqlNumber(12), "a");
  EXPECT_EQ(Elements(x.m_mapTypeIdElements, "12")->GetSize(), 1);
}

TEST(ElementTables, ClearElementListSkipsNullEntries) {
  CPtrArray list;
  list.Add(new CClipElement());
  list.Add(nullptr);
  list.Add(new CClipElement());
  // The clear deletes the elements as well as emptying the array, so the test does not free them
  // itself.
  CClipboardExchange::ClearElementList(&list);
  EXPECT_EQ(list.GetSize(), 0);
  CClipboardExchange::ClearElementList(nullptr);
}

TEST(ElementTables, AddElementRecordKeepsAllSixValues) {
  CClipboardExchange x;
  const CSqlNumber second(3), e1(4), e2(5);
  CClipElement record(CSqlNumber(9), &second, CSqlNumber(12), "TABLE", &e1, &e2);
  CString text("nine");
  x.AddElementRecord(record, text);
  CPtrArray* list = Elements(x.m_mapTypeIdElements, "12");
  ASSERT_EQ(list->GetSize(), 1);
  CClipElement* stored = At(list, 0);
  // The tables keep their own copy, so the caller's record may live on the stack and go away
  // afterwards.
  EXPECT_NE(stored, &record);
  EXPECT_TRUE(*stored->GetElementId() == CSqlNumber(9));
  EXPECT_TRUE(*stored->GetSecondId() == second);
  EXPECT_TRUE(*stored->GetExtraNumber1() == e1);
  EXPECT_TRUE(*stored->GetExtraNumber2() == e2);
  EXPECT_STREQ(stored->GetTypeName(), "TABLE");
}

}  // namespace
