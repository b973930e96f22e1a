// tqb send beyond element words: whole records from JSON (what tqb watch
// printed goes back out as it came), a message made by tqb msg encode
// forwarded unchanged, --count, the refusals of each input, and which
// warnings --server leaves out.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/nats_server.h"
#include "tools/watch_support.h"

namespace {

using nlohmann::json;
using tqbtest::RunTqb;
using tqbtest::ToolProcess;

class ToolSendInputTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.Error();
    const std::string notifier = "(HOST=127.0.0.1)(PORT=" + std::to_string(server_.Port()) + ")";
    auto r = RunTqb({"repo", "init", "--repo", repo_, "--notifier", notifier}, dir_.Path());
    ASSERT_EQ(r.status, 0) << r.err;
    uuid_ = json::parse(r.out).value("uuid", "");
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.File(name), std::ios::binary) << text;
  }
  tqbtest::RunResult Send(std::vector<std::string> args) {
    args.insert(args.begin(), {"send", "--repo", repo_, "--name", "sender"});
    return RunTqb(args, dir_.Path());
  }
  // The bytes tqb msg encode makes of input, in a file of the test's.
  std::string Encode(const std::string& name, const std::string& input) {
    auto r = tqbtest::RunTqbWithInput("msg encode", input);
    EXPECT_EQ(r.status, 0) << r.err;
    Write(name, r.out);
    return dir_.File(name);
  }

  tqbtest::TempDir dir_;
  tqbtest::NatsServer server_;
  std::string repo_ = dir_.File("r.db");
  std::string uuid_;
};

TEST_F(ToolSendInputTest, RecordsMessagesAndCountsArriveAsGiven) {
  ToolProcess watch;
  ASSERT_TRUE(watch.Start({"watch", "--repo", repo_, "--name", "w", "--count", "6", "--timeout", "60"},
                          dir_.File("w.err")));
  const json ready = watch.ReadJson(15000);
  ASSERT_EQ(ready.value("ready", false), true) << watch.Stderr();

  // Whole records: every field of a record, the container and work area.
  Write("records.json",
        R"({"container": "7", "version": "1", "workarea": 3, "records": [
             {"element": "101", "second": "5", "aux": "6", "type": 12, "typeName": "Übersicht",
              "extra1": "8", "extra2": "-9.5", "op": 2},
             {"element": "102", "type": "12"}]})");
  auto sent = Send({"--records", dir_.File("records.json")});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const json first = watch.ReadJson(10000);
  ASSERT_TRUE(first.is_object()) << watch.Stderr();
  EXPECT_EQ(first["header"]["container"], "7");
  EXPECT_EQ(first["header"]["version"], "1");
  EXPECT_EQ(first["header"]["workarea"], "3");
  ASSERT_EQ(first["records"].size(), 2u) << first;
  EXPECT_EQ(first["records"][0], json::parse(R"({"element": "101", "second": "5", "aux": "6", "extra1": "8",
      "extra2": "-9.5", "type": "12", "typeName": "Übersicht", "op": 2})"));
  EXPECT_EQ(first["records"][1]["op"], 1) << "a record without op gets the change log's default";

  // What the watcher printed, its ready line first as a pipe would bring
  // it, goes out again with the same records and header numbers.
  Write("line.json", ready.dump() + "\n" + first.dump() + "\n");
  sent = Send({"--records", dir_.File("line.json")});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const json again = watch.ReadJson(10000);
  ASSERT_TRUE(again.is_object()) << watch.Stderr();
  EXPECT_EQ(again["records"], first["records"]);
  for (const char* key : {"container", "version", "workarea"}) EXPECT_EQ(again["header"][key], first["header"][key]);
  EXPECT_NE(again["header"]["app"], first["header"]["app"]) << "each send is a tool of its own";

  // A message made by tqb msg encode is forwarded unchanged: its sender
  // UUID and echo number too.
  const std::string app = "21ef7b6f-0000-4000-8000-000000000001";
  const std::string message = Encode(
      "m.bin", R"({"app": ")" + app + R"(", "repos": ")" + uuid_ +
                   R"(", "echo": 9, "records": [{"element": "55", "type": "12", "op": 3}]})");
  sent = Send({"--message", message});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const json forwarded = watch.ReadJson(10000);
  ASSERT_TRUE(forwarded.is_object()) << watch.Stderr();
  EXPECT_EQ(forwarded["header"]["app"], app);
  EXPECT_EQ(forwarded["header"]["echo"], 9);
  EXPECT_EQ(forwarded["records"][0]["element"], "55");
  EXPECT_EQ(forwarded["records"][0]["op"], 3);

  // --count: the list, that many times.
  sent = Send({"--count", "3", "7:12"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  for (int i = 0; i < 3; ++i) {
    const json m = watch.ReadJson(10000);
    ASSERT_TRUE(m.is_object()) << i << watch.Stderr();
    EXPECT_EQ(m["records"][0]["element"], "7");
  }
  EXPECT_EQ(watch.Wait(15000), 0) << watch.Stderr();
}

// Each input that cannot go is a usage error that names what is wrong.
TEST_F(ToolSendInputTest, InputsThatCannotGoAreNamed) {
  Write("unknown.json", R"([{"element": "1", "type": "2", "colour": "red"}])");
  Write("noelement.json", R"({"records": [{"type": "2"}]})");
  Write("bignumber.json", R"([{"element": "1234567890123456789012345678901234567890", "type": "2"}])");
  Write("notjson.json", "[{");
  Write("empty.json", R"({"ready": true})");
  Write("selectop.json", R"([{"element": "1", "type": "2", "op": 1}])");
  const std::string other = Encode(
      "other.bin", R"({"app": "21ef7b6f-0000-4000-8000-000000000001", "repos": "f4708e30-0000-4000-8000-000000000002",
                     "records": [{"element": "1", "type": "2", "op": 1}]})");
  const std::string blanks = Encode("blanks.bin", R"({"records": [{"element": "1", "type": "2"}]})");
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{"--records", dir_.File("unknown.json")}, "records[0].colour: unknown key"},
      {{"--records", dir_.File("noelement.json")}, "records[0].element: missing"},
      {{"--records", dir_.File("bignumber.json")}, "records[0].element: does not fit"},
      {{"--records", dir_.File("notjson.json")}, "not JSON"},
      {{"--records", dir_.File("empty.json")}, "no records in it"},
      {{"--records", dir_.File("none.json")}, "cannot read"},
      {{"--select", "--records", dir_.File("selectop.json")}, "takes operation type 4 only"},
      {{"--message", other}, "made for repository f4708e30-0000-4000-8000-000000000002"},
      {{"--message", blanks}, "HEADER CONTENT ERROR"},
      {{"--message", other, "1:2"}, "give no elements or --records with it"},
      {{}, "nothing to send"},
      {{"--count", "0", "1:2"}, "--count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = Send(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// A repository that names no server makes a tool say that its broadcasts
// stay on this computer; with --server they do not, and it says nothing.
TEST_F(ToolSendInputTest, NoServerWarningOnlyWithoutServer) {
  const std::string bare = dir_.File("bare.db");
  ASSERT_EQ(RunTqb({"repo", "init", "--repo", bare}, dir_.Path()).status, 0);
  const std::string warning = "No notification server is named";
  auto with = RunTqb({"send", "--repo", bare, "--name", "s", "--server", server_.Url(), "1:2"}, dir_.Path());
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_EQ(with.err.find(warning), std::string::npos) << with.err;
  // Without it the desktop-local notifier is tried, on a port of the
  // test's where none runs.
  const std::vector<std::pair<std::string, std::string>> hives = {
      {"TQB_MACHINE_HIVE", dir_.File("machine.reg")}, {"TQB_USER_HIVE", dir_.File("user.reg")}};
  ASSERT_EQ(RunTqb({"settings", "set", "--machine", "--type", "dword", "SOFTWARE/VORKEL/TOOLS/MAVLET61",
                    "BroadcastLocalPort", std::to_string(tqbtest::FreeLoopbackPort())},
                   dir_.Path(), 30000, hives)
                .status,
            0);
  auto without = RunTqb({"send", "--repo", bare, "--name", "s", "--timeout", "1", "1:2"}, dir_.Path(), 30000, hives);
  EXPECT_EQ(without.status, 1) << without.err;
  EXPECT_NE(without.err.find(warning), std::string::npos) << without.err;
}

}  // namespace
