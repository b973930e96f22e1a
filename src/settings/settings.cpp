#include "settings/settings.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/win/registry.h"

namespace {

constexpr int kRootCapacity = 1024;      // the first line, with its terminator
constexpr int kProductCapacity = 40;     // the product path, with its terminator
constexpr size_t kKeyPathCapacity = 1024;
constexpr char kMarker[] = "SOFTWARE\\VORKEL";
constexpr size_t kMarkerLength = sizeof kMarker - 1;

// The root is filled once by whichever thread gets there first; the mutex
// keeps a second thread from seeing it half written.
std::mutex g_rootMutex;
char g_root[kRootCapacity];
char g_productPath[kProductCapacity];
// The key file the root came from, and where it was found.
std::string g_keyFile;
std::string g_keyFileOrigin;

// The first key file that exists, opened; null when none does (or the one
// that exists cannot be opened).
FILE* OpenKeyFile(SettingsKeyFile* used) {
  for (const SettingsKeyFile& candidate : SettingsKeyFileCandidates()) {
    FILE* f = std::fopen(candidate.path.c_str(), "r");
    if (f != nullptr) {
      *used = candidate;
      return f;
    }
    if (errno != ENOENT && errno != ENOTDIR) return nullptr;
  }
  return nullptr;
}

int LoadRootLocked() {
  if (g_root[0] != '\0') return 1;
  SettingsKeyFile used{};
  FILE* f = OpenKeyFile(&used);
  if (f == nullptr) return 0;
  char buf[kRootCapacity];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed || n == 0) return 0;

  size_t len = 0;
  while (len < n && buf[len] != '\0' && buf[len] != '\n' && buf[len] != '\r') ++len;
  // No end of line within the first 1024 bytes: the line does not fit the
  // store with its terminator.
  if (len >= static_cast<size_t>(kRootCapacity)) return 0;
  std::string line(buf, len);
  for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  size_t at = line.find(kMarker);
  if (at == std::string::npos) return 0;
  size_t after = at + kMarkerLength;
  std::string product = after < line.size() ? line.substr(after + 1) : std::string();
  if (product.size() >= static_cast<size_t>(kProductCapacity)) return 0;

  std::memcpy(g_productPath, product.c_str(), product.size() + 1);
  std::memcpy(g_root, line.c_str(), line.size() + 1);
  g_keyFile = used.path;
  g_keyFileOrigin = used.origin;
  return 1;
}

bool RootAvailable() { return SettingsLoadRoot() != 0; }

// root\subkey\subkey2; false when it does not fit the key path store.
bool BuildKeyPath(const char* subkey, const char* subkey2, std::string* path) {
  std::lock_guard<std::mutex> guard(g_rootMutex);
  *path = g_root;
  for (const char* part : {subkey, subkey2}) {
    if (part == nullptr || *part == '\0') continue;
    path->push_back('\\');
    path->append(part);
  }
  return path->size() < kKeyPathCapacity;
}

// Opens the key in one hive; null when it does not open.
HKEY OpenIn(HKEY hive, const std::string& path, REGSAM access) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(hive, path.c_str(), 0, access, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

// The key for counts and enumerations: the per-user one when it opens
// (unless machineOnly), else the machine-wide one.
HKEY OpenForListing(const char* subkey, int machineOnly) {
  std::string path;
  if (!BuildKeyPath(subkey, nullptr, &path)) return nullptr;
  HKEY key = machineOnly ? nullptr : OpenIn(HKEY_CURRENT_USER, path, KEY_READ);
  if (key == nullptr) key = OpenIn(HKEY_LOCAL_MACHINE, path, KEY_READ);
  return key;
}

// Asks query of the key for counts and enumerations and closes it again;
// 1 when the key opened and the query succeeded.
template <typename Query>
int QueryListing(const char* subkey, int machineOnly, Query query) {
  HKEY key = OpenForListing(subkey, machineOnly);
  if (key == nullptr) return 0;
  LONG s = query(key);
  RegCloseKey(key);
  return s == ERROR_SUCCESS ? 1 : 0;
}

// One query in one hive; data null asks for the size only.
bool QueryIn(HKEY hive, const std::string& path, const char* valueName, BYTE* data, DWORD* size) {
  HKEY key = OpenIn(hive, path, KEY_READ);
  if (key == nullptr) return false;
  LONG s = RegQueryValueExA(key, valueName, nullptr, nullptr, data, size);
  RegCloseKey(key);
  return s == ERROR_SUCCESS;
}

int ReadValue(const char* subkey, const char* valueName, BYTE* data, DWORD* size,
              int machineOnly) {
  std::string path;
  if (!BuildKeyPath(subkey, nullptr, &path)) return 0;
  const DWORD capacity = *size;
  if (!machineOnly && QueryIn(HKEY_CURRENT_USER, path, valueName, data, size)) return 1;
  *size = capacity;
  return QueryIn(HKEY_LOCAL_MACHINE, path, valueName, data, size) ? 1 : 0;
}

int CopyOut(const char* text, char* buffer, int bufferSize) {
  if (buffer == nullptr || bufferSize <= 0) return 0;
  size_t len = std::strlen(text);
  if (len + 1 > static_cast<size_t>(bufferSize)) return 0;
  std::memcpy(buffer, text, len + 1);
  return 1;
}

// Deletes every subkey of key and, when withSelf, key itself. Subkeys are
// taken at index 0 each time, since each deletion moves the rest down.
int DeleteSubtree(HKEY key, bool withSelf) {
  DWORD subkeys = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
    return 0;
  for (DWORD i = 0; i < subkeys; ++i) {
    char name[1024];
    char keyClass[1024];
    DWORD nameSize = sizeof name;
    DWORD classSize = sizeof keyClass;
    if (RegEnumKeyExA(key, 0, name, &nameSize, nullptr, keyClass, &classSize, nullptr) !=
        ERROR_SUCCESS)
      return 0;
    HKEY sub = nullptr;
    if (RegOpenKeyExA(key, name, 0, KEY_ALL_ACCESS, &sub) != ERROR_SUCCESS) return 0;
    int ok = DeleteSubtree(sub, true);
    RegCloseKey(sub);
    if (!ok) return 0;
  }
  if (withSelf && RegDeleteKeyA(key, "") != ERROR_SUCCESS) return 0;
  return 1;
}

}  // namespace

int SettingsLoadRoot() {
  std::lock_guard<std::mutex> guard(g_rootMutex);
  return LoadRootLocked();
}

int SettingsGetRoot(char* buffer, int bufferSize) {
  if (!RootAvailable()) return 0;
  std::lock_guard<std::mutex> guard(g_rootMutex);
  return CopyOut(g_root, buffer, bufferSize);
}

int SettingsGetProductPath(char* buffer, int bufferSize) {
  if (!RootAvailable()) return 0;
  std::lock_guard<std::mutex> guard(g_rootMutex);
  return CopyOut(g_productPath, buffer, bufferSize);
}

int SettingsKeyExists(const char* subkey, const char* subkey2, int machineOnly) {
  if (!RootAvailable()) return 0;
  std::string path;
  if (!BuildKeyPath(subkey, subkey2, &path)) return 0;
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    if (machineOnly && hive == HKEY_CURRENT_USER) continue;
    if (HKEY key = OpenIn(hive, path, KEY_READ)) {
      RegCloseKey(key);
      return 1;
    }
  }
  return 0;
}

int SettingsValueSize(const char* subkey, const char* valueName, DWORD* size, int machineOnly) {
  if (valueName == nullptr || size == nullptr) return 0;
  *size = 0;
  if (!RootAvailable()) return 0;
  return ReadValue(subkey, valueName, nullptr, size, machineOnly);
}

int SettingsReadValue(const char* subkey, const char* valueName, DWORD /*type*/, void* buffer,
                      DWORD* size, int machineOnly) {
  if (valueName == nullptr || buffer == nullptr || size == nullptr) return 0;
  if (!RootAvailable()) return 0;
  std::memset(buffer, 0, *size);
  return ReadValue(subkey, valueName, static_cast<BYTE*>(buffer), size, machineOnly);
}

int SettingsReadString(const char* subkey, const char* valueName, char* buffer, DWORD bufferSize,
                       int machineOnly) {
  DWORD size = bufferSize;
  if (!SettingsReadValue(subkey, valueName, REG_SZ, buffer, &size, machineOnly)) return 0;
  // The zero after the data must land inside the buffer.
  if (size >= bufferSize) {
    std::memset(buffer, 0, bufferSize);
    return 0;
  }
  buffer[size] = '\0';
  return 1;
}

int SettingsReadDword(const char* subkey, const char* valueName, DWORD* value, int machineOnly) {
  DWORD size = sizeof(DWORD);
  return SettingsReadValue(subkey, valueName, REG_DWORD, value, &size, machineOnly);
}

int SettingsReadBinary(const char* subkey, const char* valueName, void* buffer, DWORD size,
                       int machineOnly) {
  return SettingsReadValue(subkey, valueName, REG_BINARY, buffer, &size, machineOnly);
}

int SettingsWriteValue(const char* subkey, const char* valueName, DWORD type, const void* data,
                       DWORD size) {
  if (valueName == nullptr || data == nullptr) return 0;
  if (!RootAvailable()) return 0;
  std::string path;
  if (!BuildKeyPath(subkey, nullptr, &path)) return 0;
  HKEY key = OpenIn(HKEY_CURRENT_USER, path, KEY_WRITE);
  if (key == nullptr) {
    // The descriptor is set up for the call as the registry expects one; the
    // per-user hive itself is private to its user (mode 0600), so the key
    // is not open to everyone as an empty descriptor would make it.
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    char keyClass[] = "Repository";
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, keyClass, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, &attributes, &key, &disposition) != ERROR_SUCCESS)
      return 0;
  }
  LONG s = RegSetValueExA(key, valueName, 0, type, static_cast<const BYTE*>(data), size);
  RegCloseKey(key);
  return s == ERROR_SUCCESS ? 1 : 0;
}

int SettingsWriteString(const char* subkey, const char* valueName, const char* text) {
  if (text == nullptr) return 0;
  return SettingsWriteValue(subkey, valueName, REG_SZ, text,
                            static_cast<DWORD>(std::strlen(text) + 1));
}

int SettingsWriteDword(const char* subkey, const char* valueName, DWORD value) {
  return SettingsWriteValue(subkey, valueName, REG_DWORD, &value, sizeof value);
}

int SettingsWriteBinary(const char* subkey, const char* valueName, const void* data, DWORD size) {
  return SettingsWriteValue(subkey, valueName, REG_BINARY, data, size);
}

int SettingsDeleteTree(const char* subkey) {
  if (!RootAvailable()) return 0;
  std::string path;
  if (!BuildKeyPath(subkey, nullptr, &path)) return 0;
  HKEY key = OpenIn(HKEY_CURRENT_USER, path, KEY_ALL_ACCESS);
  if (key == nullptr) return 0;
  int ok = DeleteSubtree(key, true);
  RegCloseKey(key);
  return ok;
}

int SettingsValueCount(const char* subkey, DWORD* count, int machineOnly) {
  if (count == nullptr || !RootAvailable()) return 0;
  return QueryListing(subkey, machineOnly, [&](HKEY key) {
    return RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, count,
                            nullptr, nullptr, nullptr, nullptr);
  });
}

int SettingsSubkeyCount(const char* subkey, DWORD* count, int machineOnly) {
  if (count == nullptr || !RootAvailable()) return 0;
  return QueryListing(subkey, machineOnly, [&](HKEY key) {
    return RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, count, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, nullptr);
  });
}

int SettingsEnumValue(const char* subkey, DWORD index, char* name, DWORD nameSize,
                      int machineOnly) {
  if (name == nullptr || !RootAvailable()) return 0;
  return QueryListing(subkey, machineOnly, [&](HKEY key) {
    DWORD size = nameSize;
    return RegEnumValueA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
  });
}

int SettingsEnumSubkey(const char* subkey, DWORD index, char* name, DWORD nameSize,
                       int machineOnly) {
  if (name == nullptr || !RootAvailable()) return 0;
  return QueryListing(subkey, machineOnly, [&](HKEY key) {
    DWORD size = nameSize;
    return RegEnumKeyExA(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
  });
}

void SettingsResetForTesting() {
  std::lock_guard<std::mutex> guard(g_rootMutex);
  g_root[0] = '\0';
  g_productPath[0] = '\0';
  g_keyFile.clear();
  g_keyFileOrigin.clear();
}

bool SettingsKeyFileUsed(std::string* path, std::string* origin) {
  std::lock_guard<std::mutex> guard(g_rootMutex);
  const bool loaded = g_root[0] != '\0';
  if (path != nullptr) *path = loaded ? g_keyFile : std::string();
  if (origin != nullptr) *origin = loaded ? g_keyFileOrigin : std::string();
  return loaded;
}
