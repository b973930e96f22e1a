// tqb settings: read and change the registry hives that hold the product
// settings, for administrators.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "platform/win/module.h"
#include "platform/win/registry.h"
#include "settings/settings.h"

namespace {

constexpr int kFailed = 1;
constexpr int kUsage = 2;

// With neither flag given, the per-user hive is used. Root() looks only at machine; user exists so
// that --user can be typed and can be declared exclusive with --machine.
struct HiveChoice {
  bool machine = false;
  bool user = false;
  HKEY Root() const { return machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
};

// The flags write straight into *hive, so it must still exist when the command line is parsed. The
// exclusion makes --machine together with --user a parse error, so no command has to settle which
// one wins.
void AddHiveFlags(CLI::App* cmd, HiveChoice* hive) {
  auto* m = cmd->add_flag("--machine", hive->machine, "use the machine-wide hive (HKEY_LOCAL_MACHINE)");
  auto* u = cmd->add_flag("--user", hive->user, "use the per-user hive (HKEY_CURRENT_USER, the default)");
  m->excludes(u);
}

// Key paths are given below the hive's root; '/' may stand for '\' so that
// paths need no shell quoting.
std::string KeyPath(std::string path) {
  // Every slash is turned, so SOFTWARE/VORKEL and SOFTWARE\VORKEL name the same key. Each command
  // passes its key argument through here before the registry sees it.
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// "@" names a key's default value, as in .reg files.
std::string ValueName(const std::string& name) { return name == "@" ? std::string() : name; }

// Turns a registry status into the reason printed after the colon by Fail. root serves only to
// name the hive file in the message.
std::string Describe(LONG status, HKEY root) {
  // The file system's own reason, where a change failed there: the Win32
  // status says only "write fault" for a full disk.
  const int cause = RegLastHiveErrno();
  switch (status) {
    case ERROR_FILE_NOT_FOUND:
      return "not found";
    case ERROR_ACCESS_DENIED:
      // EACCES and EPERM would only repeat "permission denied", so they take the shorter text
      // below, as does a cause of 0. Any other errno is the more telling reason: EROFS, for
      // instance, gives the system's text for a read-only file system.
      if (cause != 0 && cause != EACCES && cause != EPERM)
        return "cannot write " + RegHiveFilePath(root) + ": " + std::strerror(cause);
      return "permission denied on " + RegHiveFilePath(root);
    case ERROR_BADDB:
      return "the hive " + RegHiveFilePath(root) + " cannot be read; mend or remove it first";
    case ERROR_INVALID_PARAMETER:
      return "invalid key or value name";
    default:
      // A write fault without a recorded errno drops to the bare number below, since strerror(0)
      // would describe no error at all.
      if (status == ERROR_WRITE_FAULT && cause != 0)
        return "cannot write " + RegHiveFilePath(root) + ": " + std::strerror(cause) +
               " (registry error " + std::to_string(status) + ")";
      return "registry error " + std::to_string(status);
  }
}

// Returns the exit status so that a command can report and leave in one statement. Messages go to
// stderr, which keeps stdout for the data a script may be reading.
int Fail(const std::string& what, LONG status, HKEY root) {
  std::fprintf(stderr, "tqb settings: %s: %s\n", what.c_str(), Describe(status, root).c_str());
  return kFailed;
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "tqb settings: %s\n", message.c_str());
  return kUsage;
}

// The library reads settings only below the settings root that "vorkel.key"
// names; without one every value set here would be ignored without a word
// (the local port included), so the message names every place looked at.
bool SettingsRoot(std::string* root) {
  // A result of 0 from SettingsGetRoot counts as having no root; *root is then left as it was, so
  // callers must test the result before using it.
  char buffer[1024];
  if (SettingsGetRoot(buffer, sizeof buffer) == 0) return false;
  *root = buffer;
  return true;
}

std::string NoRootText() {
  const std::vector<SettingsKeyFile> places = SettingsKeyFileCandidates();
  std::string looked;
  // Joins the places in the order the library gives them, as "A (origin), then B (origin)",
  // because the message goes on to say that the first existing one is read.
  for (const SettingsKeyFile& place : places) {
    if (!looked.empty()) looked += ", then ";
    looked += place.path + " (" + place.origin + ")";
  }
  if (looked.empty()) looked = "vorkel.key (no place to look for it could be told)";
  return "no settings root: " + looked +
         ": the first of these that exists is read, and none does or it is empty or names no "
         "SOFTWARE\\VORKEL key, so the library reads no settings at all; put one line such as "
         "SOFTWARE\\VORKEL\\TOOLS in one of them (cmake --install puts one under "
         "<prefix>/share/tqbsvc)";
}

// Writes without a settings root are refused: they would "work" and change
// nothing the tools read. Reads go on, with the same warning.
bool CheckRoot(bool writing) {
  // True means the command may go on. With a root that is always so; without one, a read gets a
  // warning and true, a write gets an error and false, and the caller must then stop with kFailed.
  std::string root;
  if (SettingsRoot(&root)) return true;
  std::fprintf(stderr, "tqb settings: %s%s\n", writing ? "" : "warning: ", NoRootText().c_str());
  return !writing;
}

// A write outside the settings root is allowed (other products share the
// hives) but named, since the tools would not see it.
void NoteOutsideRoot(const std::string& path) {
  std::string root;
  if (!SettingsRoot(&root)) return;
  // Key names compare without regard to case, so the path is raised to upper case and its leading
  // backslashes dropped before the comparison. The root is compared as SettingsGetRoot gave it, so
  // a match relies on that being upper case too. The original path is kept for the message.
  std::string upper = path;
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast for bytes above 127.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  while (!upper.empty() && upper.front() == '\\') upper.erase(0, 1);
  // The backslash added to the root keeps a sibling from passing as a child: with the root
  // SOFTWARE\VORKEL\TOOLS, the key SOFTWARE\VORKEL\TOOLS2 is outside. rfind with position 0 tests
  // the start of the string only.
  if (upper == root || upper.rfind(root + "\\", 0) == 0) return;
  std::fprintf(
      stderr,
      "tqb settings: note: %s is not below the settings root %s; the tools do not read it\n",
      path.c_str(), root.c_str());
}

int CmdRoot() {
  std::string root;
  if (!SettingsRoot(&root)) {
    std::fprintf(stderr, "tqb settings: %s\n", NoRootText().c_str());
    return kFailed;
  }
  char product[64] = "";
  SettingsGetProductPath(product, sizeof product);
  // Only the root goes to stdout, so a script can capture it; where it came from follows on
  // stderr.
  std::printf("%s\n", root.c_str());
  std::string file, origin;
  SettingsKeyFileUsed(&file, &origin);
  std::fprintf(stderr, "from %s (%s); product path %s\n", file.c_str(), origin.c_str(), product);
  return 0;
}

// Returns nullptr for a type it does not know, which TypeText turns into a number: type 8 becomes
// REG_0x8.
const char* TypeName(DWORD type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return nullptr;
  }
}

std::string TypeText(DWORD type) {
  if (const char* name = TypeName(type)) return name;
  char buf[32];
  std::snprintf(buf, sizeof buf, "REG_0x%x", type);
  return buf;
}

std::string HexBytes(const std::vector<BYTE>& data) {
  std::string out;
  // Room for a comma, two digits and the terminator, the longest piece written per byte.
  char buf[4];
  for (size_t i = 0; i < data.size(); ++i) {
    // The comma goes before each byte but the first, so 1, 162, 255 becomes 01,a2,ff, a form that
    // ParseBinary reads back.
    std::snprintf(buf, sizeof buf, i == 0 ? "%02x" : ",%02x", data[i]);
    out += buf;
  }
  return out;
}

// How get and list show a value: text without its terminator, a DWORD in
// decimal, anything else as hex bytes.
std::string DataText(DWORD type, const std::vector<BYTE>& data) {
  // Text is shown as such only when its one zero byte is the last. The bytes 61 62 00 print as ab,
  // while 61 00 62 00 fall through to hex, since printing through %s would hide everything after
  // the first zero. A lone terminator gives an empty line.
  if (type == REG_SZ && !data.empty() && data.back() == 0 &&
      std::memchr(data.data(), 0, data.size() - 1) == nullptr)
    return std::string(reinterpret_cast<const char*>(data.data()), data.size() - 1);
  // A DWORD of any other length than four bytes is not decoded but shown as hex bytes.
  if (type == REG_DWORD && data.size() == 4) {
    // The bytes are stored lowest first: 2a 01 00 00 is 0x12a, printed as 298. Each byte is
    // widened to DWORD before the shift, because shifting a promoted int by 24 could reach its
    // sign bit.
    DWORD v = static_cast<DWORD>(data[0]) | (static_cast<DWORD>(data[1]) << 8) |
              (static_cast<DWORD>(data[2]) << 16) | (static_cast<DWORD>(data[3]) << 24);
    return std::to_string(v);
  }
  return HexBytes(data);
}

bool ParseDword(const std::string& text, DWORD* out) {
  // stoull accepts a minus sign and wraps the result, so "-18446744073709551615" would come out as
  // 1 and pass the range check below. Signs are therefore refused before it is called.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  try {
    size_t used = 0;
    // Base 0 takes the base from the prefix: 0x10 is 16, and a leading zero means octal, so 010 is
    // 8.
    unsigned long long v = std::stoull(text, &used, 0);
    // used tells how far stoull read; for "12abc" it is 2 of 5 characters, which refuses trailing
    // text instead of ignoring it.
    if (used != text.size() || v > 0xFFFFFFFFULL) return false;
    *out = static_cast<DWORD>(v);
    return true;
  } catch (const std::exception&) {
    // stoull throws both for text without digits and for a number beyond 64 bits; either is simply
    // not a DWORD.
    return false;
  }
}

// Hex digits in pairs; commas, spaces and colons between bytes are allowed.
bool ParseBinary(const std::string& text, std::vector<BYTE>* out) {
  // Separators are dropped before the digits are paired, so 01a2ff and 01,a2,ff give the same
  // three bytes.
  std::string digits;
  for (char c : text) {
    if (c == ',' || c == ' ' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits.push_back(c);
  }
  // An odd count would leave half a byte at the end. Empty text passes and gives a value of no
  // bytes.
  if (digits.size() % 2 != 0) return false;
  for (size_t i = 0; i < digits.size(); i += 2)
    out->push_back(static_cast<BYTE>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return true;
}

// Reads a value of unknown size. Callers pass an empty vector, so the first call only learns the
// size: for a DWORD it reports 4, the vector grows to 4, and the second call fetches the bytes.
// The loop repeats for as long as the value outgrows the room. A value of no bytes ends at once
// with success and an empty vector.
LONG ReadValue(HKEY key, const std::string& name, DWORD* type, std::vector<BYTE>* data) {
  for (;;) {
    DWORD size = static_cast<DWORD>(data->size());
    LONG s = RegQueryValueExA(key, name.c_str(), nullptr, type, data->data(), &size);
    if (s == ERROR_MORE_DATA || (s == ERROR_SUCCESS && data->empty() && size > 0)) {
      data->resize(size);
      continue;  // grew meanwhile, or first call: ask again with room for it
    }
    // The value may have shrunk between the two calls, so the vector is cut to what was really
    // read.
    if (s == ERROR_SUCCESS) data->resize(size);
    return s;
  }
}

int CmdGet(const HiveChoice& hive, const std::string& keyArg, const std::string& nameArg) {
  HKEY key = nullptr;
  std::string path = KeyPath(keyArg);
  if (LONG s = RegOpenKeyExA(hive.Root(), path.c_str(), 0, KEY_READ, &key); s != ERROR_SUCCESS)
    return Fail("key " + path, s, hive.Root());
  DWORD type = 0;
  std::vector<BYTE> data;
  LONG s = ReadValue(key, ValueName(nameArg), &type, &data);
  // Closed before the status is looked at, so that neither the error path nor the normal one
  // leaves the key open.
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) return Fail("value " + nameArg + " of " + path, s, hive.Root());
  std::printf("%s\n", DataText(type, data).c_str());
  return 0;
}

int CmdSet(const HiveChoice& hive, const std::string& keyArg, const std::string& nameArg,
           const std::string& valueArg, const std::string& typeArg) {
  std::vector<BYTE> data;
  DWORD type = REG_SZ;
  // The value is parsed before any key is touched, so a usage error does not leave a new, empty
  // key behind. The option's check lets only three words through, which makes the last branch
  // "string".
  if (typeArg == "dword") {
    DWORD v = 0;
    if (!ParseDword(valueArg, &v))
      return Usage("'" + valueArg + "' is not a number from 0 to 4294967295");
    type = REG_DWORD;
    // Lowest byte first, the order DataText expects: 298 is stored as 2a 01 00 00.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<BYTE>(v >> (8 * i)));
  } else if (typeArg == "binary") {
    if (!ParseBinary(valueArg, &data))
      return Usage("'" + valueArg + "' is not a run of hex bytes (like 01,a2,ff)");
    type = REG_BINARY;
  } else {
    data.assign(valueArg.begin(), valueArg.end());
    // The terminator is part of the stored data and counts in its size; without it DataText would
    // show the value as hex.
    data.push_back(0);
  }
  std::string path = KeyPath(keyArg);
  HKEY key = nullptr;
  // Opens the key when it exists and creates it otherwise, so set needs no separate step for a new
  // key.
  LONG s = RegCreateKeyExA(hive.Root(), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                           KEY_WRITE, nullptr, &key, nullptr);
  if (s != ERROR_SUCCESS) return Fail("key " + path, s, hive.Root());
  s = RegSetValueExA(key, ValueName(nameArg).c_str(), 0, type, data.data(),
                     static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  if (s != ERROR_SUCCESS) return Fail("value " + nameArg + " of " + path, s, hive.Root());
  return 0;
}

int CmdList(const HiveChoice& hive, const std::string& keyArg) {
  std::string path = KeyPath(keyArg);
  HKEY key = nullptr;
  if (LONG s = RegOpenKeyExA(hive.Root(), path.c_str(), 0, KEY_READ, &key); s != ERROR_SUCCESS)
    return Fail("key " + (path.empty() ? std::string("(root)") : path), s, hive.Root());
  DWORD maxKey = 0, maxName = 0;
  RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, &maxKey, nullptr, nullptr, &maxName,
                   nullptr, nullptr, nullptr);
  // The two lengths leave out the terminator, hence the 1 added. One buffer, sized for the longer
  // of them, serves both loops below.
  std::string name(std::max(maxKey, maxName) + 1, '\0');
  for (DWORD i = 0;; ++i) {
    // The call replaces cch with the length of the name it wrote, so the full buffer size must be
    // set again on each turn; otherwise a short name would leave too little room for a longer one
    // after it.
    DWORD cch = static_cast<DWORD>(name.size());
    if (RegEnumKeyExA(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    std::printf("%s\\\n", name.c_str());
  }
  for (DWORD i = 0;; ++i) {
    DWORD cch = static_cast<DWORD>(name.size());
    if (RegEnumValueA(key, i, name.data(), &cch, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    std::string valueName(name.c_str(), cch);
    DWORD type = 0;
    std::vector<BYTE> data;
    // A value that cannot be read, for instance because it was deleted since it was enumerated, is
    // left out and the listing goes on.
    if (ReadValue(key, valueName, &type, &data) != ERROR_SUCCESS) continue;
    // The default value has an empty name and is printed as "@", the spelling ValueName accepts,
    // so a listed name can be given to get, set or delete.
    std::printf("%s\t%s\t%s\n", valueName.empty() ? "@" : valueName.c_str(),
                TypeText(type).c_str(), DataText(type, data).c_str());
  }
  RegCloseKey(key);
  return 0;
}

int CmdDelete(const HiveChoice& hive, const std::string& keyArg,
              const std::vector<std::string>& names) {
  std::string path = KeyPath(keyArg);
  if (names.empty()) {
    // True for an empty path and for one of backslashes alone. As KeyPath has already turned the
    // slashes, "/" is refused as well.
    if (path.find_first_not_of('\\') == std::string::npos)
      return Usage("refusing to delete the whole hive; name a key");
    LONG s = RegDeleteTreeA(hive.Root(), path.c_str());
    return s == ERROR_SUCCESS ? 0 : Fail("key " + path, s, hive.Root());
  }
  HKEY key = nullptr;
  if (LONG s = RegOpenKeyExA(hive.Root(), path.c_str(), 0, KEY_ALL_ACCESS, &key); s != ERROR_SUCCESS)
    return Fail("key " + path, s, hive.Root());
  int rc = 0;
  // Each name is tried even after one has failed, and each failure gets its own message. One
  // failure is enough for exit status 1, though the other values may be gone by then.
  for (const std::string& n : names) {
    LONG s = RegDeleteValueA(key, ValueName(n).c_str());
    if (s != ERROR_SUCCESS) rc = Fail("value " + n + " of " + path, s, hive.Root());
  }
  RegCloseKey(key);
  return rc;
}

int CmdImport(const HiveChoice& hive, const std::string& file) {
  std::string error;
  LONG s = RegImportFileA(hive.Root(), file.c_str(), &error);
  if (s == ERROR_SUCCESS) return 0;
  // A text from the importer tells more than the status could, so it is preferred; Describe is the
  // fallback when there is none.
  if (!error.empty()) {
    std::fprintf(stderr, "tqb settings: import: %s\n", error.c_str());
    return kFailed;
  }
  return Fail("import of " + file, s, hive.Root());
}

int CmdExport(const HiveChoice& hive, const std::string& keyArg, bool windows) {
  std::string path = KeyPath(keyArg);
  std::string text;
  // A null subkey stands for the whole hive, which is what leaving out KEY asks for.
  const char* subKey = path.empty() ? nullptr : path.c_str();
  LONG s = windows ? RegExportKeyVersion5(hive.Root(), subKey, &text)
                   : RegExportKeyA(hive.Root(), subKey, &text);
  if (s != ERROR_SUCCESS) return Fail("key " + path, s, hive.Root());
  // Written by length, not as a C string: the UTF-16 form has a zero byte in each ASCII character,
  // where %s would stop.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

// One set of arguments is shared by all the subcommands, which works because exactly one of them
// runs. An empty key means the hive's root to list and export.
struct Args {
  HiveChoice hive;
  std::string key;
  std::string name;
  std::string value;
  std::string type = "string";
  std::vector<std::string> names;
  std::string file;
  bool windows = false;
};

const TqbCommand kSettings(60, [](CLI::App& app, int* exitCode) {
  auto* settings = app.add_subcommand(
      "settings",
      "Read and change the registry hives that hold the product settings.\n"
      "KEY is a full key path below the hive's root, as in the registry, for example\n"
      "SOFTWARE\\VORKEL\\TOOLS\\MAVLET61 (not relative to the settings root; '/' may\n"
      "stand for '\\'). Key names compare without regard to case. NAME \"@\" is a key's\n"
      "default value. Hives: per-user $TQB_USER_HIVE or $XDG_CONFIG_HOME/vorkel/registry.reg,\n"
      "machine-wide $TQB_MACHINE_HIVE or /etc/vorkel/registry.reg.\n"
      "The tools read only keys below the settings root, which the key file vorkel.key\n"
      "names: the one beside the executable, else $TQB_KEY_FILE, else\n"
      "$XDG_CONFIG_HOME/vorkel/vorkel.key, else <prefix>/share/tqbsvc/vorkel.key installed\n"
      "with the library (tqb settings root shows which); without one set, delete and import\n"
      "refuse.\n"
      "Exit status: 0 done, 1 failed (message on stderr), 2 usage error.");
  settings->require_subcommand(1);
  // The options refer to fields of this object and the callbacks run only after this function has
  // returned. Each callback that uses it copies the shared pointer through [=], which keeps it
  // alive until then.
  auto args = std::make_shared<Args>();

  auto* root = settings->add_subcommand(
      "root",
      "print the settings root, and on stderr the key file it came from; exit 1 when there is none");
  root->callback([=] { *exitCode = CmdRoot(); });

  auto* get = settings->add_subcommand("get", "print one value (text, decimal DWORD or hex bytes)");
  get->add_option("KEY", args->key, "key path")->required();
  get->add_option("NAME", args->name, "value name")->required();
  AddHiveFlags(get, &args->hive);
  // The result of CheckRoot can be ignored for a read, since it is always true there; the call is
  // made for its warning.
  get->callback([=] { CheckRoot(false); *exitCode = CmdGet(args->hive, args->key, args->name); });

  auto* set = settings->add_subcommand("set", "set one value, creating the key when needed");
  set->add_option("KEY", args->key, "key path")->required();
  set->add_option("NAME", args->name, "value name")->required();
  set->add_option("VALUE", args->value,
                  "the text; a number (decimal or 0x hex) for dword; hex bytes for binary")
      ->required();
  set->add_option("-t,--type", args->type, "string (REG_SZ), dword (REG_DWORD) or binary (REG_BINARY)")
      ->check(CLI::IsMember({"string", "dword", "binary"}))
      ->capture_default_str();
  AddHiveFlags(set, &args->hive);
  set->callback([=] {
    if (!CheckRoot(true)) {
      *exitCode = kFailed;
      return;
    }
    // The note expects backslashes, so the path is converted here as well as in CmdSet. It comes
    // before the write and does not prevent it.
    NoteOutsideRoot(KeyPath(args->key));
    *exitCode = CmdSet(args->hive, args->key, args->name, args->value, args->type);
  });

  auto* list = settings->add_subcommand(
      "list", "list a key's subkeys (NAME\\) and values (NAME<tab>TYPE<tab>DATA)");
  list->add_option("KEY", args->key, "key path (default: the hive's root)");
  AddHiveFlags(list, &args->hive);
  list->callback([=] { CheckRoot(false); *exitCode = CmdList(args->hive, args->key); });

  auto* del = settings->add_subcommand(
      "delete", "delete values of a key, or, with no NAME, the key and everything below it");
  del->add_option("KEY", args->key, "key path")->required();
  // Not required: leaving it out gives CmdDelete an empty list, which it takes as an order to
  // delete the key with everything below it.
  del->add_option("NAME", args->names, "value names");
  AddHiveFlags(del, &args->hive);
  del->callback([=] { *exitCode = CheckRoot(true) ? CmdDelete(args->hive, args->key, args->names) : kFailed; });

  auto* imp = settings->add_subcommand(
      "import",
      "apply a .reg file (REGEDIT4, or a Windows export in UTF-16) to the hive in one change;\n"
      "its keys below HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER all go into the chosen hive;\n"
      "a file that does not parse changes nothing");
  imp->add_option("FILE", args->file, ".reg file")->required()->check(CLI::ExistingFile);
  AddHiveFlags(imp, &args->hive);
  imp->callback([=] { *exitCode = CheckRoot(true) ? CmdImport(args->hive, args->file) : kFailed; });

  auto* exp = settings->add_subcommand(
      "export",
      "write a key (default: the whole hive) and everything below it as REGEDIT4 text;\n"
      "its text is the bytes stored, UTF-8, which Windows' Registry Editor reads in its\n"
      "ANSI code page: for Windows, use --windows");
  exp->add_option("KEY", args->key, "key path");
  exp->add_flag("--windows", args->windows,
                "write a Windows Registry Editor Version 5.00 file (UTF-16LE, CRLF), as Windows exports");
  AddHiveFlags(exp, &args->hive);
  // The warning goes to stderr, so an export redirected to a file holds nothing but the registry
  // text.
  exp->callback([=] { CheckRoot(false); *exitCode = CmdExport(args->hive, args->key, args->windows); });
});

}  // namespace
