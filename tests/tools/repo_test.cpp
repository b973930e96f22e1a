// tqb repo init / show, run as a user runs them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "tools/watch_support.h"

namespace {

using nlohmann::json;
using tqbtest::RunTqb;

class ToolRepoTest : public testing::Test {
 protected:
  tqbtest::RunResult Tqb(const std::vector<std::string>& args) { return RunTqb(args, dir_.Path()); }

  json InitJson(const std::string& path, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"repo", "init", "--repo", path};
    args.insert(args.end(), more.begin(), more.end());
    auto r = Tqb(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  json ShowJson(const std::string& path, int expectedStatus) {
    auto r = Tqb({"repo", "show", "--repo", path});
    EXPECT_EQ(r.status, expectedStatus) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  // A repository as another tool would make it: plain SQL, no help from us.
  void MakeWithSql(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  tqbtest::TempDir dir_;
};

// What the binding hands to the client for each form of NOTIFIER.
TEST_F(ToolRepoTest, ShowReportsTheServerTextTheBindingSelects) {
  struct Case {
    const char* notifier;  // null: no NOTIFIER item
    const char* server;
  };
  const Case cases[] = {
      {nullptr, "0,0"},
      {"(HOST=127.0.0.1)(PORT=4222)", "127.0.0.1,4222"},
      {"(ADDRESS=(PROTOCOL=TCP)(HOST=\"notify.example\")(PORT=777 and more))",
       "notify.example,777"},
      {"(HOST=onlyhost)", "0,0"},
      {"(host=a)(port=1)", "0,0"},
      {"(HOST=)(PORT=9)", ",9"},
      {"", "0,0"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notifier ? c.notifier : "(no NOTIFIER)");
    const std::string path = dir_.File("r" + std::to_string(i++) + ".db");
    json init = c.notifier ? InitJson(path, {"--notifier", c.notifier}) : InitJson(path);
    ASSERT_TRUE(init.is_object());
    if (c.notifier) {
      EXPECT_EQ(init["notifier"], c.notifier);
    }
    json shown = ShowJson(path, 0);
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["bound"], true);
    EXPECT_EQ(shown["uuid"], init["uuid"]);
    EXPECT_EQ(shown["server"], c.server);
  }
}

TEST_F(ToolRepoTest, InitTakesAGivenUuidAsWrittenAndMakesFreshOnesOtherwise) {
  const std::string given = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  json a = InitJson(dir_.File("given.db"), {"--uuid", given});
  EXPECT_EQ(a["uuid"], given);
  EXPECT_EQ(ShowJson(dir_.File("given.db"), 0)["uuid"], given);

  json b = InitJson(dir_.File("fresh1.db")), c = InitJson(dir_.File("fresh2.db"));
  ASSERT_TRUE(b["uuid"].is_string());
  EXPECT_EQ(b["uuid"].get<std::string>().size(), 36u);
  EXPECT_NE(b["uuid"], c["uuid"]);

  for (const char* bad : {"not-a-uuid", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", ""}) {
    SCOPED_TRACE(bad);
    auto r = Tqb({"repo", "init", "--repo", dir_.File("bad.db"), "--uuid", bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a UUID"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("bad.db")));
  }
}

TEST_F(ToolRepoTest, InitNeverOverwritesAnExistingFile) {
  const std::string path = dir_.File("taken.db");
  { std::ofstream(path) << "somebody's data"; }
  auto r = Tqb({"repo", "init", "--repo", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  EXPECT_EQ(tqbtest::ReadWholeFile(path), "somebody's data");

  // A repository made once is not replaced by a second init either.
  json first = InitJson(dir_.File("once.db"));
  EXPECT_EQ(Tqb({"repo", "init", "--repo", dir_.File("once.db")}).status, 1);
  EXPECT_EQ(ShowJson(dir_.File("once.db"), 0)["uuid"], first["uuid"]);
}

TEST_F(ToolRepoTest, ShowBindsToAFileMadeWithPlainSql) {
  const std::string path = dir_.File("other-tool.db");
  MakeWithSql(path,
              "create table dx$info(name text, value text);"
              "insert into dx$info values ('UUID', '6f9619ff-8b86-d011-b42d-00c04fc964ff');"
              "insert into dx$info values ('NOTIFIER', '(HOST=10.1.2.3)(PORT=53000)');");
  json shown = ShowJson(path, 0);
  EXPECT_EQ(shown, json({{"bound", true},
                         {"uuid", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
                         {"server", "10.1.2.3,53000"}}));
}

TEST_F(ToolRepoTest, ShowSaysWhyItCouldNotBind) {
  MakeWithSql(dir_.File("baduuid.db"),
              "create table dx$info(name text, value text);"
              "insert into dx$info values ('UUID', 'garbage');");
  MakeWithSql(dir_.File("nouuid.db"), "create table dx$info(name text, value text);");
  struct Case {
    std::string repo;
    json uuid;
    const char* why;
  };
  const Case cases[] = {
      {dir_.File("missing.db"), nullptr, "cannot open"},
      {dir_.File("baduuid.db"), "garbage", "not a UUID"},
      {dir_.File("nouuid.db"), nullptr, "no readable UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    auto r = Tqb({"repo", "show", "--repo", c.repo});
    EXPECT_EQ(r.status, 1);
    json shown = json::parse(r.out, nullptr, false);
    EXPECT_EQ(shown, json({{"bound", false}, {"uuid", c.uuid}, {"server", nullptr}}));
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing.db")));
}

}  // namespace
