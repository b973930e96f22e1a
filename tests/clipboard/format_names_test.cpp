/*
 * Checks which clipboard format each getter returns, by registering the expected name and
 * comparing ids: the same name gives the same id for as long as the session lasts. Names are a
 * common prefix plus a fixed word or an element type's name, and a connection is needed to get
 * from a type id to that name. The session format is cached for the whole process and shared by
 * all exchange objects, so its name depends on who asks first.
 */
#include <gtest/gtest.h>

#include "clip_fixture.h"
#include "clipboard/exchange.h"
#include "platform/win/clipformat.h"

namespace {

// Registered ids lie between 0xC000 and 0xFFFF, so narrowing the result to the 16-bit CLIPFORMAT
// loses nothing.
CLIPFORMAT Id(const std::string& name) {
  return static_cast<CLIPFORMAT>(RegisterClipboardFormatA(name.c_str()));
}

class FormatNames : public ::testing::Test {
 protected:
  // Without this, the session name fixed by one test would carry over to the next, and results
  // would depend on the order in which tests run.
  void SetUp() override { CClipboardExchange::ResetFormatCacheForTesting(); }
};

TEST_F(FormatNames, FixedFormatsCarryTheirNames) {
  CClipboardExchange x;
  const std::string p = "VORKEL-ARB/5000:";
  struct Case {
    CLIPFORMAT (CClipboardExchange::*get)();
    const char* suffix;
  } cases[] = {
      {&CClipboardExchange::GetContainerFormat, "CONTAINER"},
      {&CClipboardExchange::GetConfigFormat, "CONFIG"},
      {&CClipboardExchange::GetWorkareaFormat, "WORKAREA"},
      {&CClipboardExchange::GetElemListFormat, "ELEMLIST"},
      {&CClipboardExchange::GetConnectFormat, "CONNECT"},
      {&CClipboardExchange::GetToolFormat, "TOOL"},
      {&CClipboardExchange::GetSessionFormat, "SESSION:"},
  };
  for (const Case& c : cases) {
    const CLIPFORMAT first = (x.*c.get)();
    // A failed registration returns 0, which this lower bound catches too.
    EXPECT_GE(first, 0xC000) << c.suffix;
    EXPECT_EQ(first, (x.*c.get)()) << c.suffix;
    EXPECT_EQ(first, Id(p + c.suffix)) << c.suffix;
    char name[64] = {0};
    ASSERT_GT(GetClipboardFormatNameA(first, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), p + c.suffix);
  }
  // The default tool text is the tool format's own name.
  EXPECT_EQ(Id(x.m_strTool.str()), x.GetToolFormat());
}

TEST_F(FormatNames, SessionNameIsFixedByItsFirstUse) {
  CClipboardExchange empty;
  CClipboardExchange bound;
  bound.m_strSession = cliptest::kRepoUuid;
  // The order of these two calls is the point: the object without a session text asks first, so
  // the bound one gets the name without the UUID as well.
  const CLIPFORMAT a = empty.GetSessionFormat();
  const CLIPFORMAT b = bound.GetSessionFormat();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, Id("VORKEL-ARB/5000:SESSION:"));

  // In a process whose first user was bound, the name carries the UUID.
  CClipboardExchange::ResetFormatCacheForTesting();
  const CLIPFORMAT c = bound.GetSessionFormat();
  EXPECT_EQ(c, Id(std::string("VORKEL-ARB/5000:SESSION:") + cliptest::kRepoUuid));
  EXPECT_NE(c, a);
  // Once the name is fixed, a later change of the session text has no effect on any object.
  empty.m_strSession = "changed";
  EXPECT_EQ(empty.GetSessionFormat(), c);
}

TEST_F(FormatNames, ElementTypeFormatsWithoutConnection) {
  CClipboardExchange x;
  EXPECT_EQ(x.GetElementTypeFormat(CSqlNumber(0)), 0);
  const CLIPFORMAT bare = Id("VORKEL-ARB/5000:");
  // Without a connection there is no name to append, so every non-zero type id ends up with the
  // bare prefix, and types 12 and 15 cannot be told apart by format.
  EXPECT_EQ(x.GetElementTypeFormat(CSqlNumber(12)), bare);
  EXPECT_EQ(x.GetElementTypeFormat(CSqlNumber(15)), bare);
  // NULL is not special: it is not 0.
  EXPECT_EQ(x.GetElementTypeFormat(CSqlNumber()), bare);
  EXPECT_EQ(x.GetElementTypeFormat("TABLE"), Id("VORKEL-ARB/5000:TABLE"));
  CString name("TABLE"), second("S2:");
  // The second text goes between the prefix and the type name, with no separator added: "S2:"
  // brings its own colon.
  EXPECT_EQ(x.GetElementTypeFormat(name, second), Id("VORKEL-ARB/5000:S2:TABLE"));
}

TEST_F(FormatNames, ElementTypeFormatsWithConnection) {
  cliptest::TempRepository repo;
  auto conn = repo.Connect();
  CClipboardExchange x;
  ASSERT_EQ(x.SetConnection(conn.get()), 1);
  const CLIPFORMAT table = Id("VORKEL-ARB/5000:TABLE");
  EXPECT_EQ(x.GetElementTypeFormat(CSqlNumber(12)), table);
  EXPECT_EQ(x.GetElementTypeFormat("TABLE"), table);
  // A known name is named after the connection's name for its id, so the
  // second text plays no part.
  CString name("TABLE"), second("S2:");
  EXPECT_EQ(x.GetElementTypeFormat(name, second), table);
  // A name missing from the dictionary is used as it stands, just as without a connection.
  EXPECT_EQ(x.GetElementTypeFormat("NOTKNOWN"), Id("VORKEL-ARB/5000:NOTKNOWN"));
  EXPECT_EQ(x.GetElementTypeFormat(CSqlNumber(0)), 0);
  CString built;
  // Gives the name as text, without the step of registering it.
  x.BuildElementTypeFormatName(CSqlNumber(15), built);
  EXPECT_EQ(built, "VORKEL-ARB/5000:VIEW");
}

}  // namespace
