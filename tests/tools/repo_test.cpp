// tqb repo init / show, run as a user runs them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/repos/backend.h"
#include "platform/repos/pg_server.h"
#include "platform/repos/sqlconnection.h"
#include "tools/watch_support.h"

namespace {

using nlohmann::json;
using tqbtest::RunTqb;

// Fixture for running the command line against repositories made in dir_. Tqb is the one path to
// the program for the fixture's helpers. InitJson and ShowJson wrap it and parse standard output,
// while a test that expects a failure calls Tqb itself to look at the status and the error text.
class ToolRepoTest : public testing::Test {
 protected:
  tqbtest::RunResult Tqb(const std::vector<std::string>& args) { return RunTqb(args, dir_.Path()); }

  // Arguments in more go after --repo and its path. A status other than 0 is recorded with EXPECT,
  // so the caller still gets a value back and has to check it before relying on its members.
  json InitJson(const std::string& path, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"repo", "init", "--repo", path};
    args.insert(args.end(), more.begin(), more.end());
    auto r = Tqb(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // With false as the last argument, parse does not throw on text that is not JSON but returns a
    // discarded value. The callers' is_object checks and comparisons then fail as ordinary test
    // failures.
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
    // sqlite3_open makes the file if it is not there, so path need not exist. ASSERT returns from
    // this helper only; the calling test runs on.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    // sqlite3_exec runs all the statements in sql, separated by semicolons. err stays null on
    // success, hence the guard when printing it, and sqlite3_free accepts null.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  tqbtest::TempDir dir_;
};

// What the binding hands to the client for each form of NOTIFIER: init
// writes the forms that name a server, plain SQL the others (init refuses
// them).
TEST_F(ToolRepoTest, ShowReportsTheServerTextTheBindingSelects) {
  struct Case {
    const char* notifier;  // null: no NOTIFIER item
    // Host and port joined by a comma, as show prints them; "0,0" is what comes out when no server
    // could be read from the item.
    const char* server;
    bool byInit;
  };
  // The third case drops the quotes round the host and reads the port up to the first character
  // that is no digit: "777 and more" gives 777. Keys must be in capitals, so (host=a)(port=1)
  // yields "0,0", while an empty HOST with a port still yields ",9".
  const Case cases[] = {
      {nullptr, "0,0", true},
      {"(HOST=127.0.0.1)(PORT=4222)", "127.0.0.1,4222", true},
      {"(ADDRESS=(PROTOCOL=TCP)(HOST=\"notify.example\")(PORT=777 and more))", "notify.example,777",
       true},
      {"(HOST=onlyhost)", "0,0", false},
      {"(host=a)(port=1)", "0,0", false},
      {"(HOST=)(PORT=9)", ",9", false},
      {"", "0,0", false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notifier ? c.notifier : "(no NOTIFIER)");
    // A new file for each case, because init refuses a path that exists.
    const std::string path = dir_.File("r" + std::to_string(i++) + ".db");
    std::string uuid;
    if (c.byInit) {
      json init = c.notifier ? InitJson(path, {"--notifier", c.notifier}) : InitJson(path);
      ASSERT_TRUE(init.is_object());
      if (c.notifier) {
        EXPECT_EQ(init["notifier"], c.notifier);
      }
      uuid = init["uuid"];
    } else {
      // Cases that come here need a non-null notifier: it is joined into the SQL text below,
      // unescaped, so it must not hold a single quote either.
      uuid = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
      MakeWithSql(path,
                  "create table dx$info(name text, value text);"
                  "insert into dx$info values ('UUID', '" +
                      uuid +
                      "');"
                      "insert into dx$info values ('NOTIFIER', '" +
                      c.notifier + "');");
    }
    json shown = ShowJson(path, 0);
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["bound"], true);
    EXPECT_EQ(shown["uuid"], uuid);
    EXPECT_EQ(shown["server"], c.server);
  }
}

// A NOTIFIER from which a binding reads no server would quietly send every
// tool to the local notifier: init refuses it and makes no file.
TEST_F(ToolRepoTest, InitRefusesANotifierThatNamesNoServer) {
  // The two port cases at the end of the range sit just outside it, 0 and 65536; 65535 is among
  // the accepted texts further down.
  const std::string refused[] = {
      "garbage",
      "",
      "(HOST=onlyhost)",
      "(host=a)(port=1)",
      "(HOST=)(PORT=9)",
      "(HOST=a)(PORT=x)",
      "(HOST=a)(PORT=0)",
      "(HOST=a)(PORT=65536)",
      "(HOST=alice:s3cret@10.9.9.9)(PORT=4222)",
      "(HOST=tls://a)(PORT=1)",
      "(HOST=a b)(PORT=1)",
      "(HOST=" + std::string(120, 'h') + ")(PORT=1)",  // longer than a binding reads
  };
  for (const std::string& notifier : refused) {
    SCOPED_TRACE(notifier);
    // The same name serves for the whole loop because a refused init leaves no file behind, which
    // the last check of each round confirms.
    auto r = Tqb({"repo", "init", "--repo", dir_.File("n.db"), "--notifier", notifier});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("local notifier instead"), std::string::npos) << r.err;
    // One of the refused texts carries a password in its host part; the message may explain the
    // refusal but must not repeat that password.
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("n.db")));
  }
  for (const char* taken : {"(HOST=notify-1.example)(PORT=1)", "(HOST=::1)(PORT=65535)",
                            "(HOST=\"10.0.0.7\")(PORT=4222)"}) {
    SCOPED_TRACE(taken);
    // These inits succeed and leave a file, so it has to go before the next one, which would
    // otherwise end with status 1 for an existing file.
    std::filesystem::remove(dir_.File("n.db"));
    EXPECT_EQ(Tqb({"repo", "init", "--repo", dir_.File("n.db"), "--notifier", taken}).status, 0);
  }
}

TEST_F(ToolRepoTest, InitTakesAGivenUuidAsWrittenAndMakesFreshOnesOtherwise) {
  // Capitals on purpose: the comparisons are exact, so a tool that turned the UUID into lower case
  // on writing or reading would fail here.
  const std::string given = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  json a = InitJson(dir_.File("given.db"), {"--uuid", given});
  EXPECT_EQ(a["uuid"], given);
  EXPECT_EQ(ShowJson(dir_.File("given.db"), 0)["uuid"], given);

  json b = InitJson(dir_.File("fresh1.db")), c = InitJson(dir_.File("fresh2.db"));
  ASSERT_TRUE(b["uuid"].is_string());
  // 32 hexadecimal digits and 4 hyphens make 36 characters, so the braced form is not what init
  // generates.
  EXPECT_EQ(b["uuid"].get<std::string>().size(), 36u);
  EXPECT_NE(b["uuid"], c["uuid"]);

  // The braced form holds a well-formed UUID and is refused all the same, as is an empty argument.
  // Status 2 marks a bad argument, as opposed to 1 for a repository that cannot be made or opened.
  for (const char* bad : {"not-a-uuid", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", ""}) {
    SCOPED_TRACE(bad);
    auto r = Tqb({"repo", "init", "--repo", dir_.File("bad.db"), "--uuid", bad});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("not a UUID"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.File("bad.db")));
  }
}

// libpq's key=value form is a file name to every tool: init makes no file
// named so unless sqlite: says a file is meant.
TEST_F(ToolRepoTest, InitRefusesAKeywordConnectionAsAFileName) {
  const std::string text = "host=db password=s3cret dbname=repo";
  auto r = RunTqb({"repo", "init", "--repo", text}, dir_.Path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("postgresql://"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(text));
  // The name holds an equals sign too, but the sqlite: prefix settles that it is a file. The
  // prefix is not part of the name, so "created" reports the bare path.
  json made = InitJson("sqlite:" + dir_.File("port=1.db"));
  EXPECT_EQ(made["created"], dir_.File("port=1.db"));
}

TEST_F(ToolRepoTest, InitNeverOverwritesAnExistingFile) {
  const std::string path = dir_.File("taken.db");
  { std::ofstream(path) << "somebody's data"; }
  auto r = Tqb({"repo", "init", "--repo", path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  // The content is compared as well as the status, since a refusal that came after truncating the
  // file would still exit with 1.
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
  // The whole object is compared, so a missing or an additional member fails the test as much as a
  // wrong value does.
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
    // What show reports as the UUID: the text the item held, even if it is no UUID, or null when
    // nothing could be read.
    json uuid;
    const char* why;
  };
  const Case cases[] = {
      {dir_.File("missing.db"), nullptr, "cannot open"},
      {dir_.File("baduuid.db"), "garbage", "not a UUID"},
      {dir_.File("nouuid.db"), nullptr, "UUID cannot be read from dx$info: no row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repo);
    auto r = Tqb({"repo", "show", "--repo", c.repo});
    EXPECT_EQ(r.status, 1);
    json shown = json::parse(r.out, nullptr, false);
    EXPECT_EQ(shown, json({{"bound", false}, {"uuid", c.uuid}, {"server", nullptr}}));
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  // SQLite creates a missing file by default, so a show that opened the path that way would leave
  // an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing.db")));
}

// The tools that bind (watch, send) say what the UUID item held, as show does.
TEST_F(ToolRepoTest, ToolsSayWhatTheUuidItemHeld) {
  MakeWithSql(dir_.File("baduuid.db"),
              "create table dx$info(name text, value text);"
              "insert into dx$info values ('UUID', 'garbage\x01');");
  MakeWithSql(dir_.File("nouuid.db"), "create table dx$info(name text, value text);");
  struct Case {
    const char* repo;
    const char* why;
  };
  const Case cases[] = {
      {"baduuid.db", "its UUID item is not a UUID: \"garbage\\u0001\""},
      {"nouuid.db", "UUID cannot be read from dx$info: no row"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"watch", "send"}) {
      SCOPED_TRACE(std::string(command) + " " + c.repo);
      std::vector<std::string> args = {command, "--repo", dir_.File(c.repo), "--name", "w"};
      // Only send takes this further argument; without it the run could end over its arguments
      // before it reached the repository.
      if (args[0] == "send") args.push_back("1:2");
      auto r = Tqb(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    }
  }
}

// A repository in a PostgreSQL database of a server of the test's own.
class ToolRepoPgTest : public ToolRepoTest {
 protected:
  // One server is shared by the tests of this suite. If it does not start, server_ goes back to
  // null and why_ keeps the reason, which SetUp reports for each test.
  static void SetUpTestSuite() {
    server_ = new repos_test::PgServer;
    if (!server_->Start(&why_)) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies and the helpers below
  // may use server_ without checking it.
  void SetUp() override { ASSERT_NE(server_, nullptr) << why_; }

  // The server's URI with a password in it (the server trusts the test user
  // and ignores it), naming database.
  static std::string Uri(const std::string& database) {
    std::string uri = server_->Uri();  // postgresql://tqb@127.0.0.1:PORT/postgres
    uri.replace(uri.find("tqb@"), 4, "tqb:s3cret@");
    return uri.substr(0, uri.rfind('/') + 1) + database;
  }

  static void Sql(const std::string& database, const std::string& sql) {
    CSqlConnection c(Uri(database).c_str());
    std::string why;
    ASSERT_TRUE(c.is_connected()) << c.last_error();
    ASSERT_EQ(repos::ExecStatement(*c.backend(), sql.c_str(), {}, &why), 0) << why;
  }

  // The first column of the first row.
  static std::string Value(const std::string& database, const std::string& sql) {
    CSqlConnection c(Uri(database).c_str());
    std::string why;
    auto statement = c.backend() ? c.backend()->prepare(sql.c_str(), {}, &why) : nullptr;
    repos::SqlValue value;
    // The order matters: each step runs only if the one before it succeeded, with 0 as success. A
    // failed connection leaves statement null and ends here too, so the caller gets a "(none:
    // ...)" text that its comparison rejects.
    if (!statement || statement->execute(&why) != 0 || statement->fetch(0, &value, &why) != 0)
      return "(none: " + why + ")";
    return value.text;
  }

  static repos_test::PgServer* server_;
  static std::string why_;
};

repos_test::PgServer* ToolRepoPgTest::server_ = nullptr;
std::string ToolRepoPgTest::why_;

TEST_F(ToolRepoPgTest, InitMakesTheTablesOnceAndABindingReadsThem) {
  // A connection needs a database that exists, so the new one is created from within postgres;
  // only then can the next calls connect to fresh.
  Sql("postgres", "create database fresh");
  // Another tool's type dictionary is there already and is kept.
  Sql("fresh",
      "create table dx$elemtype (id numeric(38) primary key, name varchar(240) not null unique)");
  Sql("fresh", "insert into dx$elemtype values (12, 'Table')");

  const std::string repo = Uri("fresh");
  json init = InitJson(repo, {"--notifier", "(HOST=10.1.2.3)(PORT=53000)"});
  ASSERT_TRUE(init.is_object());
  // Only the password is masked, as three asterisks; the user name and everything after the @ must
  // come out unchanged.
  EXPECT_EQ(init["created"], "postgresql://tqb:***@" + repo.substr(repo.find('@') + 1));
  json shown = ShowJson(repo, 0);
  EXPECT_EQ(shown, json({{"bound", true}, {"uuid", init["uuid"]}, {"server", "10.1.2.3,53000"}}));
  // Init had to cope with a dx$elemtype table it did not make: neither fail on it nor replace it,
  // so the row inserted above is still there.
  EXPECT_EQ(Value("fresh", "select name from dx$elemtype where id = 12"), "Table");

  // A second init changes nothing.
  auto again = Tqb({"repo", "init", "--repo", repo});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("has a dx$info table already"), std::string::npos) << again.err;
  // The second init would have brought a fresh UUID, so finding the first one shows that the
  // refusal came before anything was written.
  EXPECT_EQ(ShowJson(repo, 0)["uuid"], init["uuid"]);
  EXPECT_EQ(again.err.find("s3cret"), std::string::npos) << again.err;
}

TEST_F(ToolRepoPgTest, InitNeedsADatabaseThatExists) {
  // Unlike a SQLite file, a PostgreSQL database is not made by init: a name the server does not
  // know ends with status 1, and the error leaves out the password from the URI.
  auto r = Tqb({"repo", "init", "--repo", Uri("missing")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open the repository"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
}

}  // namespace
