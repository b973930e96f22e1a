// tqb clip encode / decode, run as a user runs them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "watch_support.h"

namespace {

using nlohmann::json;

using tqbtest::RunTqbWithInput;
using tqbtest::TempDir;
using Result = tqbtest::RunResult;

// Runs one tqb command that must succeed, with the JSON on its standard input. Failed checks here
// are not fatal, since gtest's ASSERT macros need a void function, so the caller goes on with
// whatever was parsed. Cases that expect another status or read stderr call RunTqbWithInput
// themselves.
json RunTqb(const std::string& args, const json& input) {
  Result r = RunTqbWithInput(args, input.dump());
  EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
  // With exceptions turned off, bad output gives a discarded value instead of a throw, so the next
  // check can show the raw text.
  json out = json::parse(r.out, nullptr, false);
  EXPECT_FALSE(out.is_discarded()) << r.out;
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned: a plain char may be negative for 0x80 and up, and the shift
  // would then index before the table. Byte 0xc3 gives digits[12] and digits[3], "c3".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(TqbClip, EncodeOfAnEmptyObjectGivesTheSixContextPayloads) {
  json out = RunTqb("clip encode", json::object());
  // Arrays compare in order, so this fixes the sequence of the formats as well as their bytes. The
  // tool payload shows the layout: its text has 20 bytes, hence the leading 14 in hex. With no
  // tool given, that text is the format's own name.
  const json expected = {
      {"formats",
       {{{"name", "VORKEL-ARB/5000:CONNECT"}, {"hex", "00"}},
        {{"name", "VORKEL-ARB/5000:CONTAINER"}, {"hex", "03282c29"}},
        {{"name", "VORKEL-ARB/5000:CONFIG"}, {"hex", "03282c29"}},
        {{"name", "VORKEL-ARB/5000:WORKAREA"}, {"hex", "00"}},
        {{"name", "VORKEL-ARB/5000:SESSION:"}, {"hex", "00"}},
        {{"name", "VORKEL-ARB/5000:TOOL"}, {"hex", "14" + Hex("VORKEL-ARB/5000:TOOL")}}}}};
  EXPECT_EQ(out, expected);
}

// What decode gives for one element given to encode: missing numbers are
// null, a missing name or text empty.
json Normal(const json& e) {
  json n;
  // The contains check is needed because operator[] on a const json must not be asked for a key
  // that is not there. An explicit null, such as the type of e4, comes out the same as a missing
  // one.
  for (const char* k : {"element", "second", "type", "extra1", "extra2"})
    n[k] = e.contains(k) ? e[k] : json(nullptr);
  // With a string default, value() yields a string and throws if the key holds something else, so
  // elements whose text is a {"hex": ...} object cannot go through here.
  n["typeName"] = e.value("typeName", "");
  n["text"] = e.value("text", "");
  return n;
}

TEST(TqbClip, EncodeThenDecodeGivesBackWhatWentIn) {
  // The four elements cover the ways to give a type: number and name, number only, a "0" with a
  // name, and null with a name. The extra2 value is far beyond 64 bits, so it survives only if it
  // is never squeezed into a machine integer.
  const json e1 = {{"element", "7"},         {"second", "1"},
                   {"type", "12"},           {"typeName", "TABLE"},
                   {"extra1", "-3"},         {"extra2", "99999999999999999999999999999999999999"},
                   {"text", "caf\u00e9 one"}};
  const json e2 = {{"element", "8"}, {"type", "12"}, {"text", "two"}};
  const json e3 = {{"element", "9"}, {"type", "0"}, {"typeName", "LOOSE"}, {"text", "three"}};
  const json e4 = {{"element", "10"}, {"type", nullptr}, {"typeName", "LOOSE"}};
  const json input = {{"connect", "user/secret@db"},
                      {"tool", "the tool"},
                      {"container", json::array({"12", "3"})},
                      {"config", json::array({"8", nullptr})},
                      {"workarea", "4711"},
                      {"elements", {e1, e2, e3, e4}}};
  json cached = RunTqb("clip encode", input);
  json delayed = RunTqb("clip encode --delayed", input);
  // Delayed formats rendered on request give the same bytes, in the same
  // order, as those cached at once.
  EXPECT_EQ(cached, delayed);
  // Six context formats, one for type 12, one for LOOSE and the element list make nine. The check
  // is fatal because the indexes below rely on it.
  ASSERT_EQ(cached["formats"].size(), 9u);
  // Without a repository the format for type 12 has nothing after the colon, although e1 carries
  // the name TABLE. With a repository the name stands there, as the round trip through one shows.
  EXPECT_EQ(cached["formats"][6]["name"], "VORKEL-ARB/5000:");
  EXPECT_EQ(cached["formats"][7]["name"], "VORKEL-ARB/5000:LOOSE");
  EXPECT_EQ(cached["formats"][8]["name"], "VORKEL-ARB/5000:ELEMLIST");

  json decoded = RunTqb("clip decode", cached);
  // Neither run was given a repository, and that counts as the same session.
  EXPECT_EQ(decoded["session"], true);
  EXPECT_EQ(decoded["connect"], "user/secret@db");
  EXPECT_EQ(decoded["tool"], "the tool");
  EXPECT_EQ(decoded["container"], json::array({"12", "3"}));
  EXPECT_EQ(decoded["config"], json::array({"8", nullptr}));
  EXPECT_EQ(decoded["workarea"], "4711");
  // A type is listed by number or by name, not both: e3 and e4 share the one entry LOOSE, whether
  // their type was "0" or null.
  EXPECT_EQ(decoded["types"], json::array({"12"}));
  EXPECT_EQ(decoded["typeNames"], json::array({"LOOSE"}));
  // Each type's elements come back in the order they were published.
  const json expected = json::array({Normal(e1), Normal(e2), Normal(e3), Normal(e4)});
  EXPECT_EQ(decoded["elements"], expected);
}

TEST(TqbClip, MissingToolKeepsTheDefaultAndMissingFormatsDecodeAsNull) {
  json decoded = RunTqb("clip decode", RunTqb("clip encode", {{"connect", "c"}}));
  EXPECT_EQ(decoded["tool"], "VORKEL-ARB/5000:TOOL");
  // With no elements published both type lists are null, while the elements themselves are an
  // empty array.
  EXPECT_EQ(decoded["types"], nullptr);
  EXPECT_EQ(decoded["typeNames"], nullptr);
  EXPECT_EQ(decoded["elements"], json::array());

  json bare = RunTqb("clip decode", {{"formats", json::array()}});
  for (const char* k : {"connect", "tool", "container", "config", "workarea"})
    EXPECT_EQ(bare[k], nullptr) << k;
  // No session format at all also means a foreign session, even for a reader without a repository.
  EXPECT_EQ(bare["session"], false);
}

TEST(TqbClip, HostilePayloadsDecodeCleanly) {
  // The connect payload announces 5 bytes but only 3 follow, so it must decode as null rather than
  // as a shortened text.
  const json input = {{"formats",
                       {{{"name", "VORKEL-ARB/5000:CONNECT"}, {"hex", "05616263"}},
                        {{"name", "VORKEL-ARB/5000:CONTAINER"}, {"hex", "ffffffffffffff"}},
                        {{"name", "VORKEL-ARB/5000:ELEMLIST"}, {"hex", "ffff0131"}}}}};
  Result r = RunTqbWithInput("clip decode", input.dump());
  EXPECT_EQ(r.status, 0) << r.err;
  json out = json::parse(r.out, nullptr, false);
  // Fatal, because indexing a discarded value by key would throw.
  ASSERT_FALSE(out.is_discarded()) << r.out;
  EXPECT_EQ(out["connect"], nullptr);
  EXPECT_EQ(out["container"], nullptr);
  EXPECT_EQ(out["types"], nullptr);
  // The damage is reported on stderr even though the exit status stays 0.
  EXPECT_NE(r.err.find("element directory"), std::string::npos) << r.err;
}

// Texts are UTF-8 on Linux: a JSON string goes into the payload as its
// UTF-8 bytes and comes back as the same string; bytes that are no UTF-8
// travel as {"hex": ...} both ways.
TEST(TqbClip, TextsAreUtf8AndOtherBytesGoThroughAsHex) {
  const json input = {{"connect", "\u00dcbersicht"},
                      {"tool", {{"hex", "ff41"}}},
                      {"elements",
                       {{{"element", "1"},
                         {"type", "0"},
                         {"typeName", "\u00dcbersicht"},
                         {"text", "\u20ac \u00e9"}},
                        {{"element", "2"}, {"type", "12"}, {"text", {{"hex", "c3"}}}}}}};
  const json encoded = RunTqb("clip encode", input);
  std::string connectHex, typeFormat;
  for (const json& f : encoded["formats"]) {
    if (f["name"] == "VORKEL-ARB/5000:CONNECT") connectHex = f["hex"];
  }
  // The count is in bytes, not characters: the word has 9 letters, but its first takes two bytes,
  // which makes 10, or 0a.
  EXPECT_EQ(connectHex, "0ac39c6265727369636874");  // the count, then UTF-8 bytes
  bool namedFormat = false;
  for (const json& f : encoded["formats"])
    namedFormat |= f["name"] == "VORKEL-ARB/5000:\u00dcbersicht";
  EXPECT_TRUE(namedFormat) << encoded.dump();

  const json decoded = RunTqb("clip decode", encoded);
  EXPECT_EQ(decoded["connect"], "\u00dcbersicht");
  EXPECT_EQ(decoded["tool"], json({{"hex", "ff41"}}));
  EXPECT_EQ(decoded["typeNames"], json::array({"\u00dcbersicht"}));
  ASSERT_EQ(decoded["elements"].size(), 2u);
  // The element given second comes back first: formats of numbered types precede those known only
  // by name, and decode follows the order of the formats.
  EXPECT_EQ(decoded["elements"][0]["text"], json({{"hex", "c3"}}));
  EXPECT_EQ(decoded["elements"][1]["typeName"], "\u00dcbersicht");
  EXPECT_EQ(decoded["elements"][1]["text"], "\u20ac \u00e9");
}

TEST(TqbClip, InputThatIsNotSuchJsonExitsTwo) {
  struct Case {
    const char* args;
    std::string input;
  } cases[] = {
      {"clip encode", "not json"},
      {"clip encode", "[1, 2]"},
      {"clip encode", R"({"unknown": 1})"},
      {"clip encode", R"({"workarea": "twelve"})"},
      {"clip encode", R"({"container": ["1"]})"},
      {"clip encode", R"({"elements": [{"element": true}]})"},
      {"clip encode", R"({"tool": 5})"},
      {"clip encode", R"({"tool": {"hex": "4"}})"},
      {"clip encode", R"({"tool": {"hex": "zz"}})"},
      {"clip encode", R"({"tool": {"hex": "41", "more": 1}})"},
      {"clip decode", "{"},
      {"clip decode", R"({"formats": [{"name": "X", "hex": "zz"}]})"},
      {"clip decode", R"({"formats": [{"name": "X", "hex": "abc"}]})"},
      {"clip decode", R"({"formats": {}})"},
      {"clip", ""},
  };
  // Status 2 stands for unusable input or arguments. The hex cases differ on purpose: "4" and
  // "abc" have an odd number of digits, "zz" has characters that are no hex digits, and one object
  // carries an extra key.
  for (const Case& c : cases) {
    Result r = RunTqbWithInput(c.args, c.input);
    EXPECT_EQ(r.status, 2) << c.args << " " << c.input;
    EXPECT_FALSE(r.err.empty()) << c.args << " " << c.input;
  }
}

}  // namespace

namespace {

// A SQLite repository with the types TABLE (12) and VIEW (15), made with
// the sqlite3 shell so that this test needs nothing but the tool.
class ShellRepository {
 public:
  static constexpr const char* kUuid = "0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";
  ShellRepository() {
    m_path = m_dir.File("repo.db");
    const std::string sql = m_dir.File("schema.sql");
    std::ofstream f(sql);
    // The SQL goes through a file, not the command line, so the shell never sees the $ in the
    // table names and cannot expand it.
    f << "create table \"dx$info\" (name varchar(128) primary key, value varchar(4000));\n"
         "create table \"dx$elemtype\" (id text primary key, name varchar(240) not null unique);\n"
         "insert into \"dx$info\" values ('UUID', '"
      << kUuid
      << "');\n"
         "insert into \"dx$elemtype\" values ('12', 'TABLE'), ('15', 'VIEW');\n";
    // Closed before sqlite3 runs, since text still in the stream's buffer would be missing from
    // what it reads.
    f.close();
    // A missing sqlite3 and a failed script both end here as a nonzero status. The constructor
    // does not fail the test; the caller must ask ok() before using the path.
    m_ok = std::system(("sqlite3 '" + m_path + "' <'" + sql + "' 2>/dev/null").c_str()) == 0;
  }
  bool ok() const { return m_ok; }
  const std::string& path() const { return m_path; }

 private:
  TempDir m_dir;
  std::string m_path;
  bool m_ok = false;
};

TEST(TqbClip, RoundTripThroughARepository) {
  ShellRepository repo;
  if (!repo.ok()) GTEST_SKIP() << "no sqlite3 shell to make a repository with";
  const json input = {
      {"elements",
       json::array({{{"element", "1"}, {"type", "12"}, {"typeName", "TABLE"}, {"text", "t"}},
                    {{"element", "2"}, {"type", "15"}, {"typeName", "VIEW"}, {"text", "v"}},
                    {{"element", "3"}, {"type", "15"}, {"typeName", "VIEW"}, {"text", "w"}}})}};
  const std::string arg = " --repo '" + repo.path() + "'";
  json encoded = RunTqb("clip encode" + arg, input);
  ASSERT_EQ(encoded["formats"].size(), 9u);
  // The session format now carries the repository's UUID, which is how decode with the same
  // repository recognises its own session.
  EXPECT_EQ(encoded["formats"][4]["name"],
            std::string("VORKEL-ARB/5000:SESSION:") + ShellRepository::kUuid);
  EXPECT_EQ(encoded["formats"][6]["name"], "VORKEL-ARB/5000:TABLE");
  EXPECT_EQ(encoded["formats"][7]["name"], "VORKEL-ARB/5000:VIEW");
  EXPECT_EQ(RunTqb("clip encode --delayed" + arg, input), encoded);

  json decoded = RunTqb("clip decode" + arg, encoded);
  EXPECT_EQ(decoded["session"], true);
  EXPECT_EQ(decoded["types"], json::array({"12", "15"}));
  // Both types have a number, so none is published by name alone.
  EXPECT_EQ(decoded["typeNames"], nullptr);
  ASSERT_EQ(decoded["elements"].size(), 3u);
  EXPECT_EQ(decoded["elements"][0]["text"], "t");
  EXPECT_EQ(decoded["elements"][1]["element"], "2");
  EXPECT_EQ(decoded["elements"][2]["element"], "3");
  EXPECT_EQ(decoded["elements"][2]["typeName"], "VIEW");

  // A repository that does not open is a failure, not a usage error.
  Result missing =
      RunTqbWithInput("clip encode --repo '" + repo.path() + ".missing'", input.dump());
  // Status 1 keeps this apart from the 2 given for bad input.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("cannot open the repository"), std::string::npos) << missing.err;

  // A reader bound to no repository is not of the same session.
  EXPECT_EQ(RunTqb("clip decode", encoded)["session"], false);
}

}  // namespace
