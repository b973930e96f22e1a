// Window classes: registration, lookup by name or atom, removal.

#include <cctype>

#include "platform/win/wnd_state.h"

namespace tqb::wnd {

namespace {

// Names below 0x10000 are atoms, as MAKEINTATOM makes them.
bool IsAtom(LPCSTR name) {
  return reinterpret_cast<ULONG_PTR>(name) < 0x10000;
}

// Folds a name to the lower-case key under which classes are stored and searched, so "MyWnd" and
// "MYWND" both become "mywnd". The cast to unsigned char is needed because tolower is undefined
// for negative char values.
std::string KeyOf(const char* name) {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

}  // namespace

// REQUIRES: tablesMu is held (shared or exclusive). The class a window or a
// lookup for hInstance means: the instance's own class first, then a global
// one.
std::shared_ptr<ClassRecord> FindClass(LPCSTR name, HINSTANCE hInstance) {
  State& st = state();
  if (name == nullptr) return nullptr;
  if (IsAtom(name)) {
    auto it = st.atoms.find(static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name)));
    if (it == st.atoms.end()) return nullptr;
    const auto& c = it->second;
    // An atom is unique across instances, so a foreign instance's class can turn up here; it
    // counts only if it is global.
    return c->wc.hInstance == hInstance || (c->wc.style & CS_GLOBALCLASS) ? c : nullptr;
  }
  std::shared_ptr<ClassRecord> global;
  auto range = st.classes.equal_range(KeyOf(name));
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second->wc.hInstance == hInstance) return it->second;
    // Only remembered, since the instance's own class may still follow in the range and must win.
    if (it->second->wc.style & CS_GLOBALCLASS) global = it->second;
  }
  return global;
}

}  // namespace tqb::wnd

using namespace tqb::wnd;

ATOM RegisterClassA(const WNDCLASSA* wc) {
  if (wc == nullptr || wc->lpfnWndProc == nullptr || wc->lpszClassName == nullptr ||
      IsAtom(wc->lpszClassName) || wc->lpszClassName[0] == '\0') {
    return 0;
  }
  auto rec = std::make_shared<ClassRecord>();
  rec->wc = *wc;
  rec->name = wc->lpszClassName;
  rec->key = KeyOf(wc->lpszClassName);
  // The record outlives this call, so its name pointers must lead to its own strings, not the
  // caller's. A menu given as a number is no address and stays as it is.
  if (wc->lpszMenuName != nullptr && !IsAtom(wc->lpszMenuName)) {
    rec->menuName = wc->lpszMenuName;
    rec->wc.lpszMenuName = rec->menuName.c_str();
  }
  rec->wc.lpszClassName = rec->name.c_str();

  State& st = state();
  ExclusiveTables tables(st.tablesMu);
  auto range = st.classes.equal_range(rec->key);
  for (auto it = range.first; it != range.second; ++it) {
    // Only the same instance clashes; other instances may hold the same key side by side, hence
    // the multimap range.
    if (it->second->wc.hInstance == wc->hInstance) return 0;
  }
  if (st.nextAtom == 0) return 0;  // every atom is taken: 16 thousand classes
  rec->atom = st.nextAtom++;
  st.classes.emplace(rec->key, rec);
  st.atoms.emplace(rec->atom, rec);
  // UnregisterClassA leaves this entry in place, which keeps menu name pointers handed out by
  // GetClassInfoA valid after removal.
  st.allClasses.push_back(rec);
  return rec->atom;
}

BOOL GetClassInfoA(HINSTANCE hInstance, LPCSTR className, WNDCLASSA* wc) {
  if (wc == nullptr) return FALSE;
  State& st = state();
  SharedTables tables(st.tablesMu);
  std::shared_ptr<ClassRecord> rec = FindClass(className, hInstance);
  if (!rec) return FALSE;
  *wc = rec->wc;
  wc->lpszClassName = className;
  return TRUE;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE hInstance) {
  State& st = state();
  ExclusiveTables tables(st.tablesMu);
  std::shared_ptr<ClassRecord> rec = FindClass(className, hInstance);
  // FindClass may answer with another instance's global class, which this caller must not remove.
  if (!rec || rec->wc.hInstance != hInstance || rec->windows > 0) return FALSE;
  rec->registered = false;
  st.atoms.erase(rec->atom);
  auto range = st.classes.equal_range(rec->key);
  for (auto it = range.first; it != range.second; ++it) {
    // Compared by record, because classes of other instances can share the key.
    if (it->second == rec) {
      st.classes.erase(it);
      break;
    }
  }
  return TRUE;
}
