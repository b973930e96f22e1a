#include "platform/win/clipformat.h"

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr UINT kFirstId = 0xC000;
constexpr UINT kLastId = 0xFFFF;

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, UINT> ids;  // by folded name
  std::vector<std::string> names;             // index id - kFirstId, as first spelled
};

Registry& registry() {
  static Registry* r = new Registry();  // outlives every static destructor that may still ask
  return *r;
}

// Folds ASCII letters by hand, so the result does not depend on the locale and other bytes stay as
// they are.
std::string Fold(const char* name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

// The id the name holds; when it holds none, the next free one if add is
// set, else 0.
UINT IdOf(LPCSTR lpszFormat, bool add) {
  if (lpszFormat == nullptr || *lpszFormat == '\0') return 0;
  try {
    std::string key = Fold(lpszFormat);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.ids.find(key);
    if (it != r.ids.end()) return it->second;
    if (!add || r.names.size() > kLastId - kFirstId) return 0;
    UINT id = kFirstId + static_cast<UINT>(r.names.size());
    r.names.emplace_back(lpszFormat);
    try {
      r.ids.emplace(std::move(key), id);
    } catch (...) {
      r.names.pop_back();
      throw;
    }
    return id;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

}  // namespace

UINT RegisterClipboardFormatA(LPCSTR lpszFormat) {
  return IdOf(lpszFormat, true);
}

UINT TqbLookupClipboardFormat(LPCSTR lpszFormat) {
  return IdOf(lpszFormat, false);
}

int GetClipboardFormatNameA(UINT format, LPSTR lpszFormatName, int cchMaxCount) {
  if (lpszFormatName == nullptr || cchMaxCount < 1) return 0;
  if (format < kFirstId || format > kLastId) return 0;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  size_t index = format - kFirstId;
  if (index >= r.names.size()) return 0;
  const std::string& name = r.names[index];
  size_t n = name.size();
  // Example: cchMaxCount 5 and the name "Vorkel" copy "Vork" and return 4.
  if (n > static_cast<size_t>(cchMaxCount - 1)) n = static_cast<size_t>(cchMaxCount - 1);
  std::memcpy(lpszFormatName, name.data(), n);
  lpszFormatName[n] = '\0';
  return static_cast<int>(n);
}
