// tqb clip encode | decode: put an exchange object's contents on a data
// source and print every payload in hex, or offer such payloads on a data
// object and print what the exchange object reads from them.
// tqb clip copy | paste: the same object on the desktop clipboard (the X11
// CLIPBOARD selection), served until another client takes it, and what an
// exchange object reads from whatever owns the desktop clipboard.
//
// Texts are single-byte; in JSON each byte is the character of the same
// code (ISO-8859-1), so every text goes through unchanged. Numbers are
// decimal texts (a JSON integer is taken too) or null.
#include <poll.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "clipboard/exchange.h"
#include "clipboard/payload_text.h"
#include "command.h"
#include "json_style.h"
#include "json_text.h"
#include "platform/afx/cfile.h"
#include "platform/afx/exceptions.h"
#include "platform/afx/globalmem.h"
#include "platform/afx/oledata.h"
#include "platform/afx/oledata_desktop.h"
#include "platform/repos/dxconnection.h"
#include "platform/repos/redact.h"
#include "platform/win/clipformat.h"
#include "platform/win/wnd.h"
#include "platform/x11/desktop_clipboard.h"

namespace {

// Keys are printed in the order they are documented.
using json = TqbJson;

// Input that is not what the subcommand reads: exit status 2.
struct BadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string Utf8ToLatin1(const std::string& text, const std::string& key) {
  std::string out;
  if (!TqbUtf8ToLatin1(text, out))
    throw BadInput(key + ": only characters U+0000 to U+00FF fit a single-byte text");
  return out;
}

void CheckKeys(const json& object, std::initializer_list<const char*> known,
               const std::string& where) {
  if (!object.is_object()) throw BadInput(where + ": not a JSON object");
  if (auto key = TqbUnknownKey(object, known)) throw BadInput(where + "." + *key + ": unknown key");
}

std::string Text(const json& object, const char* key, const std::string& where) {
  if (!object.contains(key) || object[key].is_null()) return {};
  if (!object[key].is_string()) throw BadInput(where + "." + key + ": not a text");
  return Utf8ToLatin1(object[key].get<std::string>(), where + "." + key);
}

CString ToCString(const std::string& text) {
  return CString(text.data(), static_cast<int>(text.size()));
}

CSqlNumber Number(const json& value, const std::string& where) {
  if (value.is_null()) return CSqlNumber();
  const std::optional<std::string> text = TqbNumberText(value);
  if (!text) throw BadInput(where + ": not a decimal text or null");
  CSqlNumber number(text->c_str());
  if (number.is_null()) throw BadInput(where + ": \"" + *text + "\" is not a decimal number");
  return number;
}

CSqlNumber Member(const json& object, const char* key, const std::string& where) {
  return object.contains(key) ? Number(object[key], where + "." + key) : CSqlNumber();
}

json NumberJson(const CSqlNumber& number) {
  if (number.is_null()) return nullptr;
  return tqbclip::ElementNumberText(number).str();
}

// [id, version] -> two references; a missing pair stays null.
bool Pair(const json& in, const char* key, CDXReference& id, CDXReference& version) {
  if (!in.contains(key) || in[key].is_null()) return false;
  const json& pair = in[key];
  if (!pair.is_array() || pair.size() != 2)
    throw BadInput(std::string(key) + ": not [id, version]");
  id = Number(pair[0], std::string(key) + "[0]");
  version = Number(pair[1], std::string(key) + "[1]");
  return true;
}

json ParseStdin() {
  json in = json::parse(TqbReadAllStdin(), nullptr, false);
  if (in.is_discarded()) throw BadInput("standard input is not JSON");
  return in;
}

std::string HexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Unhex(const std::string& hex, const std::string& where) {
  std::string digits;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw BadInput(where + ": not hex");
    digits += c;
  }
  if (digits.size() % 2 != 0) throw BadInput(where + ": odd number of hex digits");
  std::string out;
  for (size_t i = 0; i < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

std::string FormatName(CLIPFORMAT format) {
  char name[1024] = {0};
  const int n = GetClipboardFormatNameA(format, name, sizeof name);
  return std::string(name, n > 0 ? static_cast<size_t>(n) : 0);
}

// The whole payload of one format, through a data object as a reader gets
// it (a delayed format is rendered here).
bool ReadPayload(COleDataObject& data, CLIPFORMAT format, std::string& bytes) {
  std::unique_ptr<CFile> file(data.GetFileData(format, nullptr));
  if (!file) return false;
  bytes.resize(file->GetLength());
  file->SeekToBegin();
  const UINT n = file->Read(bytes.data(), static_cast<UINT>(bytes.size()));
  bytes.resize(n);
  return true;
}

// Opens --repo and binds the exchange object to it.
std::unique_ptr<CDXConnection> Bind(CClipboardExchange& x, const std::string& repo) {
  if (repo.empty()) return nullptr;
  auto connection = std::make_unique<CDXConnection>(repo.c_str());
  if (!connection->get_connection().is_connected())
    throw std::runtime_error("cannot open the repository " + ReposRedactConnection(repo) + ": " +
                             ReposRedactMessage(connection->get_connection().last_error(), repo));
  if (!x.SetConnection(connection.get()))
    std::cerr << "tqb clip: warning: no UUID in the repository's information table\n";
  return connection;
}

// The exchange object of the input JSON (the schema of encode).
void Fill(CClipboardExchange& x, const json& in) {
  CheckKeys(in, {"connect", "tool", "container", "config", "workarea", "elements"}, "input");
  x.m_strConnect = ToCString(Text(in, "connect", "input"));
  if (in.contains("tool") && !in["tool"].is_null())
    x.m_strTool = ToCString(Text(in, "tool", "input"));
  CDXReference id, version;
  if (Pair(in, "container", id, version)) x.SetContainer(&id, &version);
  if (Pair(in, "config", id, version)) x.SetConfig(&id, &version);
  if (in.contains("workarea")) x.SetWorkarea(Number(in["workarea"], "workarea"));

  if (in.contains("elements") && !in["elements"].is_null()) {
    if (!in["elements"].is_array()) throw BadInput("elements: not an array");
    int i = 0;
    for (const json& e : in["elements"]) {
      const std::string where = "elements[" + std::to_string(i++) + "]";
      CheckKeys(e, {"element", "second", "type", "typeName", "extra1", "extra2", "text"}, where);
      const CSqlNumber second = Member(e, "second", where);
      const CSqlNumber extra1 = Member(e, "extra1", where);
      const CSqlNumber extra2 = Member(e, "extra2", where);
      const std::string typeName = Text(e, "typeName", where);
      if (typeName.size() > static_cast<size_t>(CClipElement::kMaxTypeName) ||
          typeName.find('\0') != std::string::npos)
        throw BadInput(where + ".typeName: longer than 240 characters or holds a zero");
      CClipElement record(Member(e, "element", where), second.is_null() ? nullptr : &second,
                          Member(e, "type", where), typeName.c_str(),
                          extra1.is_null() ? nullptr : &extra1,
                          extra2.is_null() ? nullptr : &extra2);
      CString text = ToCString(Text(e, "text", where));
      x.AddElementRecord(record, text);
    }
  }
}

int Encode(const std::string& repo, bool delayed) {
  const json in = ParseStdin();
  CClipboardExchange x;
  auto connection = Bind(x, repo);
  Fill(x, in);

  COleDataSource source;
  if (delayed)
    x.PublishDelayed(&source);
  else
    x.PublishCached(&source);

  COleDataObject data;
  data.Attach(&source, FALSE);
  json formats = json::array();
  for (const COleDataSource::Offer& offer : source.GetOffers()) {
    const CLIPFORMAT format = offer.formatEtc.cfFormat;
    std::string bytes;
    if (!ReadPayload(data, format, bytes)) {
      std::cerr << "tqb clip: format " << FormatName(format) << " gave no data\n";
      continue;
    }
    formats.push_back({{"name", TqbLatin1ToUtf8(FormatName(format))}, {"hex", HexOf(bytes)}});
  }
  std::cout << json{{"formats", formats}}.dump(TqbJsonIndent(2)) << "\n";
  return 0;
}

json TextOrNull(BOOL ok, const CString& text) {
  return ok ? json(TqbLatin1ToUtf8(text.view())) : json(nullptr);
}

json ElementJson(const CClipElement& e, const CString& text) {
  return json{
      {"element", NumberJson(*e.GetElementId())},   {"second", NumberJson(*e.GetSecondId())},
      {"type", NumberJson(*e.GetTypeId())},         {"typeName", TqbLatin1ToUtf8(e.GetTypeName())},
      {"extra1", NumberJson(*e.GetExtraNumber1())}, {"extra2", NumberJson(*e.GetExtraNumber2())},
      {"text", TqbLatin1ToUtf8(text.view())}};
}

void AppendTable(json& out, CMapStringToOb& elements, CMapStringToOb& texts) {
  POSITION pos = elements.GetStartPosition();
  while (pos != nullptr) {
    CString key;
    CObject* value = nullptr;
    elements.GetNextAssoc(pos, key, value);
    auto* list = static_cast<CPtrArray*>(value);
    CObject* textValue = nullptr;
    texts.Lookup(key, textValue);
    auto* textList = static_cast<CStringArray*>(textValue);
    // The reader lists a payload's records last to first; shown here in
    // the order they were published.
    for (int i = list->GetSize() - 1; i >= 0; --i)
      out.push_back(ElementJson(*static_cast<CClipElement*>(list->GetAt(i)),
                                textList != nullptr ? textList->GetAt(i) : CString()));
  }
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
    if (name.empty() || name.find('\0') != std::string::npos)
      throw BadInput(where + ".name: empty or holds a zero");
    const std::string bytes = Unhex(Text(f, "hex", where), where + ".hex");
    const CLIPFORMAT format = static_cast<CLIPFORMAT>(RegisterClipboardFormatA(name.c_str()));
    if (format == 0) throw BadInput(where + ".name: cannot be registered");
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes.size());
    if (block == nullptr) throw std::runtime_error("out of memory");
    if (!bytes.empty()) {
      void* p = GlobalLock(block);
      std::memcpy(p, bytes.data(), bytes.size());
      GlobalUnlock(block);
    }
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
  out["session"] = x.DataObjHasSession(&data) != 0;
  CString connect, tool;
  out["connect"] = TextOrNull(x.DataObjQueryConnect(&data, connect), connect);
  out["tool"] = TextOrNull(x.DataObjQueryTool(&data, tool), tool);
  CSqlNumber id, version;
  out["container"] = x.DataObjQueryContainer(&data, &id, &version)
                         ? json::array({NumberJson(id), NumberJson(version)})
                         : json(nullptr);
  out["config"] = x.DataObjQueryConfig(&data, &id, &version)
                      ? json::array({NumberJson(id), NumberJson(version)})
                      : json(nullptr);
  CSqlNumber workarea;
  out["workarea"] = x.DataObjQueryWorkarea(&data, &workarea) ? NumberJson(workarea) : json(nullptr);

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
      for (int t = 0; t < names.GetSize(); ++t)
        list.push_back(TqbLatin1ToUtf8(names.GetAt(t).view()));
      out["typeNames"] = list;
    }
    // The queries loaded every element list into the tables; list them in
    // table order, types whose id or name the type queries leave out too.
    json elements = json::array();
    AppendTable(elements, x.m_mapTypeIdElements, x.m_mapTypeIdTexts);
    AppendTable(elements, x.m_mapTypeNameElements, x.m_mapTypeNameTexts);
    out["elements"] = elements;
  } catch (CException* e) {
    char why[256] = {0};
    e->GetErrorMessage(why, sizeof why);
    e->Delete();
    std::cerr << "tqb clip: the element directory does not read: " << why << "\n";
  }
  return out;
}

// ---- The desktop clipboard --------------------------------------------------

volatile sig_atomic_t g_clipSignal = 0;  // SIGINT or SIGTERM while serving

void OnClipSignal(int sig) {
  g_clipSignal = sig;
}

std::runtime_error NoDisplay(const char* what) {
  return std::runtime_error(std::string("no X display to ") + what +
                            " (DISPLAY is unset, or its server does not answer); the desktop "
                            "clipboard needs one");
}

// Publishes the object on the desktop clipboard and serves it: the
// formats are rendered on request by this thread, which pumps its message
// queue for that while it waits for another owner, the timeout or a signal.
int Copy(const std::string& repo, bool delayed, double timeoutSeconds) {
  const json in = ParseStdin();
  CClipboardExchange x;
  auto connection = Bind(x, repo);
  Fill(x, in);
  if (!AfxDesktopClipboard()) throw NoDisplay("copy to");

  auto* source = new COleDataSource();
  if (delayed)
    x.PublishDelayed(source);
  else
    x.PublishCached(source);
  json formats = json::array();
  for (const COleDataSource::Offer& offer : source->GetOffers())
    formats.push_back(TqbLatin1ToUtf8(FormatName(offer.formatEtc.cfFormat)));
  source->SetClipboard();  // the clipboard holds the source from here on
  if (!AfxDesktopServes(source)) {
    COleDataSource::EmptyClipboard();
    throw std::runtime_error("the desktop clipboard did not take the data: " +
                             AfxDesktopLastFailure());
  }

  struct sigaction sa = {}, oldInt = {}, oldTerm = {};
  sa.sa_handler = OnClipSignal;
  sigemptyset(&sa.sa_mask);
  g_clipSignal = 0;
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  std::cout << json{{"ready", true},
                    {"display", tqbx11::DesktopClipboardDisplay()},
                    {"delayed", delayed},
                    {"formats", formats}}
                   .dump()
            << std::endl;

  const auto start = std::chrono::steady_clock::now();
  const int queue = GetQueueEventFd();
  std::string reason = "lost";
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (g_clipSignal != 0) {
      reason = "interrupted";
      break;
    }
    if (!AfxDesktopServes(source)) break;  // another owner took it
    if (timeoutSeconds > 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(timeoutSeconds)) {
      reason = "timeout";
      break;
    }
    pollfd p = {queue, POLLIN, 0};
    ::poll(&p, queue >= 0 ? 1 : 0, 50);
  }
  if (reason != "lost") COleDataSource::EmptyClipboard();
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  std::cout << json{{"done", reason}}.dump() << std::endl;
  return g_clipSignal != 0 ? 128 + g_clipSignal : 0;
}

int Paste(const std::string& repo) {
  if (!AfxDesktopClipboard()) throw NoDisplay("paste from");
  COleDataObject data;
  if (!data.AttachClipboard())
    throw std::runtime_error("nothing to paste: " + AfxDesktopLastFailure());
  json out = ReadAll(data, repo);
  // Half a paste is no paste: an owner that went, changed or stalled on the
  // way fails the whole command rather than print what it gave before.
  const std::string failure = AfxDesktopLastFailure();
  if (!failure.empty()) throw std::runtime_error("the paste failed: " + failure);
  std::cout << out.dump(TqbJsonIndent(2)) << "\n";
  return 0;
}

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
  clip->require_subcommand(1);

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
  auto copyTimeout = std::make_shared<double>(0);
  CLI::App* copy = clip->add_subcommand(
      "copy",
      "Read the JSON object of encode on stdin and put it on the desktop clipboard (X11 "
      "CLIPBOARD); print a ready line, then serve it until another client takes the "
      "clipboard, --timeout passes or Ctrl-C. Needs an X display (DISPLAY).\n"
      "  echo '{\"connect\":\"c\"}' | tqb clip copy      # terminal 1\n"
      "  tqb clip paste                                 # terminal 2");
  copy->add_option("--repo", *copyRepo,
                   "repository connection (translates element types, gives the session)");
  copy->add_flag("--delayed", *copyDelayed,
                 "offer the element formats and render them when a reader asks");
  copy->add_option("--timeout", *copyTimeout, "stop serving after this many seconds (0: never)")
      ->check(CLI::NonNegativeNumber);
  copy->callback(
      [=] { *exitCode = Run([&] { return Copy(*copyRepo, *copyDelayed, *copyTimeout); }); });

  auto pasteRepo = std::make_shared<std::string>();
  CLI::App* paste = clip->add_subcommand(
      "paste",
      "Read whatever owns the desktop clipboard (X11 CLIPBOARD, this or any other tool) and "
      "print what an exchange object reads from it, as decode does. Needs an X display.");
  paste->add_option("--repo", *pasteRepo, "repository connection of the reading tool");
  TqbAddJsonStyleFlags(paste);
  paste->callback([=] { *exitCode = Run([&] { return Paste(*pasteRepo); }); });
});

}  // namespace
