// Creating and destroying windows, and what a window keeps.

#include <unistd.h>

#include "platform/win/wnd_state.h"

using namespace tqb::wnd;

namespace {

// Handles are spaced out and start well above zero, so that small integers
// and other handle kinds never look like a window; they are never reused.
constexpr ULONG_PTR kFirstHandle = 0x10000;
constexpr ULONG_PTR kHandleStep = 0x10;

}  // namespace

HWND CreateWindowExA(DWORD dwExStyle, LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int x,
                     int y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu,
                     HINSTANCE hInstance, LPVOID lpParam) {
  // Comes before the tables lock because a thread's first call to CurrentQueue takes that same
  // lock exclusively to register the queue.
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  State& st = state();
  HWND h = nullptr;
  WNDPROC proc = nullptr;
  {
    ExclusiveTables tables(st.tablesMu);
    std::shared_ptr<ClassRecord> cls = FindClass(lpClassName, hInstance);
    if (!cls) return nullptr;
    // The parent only has to be live at this moment: the window record keeps no link to it, and
    // just the creation procedure sees it, through cs.
    if (hWndParent != nullptr && hWndParent != HWND_MESSAGE && !LookupWindow(hWndParent))
      return nullptr;
    auto w = std::make_shared<Window>();
    // The counter only grows, and under the exclusive lock, so the first windows get 0x10000,
    // 0x10010, 0x10020, and a destroyed window's number does not come back.
    ULONG_PTR id = kFirstHandle + kHandleStep * st.windowsIssued++;
    w->handle = reinterpret_cast<HWND>(id);
    w->cls = cls;
    w->owner = q;
    ++cls->windows;
    st.windows.emplace(id, w);
    h = w->handle;
    // Copied out so that the procedure can run with the lock released; its handler may call
    // IsWindow or SetWindowLongPtrA, which take the lock themselves.
    proc = cls->wc.lpfnWndProc;
  }
  CREATESTRUCTA cs{};
  cs.lpCreateParams = lpParam;
  cs.hInstance = hInstance;
  cs.hMenu = hMenu;
  cs.hwndParent = hWndParent;
  cs.cy = nHeight;
  cs.cx = nWidth;
  cs.y = y;
  cs.x = x;
  cs.style = static_cast<LONG>(dwStyle);
  cs.lpszName = lpWindowName;
  cs.lpszClass = lpClassName;
  cs.dwExStyle = dwExStyle;
  // The window is already in the table, so the handler can use its handle. A result of -1 takes it
  // out again through DestroyWindow, which means WM_DESTROY is delivered too.
  if (proc(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(h);
    return nullptr;
  }
  // The procedure may have destroyed the window itself while creating it.
  return IsWindow(h) ? h : nullptr;
}

HWND CreateWindowA(LPCSTR lpClassName, LPCSTR lpWindowName, DWORD dwStyle, int x, int y, int nWidth,
                   int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
  return CreateWindowExA(0, lpClassName, lpWindowName, dwStyle, x, y, nWidth, nHeight, hWndParent,
                         hMenu, hInstance, lpParam);
}

BOOL DestroyWindow(HWND hWnd) {
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  State& st = state();
  WNDPROC proc = nullptr;
  {
    ExclusiveTables tables(st.tablesMu);
    std::shared_ptr<Window> w = LookupWindow(hWnd);
    // The destroying flag makes a nested call from the WM_DESTROY handler return FALSE instead of
    // sending the message again.
    if (!w || w->owner != q || w->destroying) return FALSE;
    w->destroying = true;
    proc = w->cls->wc.lpfnWndProc;
  }
  // Removes the window even when its WM_DESTROY handler throws: a window
  // half destroyed would keep its senders waiting.
  struct Remove {
    State& st;
    ThreadQueue& q;
    HWND h;
    // Runs once the WM_DESTROY handler has returned or thrown, so the handle still counts as a
    // window during that handler.
    ~Remove() {
      std::vector<std::shared_ptr<SentRecord>> failed;
      {
        ExclusiveTables tables(st.tablesMu);
        auto it = st.windows.find(reinterpret_cast<ULONG_PTR>(h));
        if (it != st.windows.end()) {
          --it->second->cls->windows;
          st.windows.erase(it);
        }
        // Under the tables lock: nothing new can be queued for h after this.
        std::lock_guard<std::mutex> lk(q.mu);
        failed = DropMessagesFor(q, h);
      }
      // Finish locks each sender's queue, so it has to wait until q.mu is released.
      for (auto& rec : failed) Finish(*rec, SendState::Failed);
    }
  } remove{st, *q, hWnd};
  proc(hWnd, WM_DESTROY, 0, 0);
  return TRUE;
}

BOOL IsWindow(HWND hWnd) {
  State& st = state();
  SharedTables tables(st.tablesMu);
  return LookupWindow(hWnd) ? TRUE : FALSE;
}

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD processId) {
  State& st = state();
  SharedTables tables(st.tablesMu);
  std::shared_ptr<Window> w = LookupWindow(hWnd);
  if (!w) return 0;
  if (processId != nullptr) *processId = static_cast<DWORD>(::getpid());
  return w->owner->threadId;
}

// A result of 0 is ambiguous: it can be the old value, an index other than GWLP_USERDATA, or a
// handle that is not live.
LONG_PTR SetWindowLongPtrA(HWND hWnd, int index, LONG_PTR value) {
  if (index != GWLP_USERDATA) return 0;
  State& st = state();
  ExclusiveTables tables(st.tablesMu);
  std::shared_ptr<Window> w = LookupWindow(hWnd);
  if (!w) return 0;
  LONG_PTR old = w->userData;
  w->userData = value;
  return old;
}

LONG_PTR GetWindowLongPtrA(HWND hWnd, int index) {
  if (index != GWLP_USERDATA) return 0;
  State& st = state();
  SharedTables tables(st.tablesMu);
  std::shared_ptr<Window> w = LookupWindow(hWnd);
  return w ? w->userData : 0;
}

LRESULT DefWindowProcA(HWND hWnd, UINT msg, WPARAM, LPARAM) {
  // DestroyWindow refuses when the calling thread does not own the window. The 0 returned for
  // WM_CREATE lets creation go on, as only -1 stops it.
  if (msg == WM_CLOSE) DestroyWindow(hWnd);
  return 0;
}
