// The registry calls over the hive store. Each call takes the store's mutex
// for its whole length, so a handle's key is looked up, read or changed in
// one step; handles hold the key's path, never a pointer into a tree that
// the next re-read replaces.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/win/reg_hive.h"
#include "platform/win/reg_text.h"
#include "platform/win/registry.h"

namespace {

// What a handle stands for: the hive's kind and file, the key's names from the root down, and the
// rights asked for at opening. An empty path means the hive's root. Since no node is kept, a key
// that is deleted and then made again under the same path is found again through an old handle.
struct OpenKey {
  RegHiveKind kind = RegHiveKind::kUser;
  std::string file;
  std::vector<std::string> path;
  REGSAM access = 0;
};

// Allocated once and never destroyed, so calls made while the process exits still find it.
// REQUIRES: the store's mutex is held, which also guards g_nextHandle. It is a plain std::mutex,
// so the helpers here must not lock it again.
std::map<ULONG_PTR, OpenKey>& Handles() {
  static auto* handles = new std::map<ULONG_PTR, OpenKey>;
  return *handles;
}

// Rises with each handle given out, so a closed handle's number does not come back to name another
// key while stale copies of it may still be around.
ULONG_PTR g_nextHandle = 0x1000;

bool Predefined(HKEY h, RegHiveKind* kind) {
  if (h == HKEY_CURRENT_USER) {
    *kind = RegHiveKind::kUser;
    return true;
  }
  if (h == HKEY_LOCAL_MACHINE) {
    *kind = RegHiveKind::kMachine;
    return true;
  }
  return false;
}

// Copies out what h stands for, so callers can extend the path or change the access without
// touching the open handle. A predefined root needs no entry in the table: it becomes an empty
// path with every right.
LONG Resolve(HKEY h, OpenKey* key) {
  RegHiveKind kind;
  if (Predefined(h, &kind)) {
    *key = OpenKey{kind, RegHivePath(kind), {}, KEY_ALL_ACCESS};
    return ERROR_SUCCESS;
  }
  // The handle is only a number to look up and is never dereferenced, so a closed or made-up one
  // ends in ERROR_INVALID_HANDLE.
  auto it = Handles().find(reinterpret_cast<ULONG_PTR>(h));
  if (it == Handles().end()) return ERROR_INVALID_HANDLE;
  *key = it->second;
  return ERROR_SUCCESS;
}

HKEY NewHandle(OpenKey key) {
  // Handles never take the values of the predefined roots.
  if (g_nextHandle >= 0x80000000u && g_nextHandle < 0x80000100u) g_nextHandle = 0x80000100u;
  ULONG_PTR id = g_nextHandle++;
  Handles().emplace(id, std::move(key));
  return reinterpret_cast<HKEY>(id);
}

// Every bit of right must be granted, not just one: access 0x5 allows 0x4, but not 0x6, because
// 0x5 & 0x6 is 0x4.
bool Allowed(const OpenKey& key, REGSAM right) { return (key.access & right) == right; }

// Appends subKey's names to path; false when one cannot be stored, or the
// key would lie beyond the registry's limits.
bool AppendPath(std::vector<std::string>* path, LPCSTR subKey) {
  // A null subKey means the key itself, so the path stays as it is.
  if (subKey == nullptr) return true;
  for (std::string& name : RegSplitPath(subKey)) {
    // Names appended before the bad one stay in path, so callers pass a copy that they drop on
    // failure.
    if (!RegNameIsValid(name)) return false;
    path->push_back(std::move(name));
  }
  return RegPathFault(*path) == nullptr;
}

// The key an open handle names, in the hive as it is now.
LONG FindOpen(const OpenKey& key, const RegNode** node) {
  // Read looks at the file again when it has changed, so the answer takes in other processes'
  // writes. The node belongs to the store's tree and is good only until the mutex is released or
  // the hive is loaded again.
  const RegNode* root = RegHiveStore::Instance().Read(key.file);
  if (root == nullptr) return ERROR_FILE_NOT_FOUND;
  *node = RegFindKey(const_cast<RegNode*>(root), key.path);
  // The hive could be read but the path is gone: someone deleted the key after the handle was
  // opened.
  return *node != nullptr ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// The key an open handle names, when the handle holds right. REQUIRES: the
// store's mutex is held.
LONG FindOpenFor(HKEY h, REGSAM right, OpenKey* key, const RegNode** node) {
  if (LONG s = Resolve(h, key); s != ERROR_SUCCESS) return s;
  if (!Allowed(*key, right)) return ERROR_ACCESS_DENIED;
  return FindOpen(*key, node);
}

// Changes the key an open handle names, when it is still there. REQUIRES:
// the store's mutex is held.
template <typename Change>
LONG ModifyOpen(const OpenKey& key, Change change) {
  RegHiveStore& store = RegHiveStore::Instance();
  // Modify hands the callback a copy of a freshly read tree, so the node has to be found in that
  // tree; one obtained through Read would belong to another tree. The file is written only if the
  // callback returns ERROR_SUCCESS and sets changed.
  return store.Modify(key.file, key.kind, [&](RegNode* tree, bool* changed) -> LONG {
    RegNode* node = RegFindKey(tree, key.path);
    if (node == nullptr) return ERROR_KEY_DELETED;
    return change(node, changed);
  });
}

// On entry cch counts the terminator, on return it does not: "Path" needs *cch of at least 5 and
// leaves 4. When the buffer is too small, neither the buffer nor *cch is changed.
LONG CopyName(const std::string& name, LPSTR out, LPDWORD cch) {
  if (out == nullptr || cch == nullptr) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *cch) return ERROR_MORE_DATA;
  std::memcpy(out, name.c_str(), name.size() + 1);
  *cch = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// With null data this is a size query: the type and the size are given and the call succeeds. A
// buffer that is too small gets no partial data, but type and the needed size are still set, so
// the caller can allocate and ask again.
LONG CopyData(const RegValue& v, LPDWORD type, LPBYTE data, LPDWORD cbData) {
  if (type != nullptr) *type = v.type;
  if (data != nullptr) {
    if (cbData == nullptr) return ERROR_INVALID_PARAMETER;
    if (*cbData < v.data.size()) {
      *cbData = static_cast<DWORD>(v.data.size());
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, v.data.data(), v.data.size());
  }
  if (cbData != nullptr) *cbData = static_cast<DWORD>(v.data.size());
  return ERROR_SUCCESS;
}

FILETIME FileTimeFromNanos(long long nanos) {
  // FILETIME counts 100 ns steps from 1601-01-01.
  constexpr unsigned long long kEpochDiff = 116444736000000000ULL;
  // One second after 1970, 1000000000 ns, becomes 10000000 steps plus the offset,
  // 116444736010000000, split into high 0x019DB1DE and low 0xD5D71680. Zero or less gives an
  // all-zero FILETIME, not a date in 1970.
  unsigned long long t = nanos > 0 ? static_cast<unsigned long long>(nanos) / 100 + kEpochDiff : 0;
  return FILETIME{static_cast<DWORD>(t & 0xFFFFFFFFu), static_cast<DWORD>(t >> 32)};
}

// Keys have no class: an empty one where the caller asks for it, and the
// hive file's time as every key's last write.
void NoClassAndLastWrite(const OpenKey& key, LPSTR keyClass, LPDWORD cchClass,
                         PFILETIME lastWriteTime) {
  if (cchClass != nullptr) {
    if (keyClass != nullptr && *cchClass > 0) keyClass[0] = '\0';
    *cchClass = 0;
  }
  if (lastWriteTime != nullptr)
    *lastWriteTime = FileTimeFromNanos(RegHiveStore::Instance().ModifiedNanos(key.file));
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR subKey, DWORD /*options*/, REGSAM samDesired, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::lock_guard<std::mutex> guard(RegHiveStore::Instance().Mutex());
  OpenKey key;
  if (LONG s = Resolve(hKey, &key); s != ERROR_SUCCESS) return s;
  if (!AppendPath(&key.path, subKey)) return ERROR_INVALID_PARAMETER;
  const RegNode* node = nullptr;
  // The caller is opening a key by name, so a missing one is reported as not found;
  // ERROR_KEY_DELETED is kept for handles whose key has vanished.
  if (LONG s = FindOpen(key, &node); s != ERROR_SUCCESS)
    return s == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : s;
  key.access = samDesired;
  *result = NewHandle(std::move(key));
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR subKey, DWORD /*reserved*/, LPSTR /*keyClass*/,
                     DWORD /*options*/, REGSAM samDesired,
                     LPSECURITY_ATTRIBUTES /*securityAttributes*/, PHKEY result,
                     LPDWORD disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  RegHiveStore& store = RegHiveStore::Instance();
  std::lock_guard<std::mutex> guard(store.Mutex());
  OpenKey base;
  if (LONG s = Resolve(hKey, &base); s != ERROR_SUCCESS) return s;
  // base stays as the handle's own key, while key grows to the full target. The difference in
  // their lengths tells which names lie below the handle.
  OpenKey key = base;
  if (!AppendPath(&key.path, subKey)) return ERROR_INVALID_PARAMETER;
  key.access = samDesired;

  // An existing key is settled by this read alone, so opening it through this call takes no file
  // lock and writes nothing.
  const RegNode* root = store.Read(key.file);
  if (root == nullptr) return ERROR_BADDB;
  bool created = false;
  if (RegFindKey(const_cast<RegNode*>(root), key.path) == nullptr) {
    // The right is needed only when there are names to add below the handle's key, and it is the
    // handle's right that counts, not samDesired.
    if (key.path.size() > base.path.size() && !Allowed(base, KEY_CREATE_SUB_KEY))
      return ERROR_ACCESS_DENIED;
    LONG s = store.Modify(key.file, key.kind, [&](RegNode* tree, bool* changed) -> LONG {
      // Starts at the handle's key and not at the root, so that a key deleted under an open handle
      // is reported and not quietly made again.
      RegNode* node = RegFindKey(tree, base.path);
      if (node == nullptr) return ERROR_KEY_DELETED;
      // With base {A} and subKey B\C, i runs over 1 and 2 and adds B, then C. created stays true
      // once any level was made. If none was, say because another process made them since the read
      // above, changed stays false, no file is written and the disposition says the key existed.
      for (size_t i = base.path.size(); i < key.path.size(); ++i) {
        bool made = false;
        node = node->AddSubkey(key.path[i], &made);
        created = created || made;
      }
      *changed = created;
      return ERROR_SUCCESS;
    });
    if (s != ERROR_SUCCESS) return s;
  }
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = NewHandle(std::move(key));
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR valueName, LPDWORD /*reserved*/, LPDWORD type,
                      LPBYTE data, LPDWORD cbData) {
  // Held until the data is copied out, because v points into the store's tree, which another
  // thread's call could replace.
  std::lock_guard<std::mutex> guard(RegHiveStore::Instance().Mutex());
  OpenKey key;
  const RegNode* node = nullptr;
  if (LONG s = FindOpenFor(hKey, KEY_QUERY_VALUE, &key, &node); s != ERROR_SUCCESS) return s;
  const RegValue* v = node->FindValue(valueName != nullptr ? valueName : "");
  if (v == nullptr) return ERROR_FILE_NOT_FOUND;
  return CopyData(*v, type, data, cbData);
}

LONG RegSetValueExA(HKEY hKey, LPCSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                    DWORD cbData) {
  // Null data is accepted with a size of zero and stores a value without bytes.
  if (data == nullptr && cbData != 0) return ERROR_INVALID_PARAMETER;
  std::string name = valueName != nullptr ? valueName : "";
  if (!RegNameIsValid(name)) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(RegHiveStore::Instance().Mutex());
  OpenKey key;
  if (LONG s = Resolve(hKey, &key); s != ERROR_SUCCESS) return s;
  if (!Allowed(key, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string bytes(reinterpret_cast<const char*>(data), data != nullptr ? cbData : 0);
  return ModifyOpen(key, [&](RegNode* node, bool* changed) -> LONG {
    // bytes can be moved from because Modify runs its callback at most once.
    node->SetValue(name, type, std::move(bytes));
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegQueryInfoKeyA(HKEY hKey, LPSTR keyClass, LPDWORD cchClass, LPDWORD /*reserved*/,
                      LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                      LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD cbSecurityDescriptor,
                      PFILETIME lastWriteTime) {
  std::lock_guard<std::mutex> guard(RegHiveStore::Instance().Mutex());
  OpenKey key;
  const RegNode* node = nullptr;
  if (LONG s = FindOpenFor(hKey, KEY_QUERY_VALUE, &key, &node); s != ERROR_SUCCESS) return s;
  // Lengths leave out the terminator, while the enumeration calls want room for it: a longest name
  // of 7 needs a buffer of 8.
  size_t maxKey = 0, maxName = 0, maxData = 0;
  for (const auto& k : node->Subkeys()) maxKey = std::max(maxKey, k->Name().size());
  for (const RegValue& v : node->Values()) {
    maxName = std::max(maxName, v.name.size());
    maxData = std::max(maxData, v.data.size());
  }
  NoClassAndLastWrite(key, keyClass, cchClass, lastWriteTime);
  if (subKeys != nullptr) *subKeys = static_cast<DWORD>(node->Subkeys().size());
  if (maxSubKeyLen != nullptr) *maxSubKeyLen = static_cast<DWORD>(maxKey);
  if (maxClassLen != nullptr) *maxClassLen = 0;
  if (values != nullptr) *values = static_cast<DWORD>(node->Values().size());
  if (maxValueNameLen != nullptr) *maxValueNameLen = static_cast<DWORD>(maxName);
  if (maxValueLen != nullptr) *maxValueLen = static_cast<DWORD>(maxData);
  if (cbSecurityDescriptor != nullptr) *cbSecurityDescriptor = 0;
  return ERROR_SUCCESS;
}

LONG RegEnumValueA(HKEY hKey, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD /*reserved*/,
                   LPDWORD type, LPBYTE data, LPDWORD cbData) {
  std::lock_guard<std::mutex> guard(RegHiveStore::Instance().Mutex());
  OpenKey key;
  const RegNode* node = nullptr;
  if (LONG s = FindOpenFor(hKey, KEY_QUERY_VALUE, &key, &node); s != ERROR_SUCCESS) return s;
  // index counts in the hive as it is at this call, so a caller that adds or deletes values
  // between calls may skip or repeat some. Running past the end is how a loop learns that it is
  // done.
  if (index >= node->Values().size()) return ERROR_NO_MORE_ITEMS;
  const RegValue& v = node->Values()[index];
  // The name goes first: if it does not fit, type, data and cbData are left untouched.
  if (LONG s = CopyName(v.name, name, cchName); s != ERROR_SUCCESS) return s;
  return CopyData(v, type, data, cbData);
}

LONG RegEnumKeyExA(HKEY hKey, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD /*reserved*/,
                   LPSTR keyClass, LPDWORD cchClass, PFILETIME lastWriteTime) {
  std::lock_guard<std::mutex> guard(RegHiveStore::Instance().Mutex());
  OpenKey key;
  const RegNode* node = nullptr;
  if (LONG s = FindOpenFor(hKey, KEY_ENUMERATE_SUB_KEYS, &key, &node); s != ERROR_SUCCESS)
    return s;
  if (index >= node->Subkeys().size()) return ERROR_NO_MORE_ITEMS;
  if (LONG s = CopyName(node->Subkeys()[index]->Name(), name, cchName); s != ERROR_SUCCESS)
    return s;
  NoClassAndLastWrite(key, keyClass, cchClass, lastWriteTime);
  return ERROR_SUCCESS;
}

LONG RegDeleteKeyA(HKEY hKey, LPCSTR subKey) {
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  RegHiveStore& store = RegHiveStore::Instance();
  std::lock_guard<std::mutex> guard(store.Mutex());
  OpenKey key;
  if (LONG s = Resolve(hKey, &key); s != ERROR_SUCCESS) return s;
  if (!AppendPath(&key.path, subKey)) return ERROR_INVALID_PARAMETER;
  if (key.path.empty()) return ERROR_ACCESS_DENIED;  // a hive's root stays
  // Removal is done through the parent, so the last name is split off: handle A with subKey B\C
  // looks up {A, B} and removes C.
  std::string last = key.path.back();
  key.path.pop_back();
  return store.Modify(key.file, key.kind, [&](RegNode* tree, bool* changed) -> LONG {
    RegNode* parent = RegFindKey(tree, key.path);
    RegNode* child = parent != nullptr ? parent->FindSubkey(last) : nullptr;
    // A missing parent and a missing child give the same answer.
    if (child == nullptr) return ERROR_FILE_NOT_FOUND;
    // Only a key without subkeys is removed here; RegDeleteTreeA takes whole subtrees.
    if (!child->Subkeys().empty()) return ERROR_ACCESS_DENIED;
    parent->RemoveSubkey(last);
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteTreeA(HKEY hKey, LPCSTR subKey) {
  RegHiveStore& store = RegHiveStore::Instance();
  std::lock_guard<std::mutex> guard(store.Mutex());
  OpenKey key;
  if (LONG s = Resolve(hKey, &key); s != ERROR_SUCCESS) return s;
  size_t basePathSize = key.path.size();
  if (!AppendPath(&key.path, subKey)) return ERROR_INVALID_PARAMETER;
  // A null subKey clears out the handle's key but keeps the key itself; otherwise the named key
  // goes with everything below it.
  bool empties = subKey == nullptr;
  // A subKey that adds no names is refused, so it cannot remove the handle's own key. It also
  // means the path has at least one name when its last one is cut off below.
  if (!empties && key.path.size() == basePathSize) return ERROR_INVALID_PARAMETER;
  return store.Modify(key.file, key.kind, [&](RegNode* tree, bool* changed) -> LONG {
    RegNode* node = RegFindKey(tree, key.path);
    if (node == nullptr) return empties ? ERROR_KEY_DELETED : ERROR_FILE_NOT_FOUND;
    if (empties) {
      // Names are copied first, because removing entries while walking the node's own list would
      // upset the loop.
      std::vector<std::string> names;
      for (const auto& k : node->Subkeys()) names.push_back(k->Name());
      for (const auto& n : names) node->RemoveSubkey(n);
      names.clear();
      for (const RegValue& v : node->Values()) names.push_back(v.name);
      for (const auto& n : names) node->RemoveValue(n);
    } else {
      std::vector<std::string> parentPath(key.path.begin(), key.path.end() - 1);
      // The parent needs no null check: the full path was just found in this same tree.
      RegFindKey(tree, parentPath)->RemoveSubkey(key.path.back());
    }
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR valueName) {
  std::lock_guard<std::mutex> guard(RegHiveStore::Instance().Mutex());
  OpenKey key;
  if (LONG s = Resolve(hKey, &key); s != ERROR_SUCCESS) return s;
  if (!Allowed(key, KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::string name = valueName != nullptr ? valueName : "";
  return ModifyOpen(key, [&](RegNode* node, bool* changed) -> LONG {
    // Returns before changed is set, so deleting a value that is not there does not rewrite the
    // hive file.
    if (!node->RemoveValue(name)) return ERROR_FILE_NOT_FOUND;
    *changed = true;
    return ERROR_SUCCESS;
  });
}

LONG RegCloseKey(HKEY hKey) {
  RegHiveKind kind;
  // Closing a predefined root does nothing and succeeds; it has no table entry and needs no lock.
  if (Predefined(hKey, &kind)) return ERROR_SUCCESS;
  std::lock_guard<std::mutex> guard(RegHiveStore::Instance().Mutex());
  // A second close of the same handle erases nothing and gets ERROR_INVALID_HANDLE.
  return Handles().erase(reinterpret_cast<ULONG_PTR>(hKey)) == 1 ? ERROR_SUCCESS
                                                                  : ERROR_INVALID_HANDLE;
}

// Gives an empty string for a handle that is not a predefined root, even an open one. No lock is
// needed, as the path comes from the environment and not from the store.
std::string RegHiveFilePath(HKEY root) {
  RegHiveKind kind;
  return Predefined(root, &kind) ? RegHivePath(kind) : std::string();
}

// Merges a text file into a hive that is named by its predefined root. error is set when the file
// cannot be opened, when it does not parse and on ERROR_BADDB from the store; on other failures it
// keeps what it held.
LONG RegImportFileA(HKEY root, LPCSTR path, std::string* error) {
  RegHiveKind kind;
  if (!Predefined(root, &kind)) return ERROR_INVALID_HANDLE;
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = std::string("cannot open ") + path;
    return ERROR_FILE_NOT_FOUND;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checked on its own first, so that a bad file is named as such and never
  // half applied.
  RegTextError parseError;
  // The trial run goes into a throwaway tree before the mutex is taken, so reading and parsing a
  // large file does not hold up other registry calls.
  RegNode scratch;
  if (!RegApplyText(bytes, &scratch, &parseError)) {
    if (error)
      *error = std::string(path) + " line " + std::to_string(parseError.line) + ": " +
               parseError.message;
    return ERROR_BADDB;
  }
  RegHiveStore& store = RegHiveStore::Instance();
  std::lock_guard<std::mutex> guard(store.Mutex());
  std::string file = RegHivePath(kind);
  LONG s = store.Modify(file, kind, [&](RegNode* tree, bool* changed) -> LONG {
    // Applied on top of the keys already in the tree. A failure here discards Modify's copy, so
    // the hive file stays as it was.
    if (!RegApplyText(bytes, tree, nullptr)) return ERROR_BADDB;
    *changed = true;
    return ERROR_SUCCESS;
  });
  if (s == ERROR_BADDB && error) *error = "the hive " + file + " cannot be read; nothing imported";
  return s;
}

namespace {

LONG ExportKey(HKEY hKey, LPCSTR subKey, std::string* text, RegTextForm form) {
  if (text == nullptr) return ERROR_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(RegHiveStore::Instance().Mutex());
  OpenKey key;
  if (LONG s = Resolve(hKey, &key); s != ERROR_SUCCESS) return s;
  if (!AppendPath(&key.path, subKey)) return ERROR_INVALID_PARAMETER;
  const RegNode* root = RegHiveStore::Instance().Read(key.file);
  if (root == nullptr) return ERROR_FILE_NOT_FOUND;
  // Key lines carry the names as stored, not as the caller spelled them.
  std::string fullPath = RegHiveRootName(key.kind);
  const RegNode* node = root;
  for (const std::string& name : key.path) {
    node = node->FindSubkey(name);
    if (node == nullptr) return ERROR_FILE_NOT_FOUND;
    fullPath += "\\" + node->Name();
  }
  *text = RegWriteText(*node, fullPath, !key.path.empty(), form);
  return ERROR_SUCCESS;
}

}  // namespace

LONG RegExportKeyA(HKEY hKey, LPCSTR subKey, std::string* text) {
  return ExportKey(hKey, subKey, text, RegTextForm::kRegedit4);
}

LONG RegExportKeyVersion5(HKEY hKey, LPCSTR subKey, std::string* text) {
  return ExportKey(hKey, subKey, text, RegTextForm::kVersion5Utf16);
}
