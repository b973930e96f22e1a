// tqb clip encode | decode: put an exchange object's contents on a data
// source and print every payload in hex, or offer such payloads on a data
// object and print what the exchange object reads from them.
// tqb clip copy | paste: the same object on the desktop clipboard (the X11
// CLIPBOARD selection), served until another client takes it, and what an
// exchange object reads from whatever owns the desktop clipboard; their
// serving and reading are in clip_desktop.cpp.
//
// Texts are UTF-8 strings in JSON, and {"hex": ...} when their bytes are
// not UTF-8 (json_text.h). Numbers are decimal texts (a JSON integer is
// taken too) or null.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "clip_json.h"
#include "clipboard/desktop_text.h"
#include "clipboard/exchange.h"
#include "clipboard/payload_text.h"
#include "command.h"
#include "json_style.h"
#include "json_text.h"
#include "platform/afx/cfile.h"
#include "platform/afx/exceptions.h"
#include "platform/afx/globalmem.h"
#include "platform/afx/oledata.h"
#include "platform/repos/dxconnection.h"
#include "platform/repos/redact.h"
#include "platform/win/clipformat.h"

namespace {

// Keys are printed in the order they are documented.
using json = TqbJson;

using BadInput = TqbClipBadInput;

// Stops at the first key that is not in the list, so a misspelt key is reported instead of being
// ignored. The where text is the path to the object, which gives messages such as elements[0].foo:
// unknown key.
void CheckKeys(const json& object, std::initializer_list<const char*> known,
               const std::string& where) {
  if (!object.is_object()) throw BadInput(where + ": not a JSON object");
  if (auto key = TqbUnknownKey(object, known)) throw BadInput(where + "." + *key + ": unknown key");
}

// A missing key and a null both give the empty text. A caller for which absent and empty differ
// has to look at the key itself first, as Fill does for tool.
std::string Text(const json& object, const char* key, const std::string& where) {
  if (!object.contains(key) || object[key].is_null()) return {};
  std::string bytes, why;
  if (!TqbJsonText(object[key], bytes, &why)) throw BadInput(where + "." + key + ": " + why);
  return bytes;
}

// The length is passed along, so the text does not end at the first zero byte as it would if only
// a pointer were given.
CString ToCString(const std::string& text) {
  return CString(text.data(), static_cast<int>(text.size()));
}

// A null number comes back only for a JSON null. Text that does not parse also leaves CSqlNumber
// null, and the check after the construction turns that into bad input, so a typing error cannot
// pass for a missing value.
CSqlNumber Number(const json& value, const std::string& where) {
  if (value.is_null()) return CSqlNumber();
  const std::optional<std::string> text = TqbNumberText(value);
  if (!text) throw BadInput(where + ": not a decimal text or null");
  CSqlNumber number(text->c_str());
  if (number.is_null()) throw BadInput(where + ": \"" + *text + "\" is not a decimal number");
  return number;
}

// An absent key counts as null, so optional members of an element need no check of their own.
CSqlNumber Member(const json& object, const char* key, const std::string& where) {
  return object.contains(key) ? Number(object[key], where + "." + key) : CSqlNumber();
}

// Numbers go out as decimal texts, so digits that a double cannot hold survive a JSON reader.
// Number takes the same texts back.
json NumberJson(const CSqlNumber& number) {
  if (number.is_null()) return nullptr;
  return tqbclip::ElementNumberText(number).str();
}

// [id, version] -> two references; a missing pair stays null.
bool Pair(const json& in, const char* key, CDXReference& id, CDXReference& version) {
  // On false, id and version are left as they were. Fill uses the same two variables for container
  // and config, so they may be read only after a true result.
  if (!in.contains(key) || in[key].is_null()) return false;
  const json& pair = in[key];
  if (!pair.is_array() || pair.size() != 2)
    throw BadInput(std::string(key) + ": not [id, version]");
  // Each half may be null by itself: [\"7\", null] is a valid pair with a null version, whereas
  // [\"7\"] is rejected by the size check above.
  id = Number(pair[0], std::string(key) + "[0]");
  version = Number(pair[1], std::string(key) + "[1]");
  return true;
}

json ParseStdin() {
  // With exceptions off, a syntax error gives a discarded value. It becomes BadInput below and so
  // exit status 2, not the 1 that a parser exception would lead to in Run.
  json in = json::parse(TqbReadAllStdin(), nullptr, false);
  if (in.is_discarded()) throw BadInput("standard input is not JSON");
  return in;
}

std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a plain char may be negative and would then give a
  // negative index. The byte 0xAB gives the indexes 10 and 11, hence ab.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Blanks, newlines and tabs are dropped before the digits are paired, so 4 1 reads as 41 and gives
// the letter A. Empty input gives empty bytes, which Decode accepts as an empty payload.
std::string Unhex(const std::string& hex, const std::string& where) {
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw BadInput(where + ": not hex");
    digits += c;
  }
  if (digits.size() % 2 != 0) throw BadInput(where + ": odd number of hex digits");
  std::string out;
  // Every character is known to be a hex digit and their number is even, so each pair converts
  // without stoi throwing.
  for (size_t i = 0; i < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

std::string FormatName(CLIPFORMAT format) {
  char name[1024] = {0};
  const int n = GetClipboardFormatNameA(format, name, sizeof name);
  // The returned length is used only when it is above zero, so a format for which the call finds
  // no name gives an empty string.
  return std::string(name, n > 0 ? static_cast<size_t>(n) : 0);
}

// The whole payload of one format, through a data object as a reader gets
// it (a delayed format is rendered here).
bool ReadPayload(COleDataObject& data, CLIPFORMAT format, std::string& bytes) {
  // The caller owns the file that GetFileData returns, hence the unique_ptr. No file means that
  // the format has no data and gives false; an empty file is still a payload and gives true.
  std::unique_ptr<CFile> file(data.GetFileData(format, nullptr));
  if (!file) return false;
  bytes.resize(file->GetLength());
  file->SeekToBegin();
  const UINT n = file->Read(bytes.data(), static_cast<UINT>(bytes.size()));
  // The buffer was sized by the file's length. Cutting it to the count really read keeps a short
  // read from leaving zero bytes at the end of the payload.
  bytes.resize(n);
  return true;
}

// Opens --repo and binds the exchange object to it.
std::unique_ptr<CDXConnection> Bind(CClipboardExchange& x, const std::string& repo) {
  // Without a repository x stays unbound and the null result is not an error, so all the clip
  // commands also work without --repo.
  if (repo.empty()) return nullptr;
  auto connection = std::make_unique<CDXConnection>(repo.c_str());
  // Both the connection text and the error pass through the redaction functions, because the
  // message ends up on standard error.
  if (!connection->get_connection().is_connected())
    throw std::runtime_error("cannot open the repository " + ReposRedactConnection(repo) + ": " +
                             ReposRedactMessage(connection->get_connection().last_error(), repo));
  // A repository without a UUID is still usable, so this only warns and the command goes on.
  if (!x.SetConnection(connection.get()))
    std::cerr << "tqb clip: warning: no UUID in the repository's information table\n";
  // The exchange object was given a plain pointer while ownership goes to the caller, who must
  // keep the connection for as long as x works with the repository. That is why callers hold the
  // result in a variable they never mention again.
  return connection;
}

// The exchange object of the input JSON (the schema of encode).
void Fill(CClipboardExchange& x, const json& in) {
  // What paste prints is taken too: the keys that only a reader works out
  // (the session, the type lists) are passed over.
  CheckKeys(in,
            {"connect", "tool", "container", "config", "workarea", "elements", "session", "types",
             "typeNames"},
            "input");
  x.m_strConnect = ToCString(Text(in, "connect", "input"));
  // The tool is set only when the input gives one; otherwise x keeps the value it was constructed
  // with. Connect above is different: when it is missing it is set to the empty text.
  if (in.contains("tool") && !in["tool"].is_null())
    x.m_strTool = ToCString(Text(in, "tool", "input"));
  CDXReference id, version;
  if (Pair(in, "container", id, version)) x.SetContainer(&id, &version);
  if (Pair(in, "config", id, version)) x.SetConfig(&id, &version);
  // A workarea of null still reaches SetWorkarea, as a null number, while a missing key leaves x
  // untouched.
  if (in.contains("workarea")) x.SetWorkarea(Number(in["workarea"], "workarea"));

  if (in.contains("elements") && !in["elements"].is_null()) {
    if (!in["elements"].is_array()) throw BadInput("elements: not an array");
    int i = 0;
    for (const json& e : in["elements"]) {
      const std::string where = "elements[" + std::to_string(i++) + "]";
      CheckKeys(e, {"element", "second", "type", "typeName", "extra1", "extra2", "text"}, where);
      // These three are optional, and the constructor below takes a pointer for each. A null
      // number is passed as a null pointer, so absent and null in the JSON mean the same.
      const CSqlNumber second = Member(e, "second", where);
      const CSqlNumber extra1 = Member(e, "extra1", where);
      const CSqlNumber extra2 = Member(e, "extra2", where);
      const std::string typeName = Text(e, "typeName", where);
      // The name is handed over as a zero-terminated string, so a zero inside it would cut it
      // short without notice. It is refused here, together with a name over kMaxTypeName.
      if (typeName.size() > static_cast<size_t>(CClipElement::kMaxTypeName) ||
          typeName.find('\0') != std::string::npos)
        throw BadInput(where + ".typeName: longer than 240 characters or holds a zero");
      CClipElement record(Member(e, "element", where), second.is_null() ? nullptr : &second,
                          Member(e, "type", where), typeName.c_str(),
                          extra1.is_null() ? nullptr : &extra1,
                          extra2.is_null() ? nullptr : &extra2);
      // Unlike the type name, the text carries its length and may hold any bytes. It travels
      // beside the record, not in it.
      CString text = ToCString(Text(e, "text", where));
      x.AddElementRecord(record, text);
    }
  }
}

int Encode(const std::string& repo, bool delayed) {
  // The input is read and parsed before the repository is opened, so bad JSON ends the command
  // without touching the repository.
  const json in = ParseStdin();
  CClipboardExchange x;
  auto connection = Bind(x, repo);
  Fill(x, in);

  COleDataSource source;
  // Delayed formats are rendered only when ReadPayload asks for them below, so x and its
  // connection have to be alive until the loop is done.
  if (delayed)
    x.PublishDelayed(&source);
  else
    x.PublishCached(&source);

  COleDataObject data;
  // FALSE keeps the data object from releasing the source when it goes: the source is a local
  // variable and ends with this function.
  data.Attach(&source, FALSE);
  json formats = json::array();
  for (const COleDataSource::Offer& offer : source.GetOffers()) {
    const CLIPFORMAT format = offer.formatEtc.cfFormat;
    std::string bytes;
    // A format without data is named on standard error and left out of the list. The others are
    // still printed and the status stays 0.
    if (!ReadPayload(data, format, bytes)) {
      std::cerr << "tqb clip: format " << FormatName(format) << " gave no data\n";
      continue;
    }
    // The inner braces are two pairs that each begin with a string, so nlohmann::json builds one
    // object with the keys name and hex, not an array of arrays.
    formats.push_back({{"name", TqbTextJson(FormatName(format))}, {"hex", HexOf(bytes)}});
  }
  std::cout << json{{"formats", formats}}.dump(TqbJsonIndent(2)) << "\n";
  return 0;
}

json TextOrNull(BOOL ok, const CString& text) {
  return ok ? TqbTextJson(text.view()) : json(nullptr);
}

// The keys are the same seven that Fill accepts for an element, so what decode or paste prints can
// be read again. A key added here has to be added there too.
json ElementJson(const CClipElement& e, const CString& text) {
  return json{{"element", NumberJson(*e.GetElementId())},
              {"second", NumberJson(*e.GetSecondId())},
              {"type", NumberJson(*e.GetTypeId())},
              {"typeName", TqbTextJson(e.GetTypeName())},
              {"extra1", NumberJson(*e.GetExtraNumber1())},
              {"extra2", NumberJson(*e.GetExtraNumber2())},
              {"text", TqbTextJson(text.view())}};
}

json ReadAll(COleDataObject& data, const std::string& repo);

int Decode(const std::string& repo) {
  const json in = ParseStdin();
  CheckKeys(in, {"formats"}, "input");
  if (!in.contains("formats") || !in["formats"].is_array()) throw BadInput("formats: not an array");

  COleDataSource source;
  int i = 0;
  for (const json& f : in["formats"]) {
    const std::string where = "formats[" + std::to_string(i++) + "]";
    CheckKeys(f, {"name", "hex"}, where);
    const std::string name = Text(f, "name", where);
    // The name goes to the registration as a zero-terminated string, so a zero inside it would
    // register a shorter, different name.
    if (name.empty() || name.find('\0') != std::string::npos)
      throw BadInput(where + ".name: empty or holds a zero");
    const std::string bytes = Unhex(Text(f, "hex", where), where + ".hex");
    // Registering a name that is already known gives its existing number. That is how a payload
    // offered under a name is found by the exchange object, which looks formats up by number.
    const CLIPFORMAT format = static_cast<CLIPFORMAT>(RegisterClipboardFormatA(name.c_str()));
    if (format == 0) throw BadInput(where + ".name: cannot be registered");
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes.size());
    if (block == nullptr) throw std::runtime_error("out of memory");
    // An empty payload is still offered, as a block of size 0. There is nothing to copy into it,
    // so the lock is skipped.
    if (!bytes.empty()) {
      void* p = GlobalLock(block);
      std::memcpy(p, bytes.data(), bytes.size());
      GlobalUnlock(block);
    }
    // The source takes over the block with this call, so it is not freed here.
    source.CacheGlobalData(format, block);
  }

  COleDataObject data;
  data.Attach(&source, FALSE);
  std::cout << ReadAll(data, repo).dump(TqbJsonIndent(2)) << "\n";
  return 0;
}

// What an exchange object bound to repo reads from data, as JSON.
json ReadAll(COleDataObject& data, const std::string& repo) {
  CClipboardExchange x;
  auto connection = Bind(x, repo);

  json out;
  // The comparison turns the BOOL into a JSON true or false. Without it the value would be a
  // number, and the paste command compares it with true.
  out["session"] = x.DataObjHasSession(&data) != 0;
  CString connect, tool;
  // The query fills the variable by reference and TextOrNull takes that variable by reference too.
  // Its text is read inside the function, after the query has run, so the order in which the
  // arguments are evaluated does not matter.
  out["connect"] = TextOrNull(x.DataObjQueryConnect(&data, connect), connect);
  out["tool"] = TextOrNull(x.DataObjQueryTool(&data, tool), tool);
  CSqlNumber id, version;
  // The two numbers are used again for config below, and they are read only when the query has
  // succeeded, so a missing pair prints null and not the values of the one before.
  out["container"] = x.DataObjQueryContainer(&data, &id, &version)
                         ? json::array({NumberJson(id), NumberJson(version)})
                         : json(nullptr);
  out["config"] = x.DataObjQueryConfig(&data, &id, &version)
                      ? json::array({NumberJson(id), NumberJson(version)})
                      : json(nullptr);
  CSqlNumber workarea;
  out["workarea"] = x.DataObjQueryWorkarea(&data, &workarea) ? NumberJson(workarea) : json(nullptr);

  // The three keys get their empty values before anything can throw. If the directory does not
  // read, they are still in the output, in their usual place.
  out["types"] = nullptr;
  out["typeNames"] = nullptr;
  out["elements"] = json::array();
  try {
    CSqlNumberArray types;
    if (x.DataObjQueryElementTypes(&data, &types)) {
      json list = json::array();
      for (int t = 0; t < types.GetSize(); ++t) list.push_back(NumberJson(types.GetAt(t)));
      out["types"] = list;
    }
    CStringArray names;
    if (x.DataObjQueryElementTypeNames(&data, &names)) {
      json list = json::array();
      for (int t = 0; t < names.GetSize(); ++t) list.push_back(TqbTextJson(names.GetAt(t).view()));
      out["typeNames"] = list;
    }
    // The queries loaded every element list into the tables; list them in
    // table order, types whose id or name the type queries leave out too.
    json elements = json::array();
    // The elements are gathered in a local array that goes into the output only after the whole
    // walk, so an exception on the way leaves elements empty, not half filled.
    TqbClipForEachElement(x, [&elements](const CClipElement& e, const CString& text) {
      elements.push_back(ElementJson(e, text));
    });
    out["elements"] = elements;
  } catch (CException* e) {
    // An unreadable directory costs only the lists. The exception ends here with a warning, and
    // the session, connect, tool, container, config and workarea already read are still returned.
    char why[256] = {0};
    e->GetErrorMessage(why, sizeof why);
    e->Delete();
    std::cerr << "tqb clip: the element directory does not read: " << why << "\n";
  }
  return out;
}

}  // namespace

// What the desktop commands (clip_desktop.cpp) share with the others.
TqbJson TqbClipParseStdin() {
  // The functions that do the work sit in an unnamed namespace and cannot be reached from another
  // source file. This and the four after it only forward to them under the names that clip_json.h
  // declares.
  return ParseStdin();
}
std::unique_ptr<CDXConnection> TqbClipBind(CClipboardExchange& x, const std::string& repo) {
  return Bind(x, repo);
}
void TqbClipFill(CClipboardExchange& x, const TqbJson& in) {
  Fill(x, in);
}
TqbJson TqbClipReadAll(COleDataObject& data, const std::string& repo) {
  return ReadAll(data, repo);
}
std::string TqbClipFormatName(CLIPFORMAT format) {
  return FormatName(format);
}

namespace {

// Turns what a command body throws into an exit status. BadInput is itself a std::exception, so
// its handler has to come first, or bad input would end with 1 instead of 2. A CException is
// thrown as a pointer, matches neither, and has to be freed with Delete after its message is
// taken.
template <typename F>
int Run(F&& body) {
  try {
    return body();
  } catch (const BadInput& e) {
    std::cerr << "tqb clip: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tqb clip: " << e.what() << "\n";
    return 1;
  } catch (CException* e) {
    char why[256] = {0};
    e->GetErrorMessage(why, sizeof why);
    e->Delete();
    std::cerr << "tqb clip: " << why << "\n";
    return 1;
  }
}

const TqbCommand kClipCommand(20, [](CLI::App& app, int* exitCode) {
  CLI::App* clip = app.add_subcommand(
      "clip", "Put an exchange object's contents on a data source, or read clipboard payloads");
  // Exactly one of the subcommands has to be given; tqb clip by itself is a usage error.
  clip->require_subcommand(1);
  clip->footer(kTqbTextHelp);

  // The option values live in shared pointers because this function returns before the command
  // line is parsed. CLI11 writes through the references it was given, and each callback copies the
  // pointers, which keeps the values alive until it runs.
  auto encodeRepo = std::make_shared<std::string>();
  auto delayed = std::make_shared<bool>(false);
  CLI::App* encode = clip->add_subcommand(
      "encode",
      "Read one JSON object on stdin (connect, tool, container, config, workarea, elements), "
      "publish it and print every format's payload in hex");
  encode->add_option("--repo", *encodeRepo,
                     "repository connection (translates element types, gives the session)");
  encode->add_flag("--delayed", *delayed, "offer the element formats and render them on request");
  TqbAddJsonStyleFlags(encode);
  // The outer lambda copies its captures because it runs later. The inner one may take them by
  // reference, since Run calls it at once.
  encode->callback([=] { *exitCode = Run([&] { return Encode(*encodeRepo, *delayed); }); });

  auto decodeRepo = std::make_shared<std::string>();
  CLI::App* decode = clip->add_subcommand(
      "decode",
      "Read {\"formats\": [{\"name\", \"hex\"}...]} on stdin, offer the payloads on a "
      "data object and print what an exchange object reads from them");
  decode->add_option("--repo", *decodeRepo, "repository connection of the reading tool");
  TqbAddJsonStyleFlags(decode);
  decode->callback([=] { *exitCode = Run([&] { return Decode(*decodeRepo); }); });

  auto copyRepo = std::make_shared<std::string>();
  auto copyDelayed = std::make_shared<bool>(false);
  // The default of 0 means no limit, as the serving loop compares the time only when this is above
  // 0. The check on the option rejects a negative value at parsing.
  auto copyTimeout = std::make_shared<double>(0);
  auto copyForeground = std::make_shared<bool>(false);
  CLI::App* copy = clip->add_subcommand(
      "copy",
      "Read the JSON object of encode (or what paste printed) on stdin and put it on the "
      "desktop clipboard (X11 CLIPBOARD); print a ready line (with the serving process's pid) "
      "once it is owned and return, leaving a process in the background that serves it until "
      "another client takes the clipboard, --timeout passes or SIGTERM; hang-ups are ignored. "
      "Needs an X display (DISPLAY).\n"
      "  echo '{\"connect\":\"c\"}' | tqb clip copy\n"
      "  tqb clip paste | tqb clip copy                 # take a paste over");
  copy->add_option("--repo", *copyRepo,
                   "repository connection (translates element types, gives the session)");
  copy->add_flag("--delayed", *copyDelayed,
                 "offer the element formats and render them when a reader asks");
  copy->add_option("--timeout", *copyTimeout, "stop serving after this many seconds (0: never)")
      ->check(CLI::NonNegativeNumber);
  copy->add_flag("--foreground", *copyForeground,
                 "serve in this process until the end, and print a done line then");
  // Without --foreground the process forks inside TqbClipCopy and both sides come back through
  // this Run: the parent once the child is ready or has ended, the child when it stops serving. A
  // child that fails earlier, for want of a display say, has its message printed here and gets
  // status 1.
  copy->callback([=] {
    *exitCode =
        Run([&] { return TqbClipCopy(*copyRepo, *copyDelayed, *copyTimeout, *copyForeground); });
  });

  auto pasteRepo = std::make_shared<std::string>();
  CLI::App* paste = clip->add_subcommand(
      "paste",
      "Read whatever owns the desktop clipboard (X11 CLIPBOARD, this or any other tool) and "
      "print what an exchange object reads from it, as decode does; exit 1 when the paste "
      "is not whole or the clipboard holds none of the library's formats. Needs an X display.");
  paste->add_option("--repo", *pasteRepo, "repository connection of the reading tool");
  // Paste prints its result with the chosen indentation, as encode and decode do. Copy has no such
  // flags because its ready and done lines are one line each.
  TqbAddJsonStyleFlags(paste);
  paste->callback([=] { *exitCode = Run([&] { return TqbClipPaste(*pasteRepo); }); });
});

}  // namespace
