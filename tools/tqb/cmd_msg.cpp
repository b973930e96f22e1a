// tqb msg encode | decode: build a broadcast message from JSON, and read one
// back, for users and support staff who want to look inside the messages.
//
// Type names are UTF-8 strings in JSON, and {"hex": ...} when their bytes
// are not UTF-8 (json_text.h).
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "broadcast/message_format.h"
#include "command.h"
#include "json_style.h"
#include "json_text.h"
#include "msg_json.h"

namespace {

using json = TqbJson;

// A value that does not fit the message: reported as "key: reason".
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A type name travels as a zero-ended text: a zero cannot be in it.
std::string NameBytes(const json& value, const std::string& key) {
  std::string bytes, why;
  // On failure TqbJsonText puts its reason in why, and the key goes in front so that the user sees
  // which value was refused.
  if (!TqbJsonText(value, bytes, &why)) throw Refusal(key + ": " + why);
  // The name is later handed on through c_str(), which would end at an embedded zero and send a
  // shorter name without a word.
  if (bytes.find('\0') != std::string::npos)
    throw Refusal(key + ": a zero character cannot travel in a message");
  return bytes;
}

// Keys may be left out, so a misspelled one would otherwise count as missing and become NULL, 0 or
// empty. The where prefix is empty at the top level and "records[3]." inside a record.
void CheckKeys(const json& object, std::initializer_list<const char*> known,
               const std::string& where) {
  if (auto key = TqbUnknownKey(object, known)) throw Refusal(where + *key + ": unknown key");
}

// Accepts an optional minus, at least one digit and, after a point, at least one more: "-12.50"
// and "007" pass, while "", "-", ".5", "5.", "+1" and "1e3" do not.
bool IsDecimalText(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < s.size() && s[i] == '.') {
    // The increment steps past the point before frac is set, so "5." ends with i equal to frac and
    // is refused.
    size_t frac = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == frac) return false;
  }
  return i == s.size();
}

// A number key: a decimal text, an integer, or null/missing for NULL.
CSqlNumber NumberOf(const json& object, const char* key, const std::string& where) {
  const std::string name = where + key;
  auto it = object.find(key);
  // A missing key and an explicit null both give the NULL number, so the caller cannot tell them
  // apart.
  if (it == object.end() || it->is_null()) return CSqlNumber();
  const std::optional<std::string> given = TqbNumberText(*it);
  if (!given) throw Refusal(name + ": expected a decimal text or null");
  const std::string& text = *given;
  if (!IsDecimalText(text)) throw Refusal(name + ": not a decimal text: \"" + text + "\"");
  CSqlNumber n(text.c_str());
  char rendered[64];
  // The order matters: rendered may be read only once to_char has reported success. The limit
  // applies to the rendered text, not to the text the user typed.
  if (n.is_null() || n.to_char(rendered, sizeof rendered, nullptr) != 0 ||
      std::strlen(rendered) > 38)
    throw Refusal(name + ": does not fit a 38-character number field: \"" + text + "\"");
  return n;
}

// Both bounds are inclusive. A missing or null key gives 0 without a range check, so 0 must be
// acceptable to the caller, and hi must not be negative because it is cast to unsigned below.
long long IntegerOf(const json& object, const char* key, const std::string& where, long long lo,
                    long long hi) {
  const std::string name = where + key;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  // A number written with a fraction, such as 3.0, is a float to the JSON library and is refused
  // here, as is a quoted "3".
  if (!it->is_number_integer()) throw Refusal(name + ": expected an integer");
  // Beyond the signed 64-bit range it is out of range all the same.
  if (it->is_number_unsigned() && it->get<unsigned long long>() > static_cast<unsigned long long>(hi))
    throw Refusal(name + ": outside " + std::to_string(lo) + ".." + std::to_string(hi));
  // Unsigned values above hi have been refused by now, so this conversion cannot wrap.
  long long v = it->get<long long>();
  if (v < lo || v > hi)
    throw Refusal(name + ": outside " + std::to_string(lo) + ".." + std::to_string(hi));
  return v;
}

std::string TextOf(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) throw Refusal(where + key + ": expected a text");
  return it->get<std::string>();
}

// An empty UUID stays empty: the message then carries blanks, as a tool does
// before it knows its repository.
std::string UuidOf(const json& object, const char* key) {
  std::string text = TextOf(object, key, "");
  // Only the verdict of the conversion counts: u is dropped and the text is returned as the user
  // wrote it.
  UUID u;
  if (!text.empty() &&
      UuidFromStringA(reinterpret_cast<RPC_CSTR>(text.data()), &u) != RPC_S_OK)
    throw Refusal(std::string(key) + ": not a UUID in the 36-character form: \"" + text + "\"");
  return text;
}

// Returns 2 when the input is at fault and 1 when building or writing fails. Nothing goes to
// stdout before the whole message is built, so refused input leaves it empty.
int Encode() {
  std::string input = TqbReadAllStdin();
  json in;
  try {
    in = json::parse(input);
  } catch (const json::exception& e) {
    // A number beyond a double ("1e999") is an out_of_range, not a
    // parse_error; both mean the input is not JSON we can read.
    std::fprintf(stderr, "tqb msg encode: input is not JSON: %s\n", e.what());
    return 2;
  }
  try {
    if (!in.is_object()) throw Refusal("input: expected one JSON object");
    CheckKeys(in, {"app", "repos", "container", "version", "workarea", "echo", "records"}, "");
    std::string app = UuidOf(in, "app"), repos = UuidOf(in, "repos");
    CSqlNumber container = NumberOf(in, "container", ""), version = NumberOf(in, "version", ""),
               workarea = NumberOf(in, "workarea", "");
    // The range check comes before the cast, so a negative number cannot turn into a huge unsigned
    // one.
    auto echo = static_cast<unsigned long>(IntegerOf(in, "echo", "", 0, 99999999));

    std::vector<std::unique_ptr<CTQbElementDefn>> records;
    auto it = in.find("records");
    if (it != in.end() && !it->is_null()) {
      if (!it->is_array()) throw Refusal("records: expected a list");
      if (it->size() > static_cast<size_t>(kMaxMessageRecords))
        throw Refusal("records: more than 9999 records");
      for (size_t i = 0; i < it->size(); ++i) {
        const json& r = (*it)[i];
        // Ends in a point so that a key can be appended: "records[3]." and "op" give
        // "records[3].op". The message for a non-object cuts the point off again.
        const std::string where = "records[" + std::to_string(i) + "].";
        if (!r.is_object()) throw Refusal(where.substr(0, where.size() - 1) + ": expected an object");
        CheckKeys(r, {"element", "second", "aux", "extra1", "extra2", "type", "typeName", "op"},
                  where);
        CSqlNumber element = NumberOf(r, "element", where), second = NumberOf(r, "second", where),
                   aux = NumberOf(r, "aux", where), extra1 = NumberOf(r, "extra1", where),
                   extra2 = NumberOf(r, "extra2", where), type = NumberOf(r, "type", where);
        // Looked up by hand rather than through TextOf, because a name may also be a {"hex": ...}
        // object, which TextOf would refuse.
        const auto nameIt = r.find("typeName");
        std::string name = nameIt == r.end() || nameIt->is_null()
                               ? std::string()
                               : NameBytes(*nameIt, where + "typeName");
        // size() counts bytes after decoding, so letters outside ASCII use up more of the limit:
        // 121 two-byte letters make 242 and are refused.
        if (name.size() > static_cast<size_t>(CClipElement::kMaxTypeName))
          throw Refusal(where + "typeName: longer than 240 characters");
        auto op = static_cast<TQbOpType>(IntegerOf(r, "op", where, 0, kMaxMessageOpType));
        // second, aux, extra1 and extra2 are passed as pointers to the same type, so a swapped
        // pair would still compile.
        records.push_back(std::make_unique<CTQbElementDefn>(
            element, &second, &aux, type, name.c_str(), &extra1, &extra2, op));
      }
    }

    // These pointers are borrowed from records, which must stay alive and unchanged until
    // BuildMessage returns.
    std::vector<const CTQbElementDefn*> ptrs;
    for (const auto& r : records) ptrs.push_back(r.get());
    // BuildMessage sets buffer and this function releases it with free, on failure too. Starting
    // at null keeps that free harmless if nothing was allocated.
    char* buffer = nullptr;
    int len = BuildMessage(app.c_str(), repos.c_str(), container, version, workarea, echo,
                           ptrs.data(), static_cast<int>(ptrs.size()), buffer);
    if (len < 0) {
      std::free(buffer);
      std::fprintf(stderr, "tqb msg encode: the message could not be built\n");
      return 1;
    }
    // Still built (a tool that is not bound yet sends such messages), but a
    // message no receiver takes is worth a word.
    if (app.empty() || repos.empty()) {
      const char* missing = app.empty() && repos.empty() ? "the app and repos UUIDs are"
                            : app.empty()                ? "the app UUID is"
                                                         : "the repos UUID is";
      std::fprintf(stderr,
                   "tqb msg encode: warning: %s missing; the message carries blanks there and "
                   "every receiver refuses it (HEADER CONTENT ERROR)\n",
                   missing);
    }
    // Written by length, not as a C string, since the message holds zero-ended texts and would be
    // cut at the first zero.
    size_t written = std::fwrite(buffer, 1, static_cast<size_t>(len), stdout);
    std::free(buffer);
    // stdout is buffered, so an error such as a full disk may show only at the flush. Without it a
    // truncated message could end with exit status 0.
    if (written != static_cast<size_t>(len) || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "tqb msg encode: could not write the message\n");
      return 1;
    }
    return 0;
  } catch (const Refusal& e) {
    std::fprintf(stderr, "tqb msg encode: %s\n", e.what());
    return 2;
  }
}

int Decode(long long stamp, long long now) {
  std::string data = TqbReadAllStdin();
  // cds only points into data, so data must outlive the checks and the record parsing below. The
  // cast to DWORD keeps the low 32 bits: 4294967301 bytes would pass for 5, which the next line
  // prevents.
  COPYDATASTRUCT cds{static_cast<ULONG_PTR>(stamp), static_cast<DWORD>(data.size()), data.data()};
  if (data.size() > 0xFFFFFFFFu) cds.cbData = 0xFFFFFFFFu;  // refused by the length check
  MessageHeader h;
  CheckResult result = CheckMessage(&cds, static_cast<std::time_t>(now), h);
  json out;
  // A refusal is printed as JSON on stdout too, so a script can parse the output either way and
  // read the reason from "error".
  if (result != kCheckOk) {
    out["accepted"] = false;
    out["error"] = CheckResultWord(result);
    std::cout << out.dump(TqbJsonIndent(2)) << "\n";
    return 1;
  }
  // h.count is used only after CheckMessage has accepted the message; before that neither the
  // count nor the record positions may be relied on.
  std::vector<CTQbElementDefn> records(h.count);
  for (unsigned i = 0; i < h.count; ++i) ParseRecord(MessageRecordAt(&cds, i), records[i]);
  out = TqbAcceptedMessageJson(h, records);
  std::cout << out.dump(TqbJsonIndent(2)) << "\n";
  return 0;
}

const TqbCommand kMsgCommand(10, [](CLI::App& app, int* exitCode) {
  CLI::App* msg = app.add_subcommand("msg", "Build a broadcast message from JSON, or read one");
  msg->require_subcommand(1);
  msg->footer(kTqbTextHelp);

  CLI::App* encode = msg->add_subcommand(
      "encode",
      "Read one JSON object on stdin (app, repos, container, version, workarea, echo, records) "
      "and write the raw message bytes to stdout (with a warning on stderr when app or repos is "
      "missing: receivers refuse such a message)");
  // The callback runs while the command line is parsed, after this lambda has returned, so it
  // copies the exitCode pointer instead of referring to the local.
  encode->callback([exitCode] { *exitCode = Encode(); });

  CLI::App* decode = msg->add_subcommand(
      "decode", "Read raw message bytes on stdin, check them as a receiver does and print JSON; "
                "exit 0 when accepted, 1 when refused");
  TqbAddJsonStyleFlags(decode);
  // The parser fills these in after this lambda has returned. Shared ownership, copied into the
  // callback, keeps them alive until then.
  auto stamp = std::make_shared<long long>(0);
  auto now = std::make_shared<long long>(0);
  // The receiver reads the stamp as a signed 32-bit number; a wider value
  // would silently wrap, so it is a usage error.
  CLI::Option* stampOpt =
      decode->add_option("--stamp", *stamp, "delivery time stamp in seconds (default: now)")
          ->check(CLI::Range(static_cast<long long>(INT32_MIN), static_cast<long long>(INT32_MAX)));
  CLI::Option* nowOpt =
      decode->add_option("--now", *now, "the receiver's current time in seconds (default: now)");
  decode->callback([=] {
    // Read once for both defaults, so that stamp and now agree when neither is given; two readings
    // could fall in different seconds. count() tells an explicit "--stamp 0" from an option left
    // out.
    long long clock = static_cast<long long>(std::time(nullptr));
    *exitCode = Decode(stampOpt->count() ? *stamp : clock, nowOpt->count() ? *now : clock);
  });
});

}  // namespace
