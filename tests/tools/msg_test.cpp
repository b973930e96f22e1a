// tqb msg encode / decode, run as a user runs them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "watch_support.h"

namespace {

using nlohmann::json;

using tqbtest::RunTqbWithInput;
using Result = tqbtest::RunResult;

// Drives tqb msg encode and msg decode as separate processes: JSON goes into encode, its raw bytes
// go into decode, and the JSON that comes back is compared with the input. Message size and
// signature are also checked directly, since a round trip alone would not notice both commands
// changing together. The refusal tests tell the exit statuses apart: 2 for bad input to encode or
// wrong usage, 1 for a message decode rejects. Decode's bad messages are made by damaging a good
// one.
const char* const kApp = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
const char* const kRepos = "12345678-9abc-def0-1234-56789abcdef0";

// What decode should give for a record given to encode: missing keys are
// null, the empty text and 0.
json NormalRecord(const json& r) {
  json n;
  for (const char* k : {"element", "second", "aux", "extra1", "extra2", "type"}) {
    // The contains test must come first, because operator[] on a const json has undefined
    // behaviour for a missing key. A number is expected back as its text: element 99 becomes "99".
    if (!r.contains(k) || r[k].is_null())
      n[k] = nullptr;
    else
      n[k] = r[k].is_string() ? r[k] : json(r[k].dump());
  }
  // value() throws when the key holds an object, so this helper suits records whose type name is
  // plain text, not the hex form.
  n["typeName"] = r.value("typeName", "");
  n["op"] = r.value("op", 0);
  return n;
}

TEST(TqbMsg, EncodeThenDecodeGivesBackWhatWentIn) {
  // The second case sits on the limits that the refusal test steps over: echo 99999999, op 99, a
  // 240-byte type name and a 38-digit number. It also holds trailing spaces that must survive and
  // an empty record that must come back as defaults.
  json cases[] = {
      {{"app", kApp}, {"repos", kRepos}},
      {{"app", kApp},
       {"repos", "12345678-9ABC-DEF0-1234-56789ABCDEF0"},
       {"container", "12"},
       {"version", "3"},
       {"workarea", "-7"},
       {"echo", 99999999},
       {"records",
        {{{"element", "1"},
          {"second", "2"},
          {"aux", "3"},
          {"extra1", "4.25"},
          {"extra2", "-5"},
          {"type", "60"},
          {"typeName", "Table  "},
          {"op", 4}},
         {{"element", 99}, {"type", "0"}, {"typeName", std::string(240, 'w')}, {"op", 99}},
         {{"element", "12345678901234567890123456789012345678"},
          {"typeName", "Gr\u00f6\u00dfe \u00e9t\u00e9"}},
         json::object()}}},
  };
  for (const json& in : cases) {
    Result enc = RunTqbWithInput("msg encode", in.dump());
    ASSERT_EQ(enc.status, 0) << enc.err;
    size_t n = in.contains("records") ? in["records"].size() : 0;
    // A fixed header of 206 bytes, then 470 for each record: the case with four records gives 206
    // + 1880 = 2086.
    ASSERT_EQ(enc.out.size(), 206 + 470 * n) << "raw bytes, no terminator";
    EXPECT_EQ(enc.out.substr(0, 8), "VORTQB10");

    Result dec = RunTqbWithInput("msg decode", enc.out);
    ASSERT_EQ(dec.status, 0) << dec.out << dec.err;
    json out = json::parse(dec.out);
    EXPECT_EQ(out["accepted"], true);
    const json& h = out["header"];
    EXPECT_EQ(h["app"], kApp);
    EXPECT_EQ(h["repos"], kRepos) << "UUIDs come back in lower case";
    for (const char* k : {"container", "version", "workarea"})
      EXPECT_EQ(h[k], in.contains(k) ? in[k] : json(nullptr)) << k;
    EXPECT_EQ(h["echo"], in.value("echo", 0));
    EXPECT_EQ(h["count"], n);
    // This must be fatal, because the loop below indexes the decoded records up to n.
    ASSERT_EQ(out["records"].size(), n);
    for (size_t i = 0; i < n; ++i)
      EXPECT_EQ(out["records"][i], NormalRecord(in["records"][i])) << i;
  }
}

// A type name is UTF-8 in the message, as texts are on Linux; bytes that
// are no UTF-8 come back as {"hex": ...}, unchanged.
TEST(TqbMsg, TypeNamesTravelAsUtf8AndOtherBytesAsHex) {
  // The second name is bytes dc 62 ff: dc opens a two-byte UTF-8 sequence, but 62 (the letter b)
  // cannot continue it, so the name cannot come back as text.
  const json in = {{"app", kApp},
                   {"repos", kRepos},
                   {"records",
                    {{{"element", "1"}, {"typeName", "\u00dcbersicht"}},
                     {{"element", "2"}, {"typeName", {{"hex", "dc62ff"}}}}}}};
  Result enc = RunTqbWithInput("msg encode", in.dump());
  ASSERT_EQ(enc.status, 0) << enc.err;
  // U+00DC is c3 9c in UTF-8. The literal is split because b is a hex digit and would otherwise be
  // read as part of the \x9c escape; the same goes for \xdc below.
  EXPECT_NE(enc.out.find("\xc3\x9c"
                         "bersicht"),
            std::string::npos);
  EXPECT_NE(enc.out.find("\xdc"
                         "b\xff"),
            std::string::npos);
  Result dec = RunTqbWithInput("msg decode", enc.out);
  ASSERT_EQ(dec.status, 0) << dec.err;
  const json out = json::parse(dec.out);
  EXPECT_EQ(out["records"][0]["typeName"], "\u00dcbersicht");
  EXPECT_EQ(out["records"][1]["typeName"], json({{"hex", "dc62ff"}}));
}

TEST(TqbMsg, EncodeRefusesValuesThatDoNotFitAndNamesTheKey) {
  // An empty record is accepted by itself, so a refusal of these 10000 can only be about their
  // number, and the key named is records without an index.
  json many = json::array();
  for (int i = 0; i < 10000; ++i) many.push_back(json::object());
  // key is the path the error must name, with the record's index from 0; where there is no key to
  // blame, it is "input" or "JSON".
  struct {
    std::string input;
    const char* key;
  } cases[] = {
      {R"({"echo": -1})", "echo"},
      {R"({"echo": 100000000})", "echo"},
      {R"({"echo": 18446744073709551615})", "echo"},
      {R"({"echo": "5"})", "echo"},
      {R"({"records": [{"op": 100}]})", "records[0].op"},
      {R"({"records": [{}, {"op": -1}]})", "records[1].op"},
      {json{{"records", many}}.dump(), "records"},
      {R"({"container": "1e5"})", "container"},
      {R"({"version": "abc"})", "version"},
      {R"({"workarea": 1.5})", "workarea"},
      {R"({"records": [{"second": " 1"}]})", "records[0].second"},
      {R"({"records": [{"type": "1."}]})", "records[0].type"},
      {R"({"records": [{"element": "-999999999999999999999999999999999999999"}]})",
       "records[0].element"},
      {json{{"records", {{{"typeName", std::string(241, 'x')}}}}}.dump(), "records[0].typeName"},
      {R"({"records": [{"typeName": 5}]})", "records[0].typeName"},
      {R"({"records": [{"typeName": {"hex": "4100"}}]})", "records[0].typeName"},
      {R"({"records": [{"typeName": {"hex": "4"}}]})", "records[0].typeName"},
      {R"({"app": "not-a-uuid"})", "app"},
      {R"({"repos": "12345678-9abc-def0-1234-56789abcdef0x"})", "repos"},
      {R"({"records": [{"typename": "T"}]})", "records[0].typename"},
      {R"({"records": {}})", "records"},
      {R"([1, 2])", "input"},
      {R"({"echo": )", "JSON"},
      // Numbers beyond a double: tqb aborted (exit 134) on them.
      {R"({"app": 1e999})", "JSON"},
      {R"(-8e1313311)", "JSON"},
  };
  for (const auto& c : cases) {
    Result r = RunTqbWithInput("msg encode", c.input);
    EXPECT_EQ(r.status, 2) << c.input;
    // Nothing may reach standard output on a refusal, so a pipe into decode gets no partial
    // message.
    EXPECT_TRUE(r.out.empty()) << c.input;
    EXPECT_NE(r.err.find(c.key), std::string::npos) << c.input << " -> " << r.err;
    // The first newline must also be the last character. Empty text would pass too, as both sides
    // become npos, but the search for the key above rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
}

// A message without its UUIDs is still built (an unbound tool sends such),
// but the user hears that no receiver will take it.
TEST(TqbMsg, EncodeWarnsWhenAUuidIsMissing) {
  // An empty UUID text counts as missing, as the third case shows.
  struct {
    json input;
    const char* warning;  // null: none
  } cases[] = {
      {json::object(), "the app and repos UUIDs are missing"},
      {{{"app", kApp}}, "the repos UUID is missing"},
      {{{"repos", kRepos}, {"app", ""}}, "the app UUID is missing"},
      {{{"app", kApp}, {"repos", kRepos}}, nullptr},
  };
  for (const auto& c : cases) {
    Result r = RunTqbWithInput("msg encode", c.input.dump());
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(r.out.size(), 206u) << c.input;
    if (c.warning == nullptr) {
      // With both UUIDs given, standard error must be wholly empty, not just free of the warning.
      EXPECT_EQ(r.err, "") << c.input;
    } else {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.input << " -> " << r.err;
      // The warning quotes the same word that decode gives for such a message in the next test.
      EXPECT_NE(r.err.find("HEADER CONTENT ERROR"), std::string::npos) << r.err;
    }
  }
}

TEST(TqbMsg, DecodeRefusesWithTheWordOfTheFailedCheck) {
  Result enc = RunTqbWithInput("msg encode", json{{"app", kApp}, {"repos", kRepos}}.dump());
  ASSERT_EQ(enc.status, 0);
  const std::string msg = enc.out;
  std::string badSig = msg;
  // Changes the last of the eight signature bytes, so VORTQB10 becomes VORTQB12 while the length
  // stays right.
  badSig[7] = '2';
  Result unbound = RunTqbWithInput("msg encode", json{{"app", kApp}}.dump());
  ASSERT_EQ(unbound.status, 0) << "an unbound tool's message can be built";
  // Each case breaks one thing by the smallest step: a stamp one later than now, a header one byte
  // short of 206, or one byte after a header that counts no records.
  struct {
    std::string args;
    std::string input;
    const char* error;
  } cases[] = {
      {"--stamp 1000 --now 999", msg, "TIMESTAMP ERROR"},
      {"", msg.substr(0, 205), "HEADER LENGTH ERROR"},
      {"", badSig, "SIGNATURE ERROR"},
      {"", unbound.out, "HEADER CONTENT ERROR"},
      {"", msg + "x", "DATA LENGTH ERROR"},
  };
  for (const auto& c : cases) {
    Result r = RunTqbWithInput("msg decode " + c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.error;
    json out = json::parse(r.out);
    // Comparing the whole object also proves that no header or records are given beside the error.
    EXPECT_EQ(out, (json{{"accepted", false}, {"error", c.error}}));
  }
  // An old stamp passes; the defaults are the clock, so a fresh message passes.
  EXPECT_EQ(RunTqbWithInput("msg decode --stamp 0 --now 5", msg).status, 0);
  EXPECT_EQ(RunTqbWithInput("msg decode", msg).status, 0);
}

TEST(TqbMsg, UsageErrorsExit2) {
  // 4294967296 is 2^32, one more than an unsigned 32-bit number can hold.
  for (const char* args : {"msg", "msg decode --stamp soon", "msg decode --stamp 4294967296",
                           "msg decode --bogus", "msg encode extra"})
    EXPECT_EQ(RunTqbWithInput(args, "").status, 2) << args;
}

}  // namespace
