// What tqb says when a command line names no command, or one that is not
// there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/watch_support.h"

namespace {

TEST(TqbUsage, UnknownOrMissingCommandsAreNamedWithTheChoices) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
    const char* choices;
  };
  const Case cases[] = {
      {{"bogus"}, "tqb: unknown command \"bogus\"", "msg, clip, repo, watch, send"},
      {{"msg", "bogus"}, "tqb msg: unknown command \"bogus\"", "encode, decode"},
      {{"settings", "--machine", "bogus"}, "tqb settings: unknown command \"bogus\"", "get, set"},
      {{}, "tqb: a command is required", "msg, clip"},
      {{"repo"}, "tqb repo: a command is required", "init, show"},
  };
  tqbtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = tqbtest::RunTqb(c.args, dir.Path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.choices), std::string::npos) << r.err;
  }
  // Other usage errors keep their own words.
  auto r = tqbtest::RunTqb({"repo", "init"}, dir.Path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--repo is required"), std::string::npos) << r.err;
}

}  // namespace
