/*
 * Exercises the parts of the exchange object that read context from a data object: session,
 * connect text, tool, container, config and workarea. The tests either let a second exchange
 * object publish the values or offer hand-built payloads under literal format names, then attach a
 * COleDataObject to the source and query it. Queries return 1 or 0 and fill output arguments,
 * while availability tests look at formats without giving a value back. Format names are cached
 * for the whole process, so the fixture clears that cache before each test.
 */
#include <gtest/gtest.h>

#include "clip_fixture.h"
#include "clipboard/exchange.h"
#include "platform/diag/diag_capture.h"

namespace {

using cliptest::Bytes;
using cliptest::Str;

// The tests spell this prefix out instead of taking it from the exchange class, so a changed
// prefix in published names makes the lookups here fail.
const std::string kPrefix = "VORKEL-ARB/5000:";

// Goes through assignment from int, so each context number reaches the constructor as a
// CDXReference that holds a value.
CDXReference Ref(int v) {
  CDXReference r;
  r = v;
  return r;
}

class Reading : public ::testing::Test {
 protected:
  // The cache is static and outlives any one exchange object. Without the reset, a session format
  // name fixed in one test would decide what the next test finds.
  void SetUp() override { CClipboardExchange::ResetFormatCacheForTesting(); }
};

TEST_F(Reading, ContextValuesReadBackThroughAnotherObject) {
  // The numbers all differ, so a swapped argument shows up on reading: 40 is the workarea, 12 and
  // 3 the container id and version, 8 and 9 the config id and version.
  CClipboardExchange writer("conn text", Ref(40), Ref(12), Ref(3), Ref(8), Ref(9));
  writer.SetTool("my tool");
  COleDataSource source;
  writer.PublishCached(&source);
  COleDataObject data;
  data.Attach(&source);

  CClipboardExchange reader;
  EXPECT_EQ(reader.DataObjHasSession(&data), 1);
  EXPECT_EQ(reader.DataObjHasConnect(&data), 1);
  EXPECT_EQ(reader.DataObjHasTool(&data), 1);
  EXPECT_EQ(reader.DataObjHasContainer(&data), 1);
  EXPECT_EQ(reader.DataObjHasConfig(&data), 1);
  EXPECT_EQ(reader.DataObjHasWorkarea(&data), 1);
  // The writer was given context but no elements, and then no element directory is published.
  EXPECT_EQ(reader.DataObjHasElemList(&data), 0);

  CString connect, tool;
  EXPECT_EQ(reader.DataObjQueryConnect(&data, connect), 1);
  EXPECT_EQ(connect, "conn text");
  EXPECT_EQ(reader.DataObjQueryTool(&data, tool), 1);
  EXPECT_EQ(tool, "my tool");
  CSqlNumber id, version;
  EXPECT_EQ(reader.DataObjQueryContainer(&data, &id, &version), 1);
  EXPECT_TRUE(id == CSqlNumber(12) && version == CSqlNumber(3));
  EXPECT_EQ(reader.DataObjQueryConfig(&data, &id, &version), 1);
  EXPECT_TRUE(id == CSqlNumber(8) && version == CSqlNumber(9));
  CSqlNumber workarea;
  EXPECT_EQ(reader.DataObjQueryWorkarea(&data, &workarea), 1);
  EXPECT_TRUE(workarea == CSqlNumber(40));
}

TEST_F(Reading, QueriesTraceTheirPieces) {
  DiagCapture diag({4740});
  COleDataSource source;
  cliptest::Offer(source, kPrefix + "CONTAINER", Str("(12,3)"));
  cliptest::Offer(source, kPrefix + "CONFIG", Str("(5,6)"));
  cliptest::Offer(source, kPrefix + "WORKAREA", Str("77"));
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  CSqlNumber id, version, workarea;
  EXPECT_EQ(x.DataObjQueryContainer(&data, &id, &version), 1);
  // Both outputs may be null. The payload is still read, and the trace below still carries both
  // numbers.
  EXPECT_EQ(x.DataObjQueryContainer(&data, nullptr, nullptr), 1);
  EXPECT_EQ(x.DataObjQueryConfig(&data, &id, nullptr), 1);
  EXPECT_TRUE(id == CSqlNumber(5));
  EXPECT_EQ(x.DataObjQueryWorkarea(&data, &workarea), 1);
  EXPECT_TRUE(workarea == CSqlNumber(77));
  EXPECT_EQ(diag.Traces(),
            (std::vector<std::string>{"DataObjQueryContainer returns CONTAINERID=12,3\n",
                                      "DataObjQueryContainer returns CONTAINERID=12,3\n",
                                      "DataObjQueryConfig returns CONFIGID=5,6\n",
                                      "DataObjQueryConfig returns WORKAREAID=77\n"}));
  // Every trace is expected in the dump output as well, with the same text and in the same order.
  EXPECT_EQ(diag.Dumps(), diag.Traces());
}

// Pair texts of other forms are cut where the three characters are, and
// never read outside the text.
TEST_F(Reading, PairTextsOfOtherForms) {
  // A missing character moves or empties a piece. In "12,3)" there is no opening bracket, so the
  // first piece starts at the beginning. In "(12,3" nothing closes the second piece, so it comes
  // out empty. In ")(," the closing bracket stands before the comma, and both pieces are empty.
  struct Case {
    std::string text;
    const char* first;
    const char* second;
  } cases[] = {
      {"(12,3)", "12", "3"}, {"12,3)", "12", "3"}, {"(12,3", "12", ""},
      {")(,", "", ""},       {"", "", ""},         {"(,)", "", ""},
  };
  for (const Case& c : cases) {
    DiagCapture diag;
    COleDataSource source;
    cliptest::Offer(source, kPrefix + "CONTAINER", Str(c.text));
    COleDataObject data;
    data.Attach(&source);
    CClipboardExchange x;
    // Both start as non-null, so a null id afterwards can only come from the query.
    CSqlNumber id(1), version(1);
    // A malformed pair still counts as found: the result is 1 and only the pieces suffer.
    EXPECT_EQ(x.DataObjQueryContainer(&data, &id, &version), 1) << c.text;
    ASSERT_EQ(diag.Traces().size(), 1u);
    EXPECT_EQ(diag.Traces()[0], std::string("DataObjQueryContainer returns CONTAINERID=") +
                                    c.first + "," + c.second + "\n")
        << c.text;
    // An empty first piece must become null and not zero. The second piece is checked only through
    // the trace text.
    EXPECT_EQ(id.is_null() != 0, *c.first == '\0') << c.text;
  }
}

TEST_F(Reading, MissingFormatsGiveZeroAndNullOutputs) {
  COleDataSource source;
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  // Non-null starting values prove that a failed query overwrites its number outputs with null.
  CSqlNumber id(1), version(2), workarea(3);
  EXPECT_EQ(x.DataObjQueryContainer(&data, &id, &version), 0);
  EXPECT_TRUE(id.is_null() && version.is_null());
  EXPECT_EQ(x.DataObjQueryWorkarea(&data, &workarea), 0);
  EXPECT_TRUE(workarea.is_null());
  // Strings follow another rule than numbers: on failure the caller's text keeps its old content.
  CString text("untouched");
  EXPECT_EQ(x.DataObjQueryConnect(&data, text), 0);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(x.DataObjIsSameContainer(&data), 0);
  // A null data object is refused, not dereferenced.
  EXPECT_EQ(x.DataObjQueryConnect(nullptr, text), 0);
  EXPECT_EQ(x.DataObjHasTool(nullptr), 0);
}

// String payloads that do not read whole: each is reported as missing and
// leaves the caller's text as it was.
TEST_F(Reading, TruncatedStringsReadAsMissing) {
  // These bytes follow the class library's string format: a one-byte length, or FF and a two-byte
  // length, or FF FF FF and a four-byte length, low byte first. FF 2C 01 therefore announces
  // 0x012C, or 300 characters, of which only 10 follow.
  const std::string payloads[] = {
      "",                                        // no length at all
      Bytes("05") + "abc",                       // short of its length
      Bytes("FF"),                               // WORD length missing
      Bytes("FF 2C 01") + std::string(10, 'x'),  // 300 announced
      Bytes("FF FE FF") + "x",                   // 65534
      Bytes("FF FF FF FF FF"),                   // DWORD length cut
      Bytes("FF FF FF FF FF FF FF") + "xyz",     // 0xFFFFFFFF
      Bytes("FF FF FF FF FF 00 00") + "x",       // 0x0000FFFF
  };
  for (const std::string& p : payloads) {
    COleDataSource source;
    // The same broken string is offered under all five formats, because each of these queries
    // reads its payload as one string.
    cliptest::Offer(source, kPrefix + "CONNECT", p);
    cliptest::Offer(source, kPrefix + "TOOL", p);
    cliptest::Offer(source, kPrefix + "CONTAINER", p);
    cliptest::Offer(source, kPrefix + "CONFIG", p);
    cliptest::Offer(source, kPrefix + "WORKAREA", p);
    COleDataObject data;
    data.Attach(&source);
    CClipboardExchange x;
    // The payloads hold unprintable bytes, so failure messages show them in hex.
    const std::string hex = cliptest::Hex(p);
    CString text("before");
    EXPECT_EQ(x.DataObjQueryConnect(&data, text), 0) << hex;
    EXPECT_EQ(x.DataObjQueryTool(&data, text), 0) << hex;
    EXPECT_EQ(text, "before") << hex;
    // Set afresh for each payload, so the null check cannot pass on a value left by an earlier
    // round.
    CSqlNumber id(1), version(1);
    EXPECT_EQ(x.DataObjQueryContainer(&data, &id, &version), 0) << hex;
    EXPECT_TRUE(id.is_null() && version.is_null()) << hex;
    EXPECT_EQ(x.DataObjQueryConfig(&data, &id, &version), 0) << hex;
    EXPECT_EQ(x.DataObjQueryWorkarea(&data, &id), 0) << hex;
    // A container that cannot be read never matches, even though the format itself is present.
    EXPECT_EQ(x.DataObjIsSameContainer(&data), 0) << hex;
  }
}

TEST_F(Reading, SameContainerWhenIdOrVersionMatches) {
  COleDataSource source;
  cliptest::Offer(source, kPrefix + "CONTAINER", Str("(12,3)"));
  COleDataObject data;
  data.Attach(&source);
  // One equal number is enough. Against the offered (12,3), the pair 99,3 matches by version and
  // 12,99 by id, while 99,98 shares neither and gives 0.
  struct Case {
    int id, version;
    BOOL same;
  } cases[] = {{12, 3, 1}, {99, 3, 1}, {12, 99, 1}, {99, 98, 0}};
  for (const Case& c : cases) {
    CClipboardExchange x("", Ref(0), Ref(c.id), Ref(c.version));
    EXPECT_EQ(x.DataObjIsSameContainer(&data), c.same) << c.id << "," << c.version;
  }
}

TEST_F(Reading, AvailabilityTestsTraceTheFunction) {
  DiagCapture diag({256});
  COleDataSource source;
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  // Nothing is offered by the source, so the results are ignored here and only the diagnostic
  // records count.
  x.DataObjHasSession(&data);
  x.DataObjHasConnect(&data);
  x.DataObjHasTool(&data);
  x.DataObjHasContainer(&data);
  x.DataObjHasConfig(&data);
  x.DataObjHasWorkarea(&data);
  x.DataObjHasElemList(&data);
  x.DataObjHasElementType(&data, CSqlNumber(12));
  x.DataObjHasElementType(&data, "TABLE");
  int functionTraces = 0;
  for (const DiagRecord& r : diag.All()) {
    EXPECT_EQ(r.kind, DiagRecord::kTraceFunction);
    EXPECT_EQ(r.file, "tqcclipm");
    ++functionTraces;
  }
  // Nine calls leave six records, so three of them write no function trace that this capture sees.
  EXPECT_EQ(functionTraces, 6);
  // Drops the six earlier records so that the next count covers one call alone.
  diag.Clear();
  x.DataObjIsSameContainer(&data);  // its own trace and DataObjHasContainer's
  EXPECT_EQ(diag.All().size(), 2u);
}

TEST_F(Reading, ElementTypeAvailability) {
  cliptest::TempRepository repo;
  auto conn = repo.Connect();
  COleDataSource source;
  // Two zero counts make a list with no records and no texts. Its content does not matter here, as
  // only the presence of the format is tested.
  cliptest::Offer(source, kPrefix + "TABLE", Bytes("00 00 00 00"));
  cliptest::Offer(source, kPrefix + "LOOSE", Bytes("00 00 00 00"));
  COleDataObject data;
  data.Attach(&source);
  CClipboardExchange x;
  EXPECT_EQ(x.DataObjHasElementType(&data, "TABLE"), 1);
  // Without a connection the id 12 cannot be turned into the name TABLE, so nothing is left to add
  // to the prefix and no offered format matches.
  EXPECT_EQ(x.DataObjHasElementType(&data, CSqlNumber(12)), 0);  // bare prefix
  EXPECT_EQ(x.DataObjHasElementType(&data, CSqlNumber(0)), 0);
  x.SetConnection(conn.get());
  // The same call now succeeds, because the repository translates 12 to TABLE.
  EXPECT_EQ(x.DataObjHasElementType(&data, CSqlNumber(12)), 1);
  CString name("TABLE"), second("ignored");
  EXPECT_EQ(x.DataObjHasElementType(&data, name, second), 1);
  // LOOSE is found by its name alone, so a name need not be known to the repository.
  EXPECT_EQ(x.DataObjHasElementType(&data, "LOOSE"), 1);
  EXPECT_EQ(x.DataObjHasElementType(&data, "VIEW"), 0);
}

TEST_F(Reading, SessionFormatIsFixedByFirstUse) {
  cliptest::TempRepository repo;
  auto conn = repo.Connect();
  COleDataSource unbound;
  cliptest::Offer(unbound, kPrefix + "SESSION:", Str(""));
  COleDataObject data;
  data.Attach(&unbound);

  CClipboardExchange x;
  // This first call builds and caches the session format name while the object still has no
  // session.
  EXPECT_EQ(x.DataObjHasSession(&data), 1);
  ASSERT_EQ(x.SetConnection(conn.get()), 1);
  EXPECT_EQ(x.m_strSession, cliptest::kRepoUuid);
  // The name was fixed with the empty session text.
  EXPECT_EQ(x.DataObjHasSession(&data), 1);

  // Clearing the cache makes the next call build the name again, this time with the session taken
  // from the repository. The bound source then matches and the unbound one no longer does.
  CClipboardExchange::ResetFormatCacheForTesting();
  COleDataSource bound;
  cliptest::Offer(bound, kPrefix + "SESSION:" + cliptest::kRepoUuid, Str(cliptest::kRepoUuid));
  COleDataObject boundData;
  boundData.Attach(&bound);
  EXPECT_EQ(x.DataObjHasSession(&boundData), 1);
  EXPECT_EQ(x.DataObjHasSession(&data), 0);
}

TEST_F(Reading, SetConnectionFailures) {
  CClipboardExchange x;
  // A recognisable old value shows whether a failed call touches the session.
  x.m_strSession = "old";

  CDXConnection notConnected;
  // A result of 0 does not mean that nothing changed: the connection pointer is replaced, and only
  // the session text stays as it was.
  EXPECT_EQ(x.SetConnection(&notConnected), 0);
  EXPECT_EQ(x.m_pConnection, &notConnected);
  EXPECT_EQ(x.m_strSession, "old");
  // Translation now goes through that connection, which knows no type.
  CString name("TABLE"), second;
  EXPECT_TRUE(x.TypeIdFromName(name, second).is_null());

  // This repository does connect but has no uuid to give, so SetConnection fails at a later point
  // than above, with the same outcome: new pointer, old session.
  cliptest::TempRepository noUuid({}, false);
  auto conn = noUuid.Connect();
  EXPECT_EQ(x.SetConnection(conn.get()), 0);
  EXPECT_EQ(x.m_pConnection, conn.get());
  EXPECT_EQ(x.m_strSession, "old");
}

}  // namespace
