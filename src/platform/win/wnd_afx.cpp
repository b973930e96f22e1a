#include "platform/win/wnd_afx.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

BOOL CWnd::Attach(HWND hWnd) {
  if (hWnd == nullptr || m_hWnd != nullptr) return FALSE;
  m_hWnd = hWnd;
  return TRUE;
}

HWND CWnd::Detach() {
  HWND h = m_hWnd;
  m_hWnd = nullptr;
  return h;
}

namespace {

bool SameMenuName(LPCSTR a, LPCSTR b) {
  const auto ia = reinterpret_cast<ULONG_PTR>(a);
  const auto ib = reinterpret_cast<ULONG_PTR>(b);
  // Null and MAKEINTRESOURCE values compare as numbers, names as text.
  if (ia < 0x10000 || ib < 0x10000) return ia == ib;
  return std::string(a) == b;
}

bool SameClass(const WNDCLASS& a, const WNDCLASS& b) {
  return a.style == b.style && a.lpfnWndProc == b.lpfnWndProc && a.cbClsExtra == b.cbClsExtra &&
         a.cbWndExtra == b.cbWndExtra && a.hInstance == b.hInstance && a.hIcon == b.hIcon &&
         a.hCursor == b.hCursor && a.hbrBackground == b.hbrBackground &&
         SameMenuName(a.lpszMenuName, b.lpszMenuName);
}

std::mutex g_boxMutex;
AfxMessageBoxHandler g_boxHandler;

// The answer of the button Enter would press.
int DefaultButton(UINT type) {
  static const int kButtons[][3] = {
      {IDOK, IDOK, IDOK},      {IDOK, IDCANCEL, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO, IDNO},        {IDRETRY, IDCANCEL, IDCANCEL},
  };
  const UINT set = type & MB_TYPEMASK;
  const UINT def = (type & MB_DEFMASK) >> 8;
  if (set >= sizeof kButtons / sizeof kButtons[0]) return IDOK;
  return kButtons[set][def < 3 ? def : 0];
}

}  // namespace

// REQUIRES: wc and its class name are not null.
static bool AlreadyRegistered(const WNDCLASS& wc) {
  WNDCLASS existing{};
  // A global class of another instance also answers the lookup; it is not
  // this registration.
  return GetClassInfoA(wc.hInstance, wc.lpszClassName, &existing) &&
         existing.hInstance == wc.hInstance && SameClass(existing, wc);
}

BOOL AfxRegisterClass(WNDCLASS* wc) {
  if (wc == nullptr || wc->lpszClassName == nullptr) return FALSE;
  if (AlreadyRegistered(*wc)) return TRUE;
  if (RegisterClassA(wc) != 0) return TRUE;
  // Another thread may have registered the same class in between.
  return AlreadyRegistered(*wc) ? TRUE : FALSE;
}

AfxMessageBoxHandler AfxSetMessageBoxHandler(AfxMessageBoxHandler handler) {
  std::lock_guard<std::mutex> lk(g_boxMutex);
  std::swap(g_boxHandler, handler);
  return handler;
}

int AfxMessageBox(const char* text, UINT type, UINT helpId) {
  if (text == nullptr) text = "";
  AfxMessageBoxHandler handler;
  {
    std::lock_guard<std::mutex> lk(g_boxMutex);
    handler = g_boxHandler;
  }
  // Called unlocked: a real box is modal and may take as long as the user
  // likes, and a handler may itself replace the handler.
  if (handler) return handler(text, type, helpId);
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
  return DefaultButton(type);
}
