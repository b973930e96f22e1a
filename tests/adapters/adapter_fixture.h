// What the GLib and Qt adapter tests share: a tool opened through the C
// interface and bound to a repository on a server of the test's own, its
// messages collected (the collector's hook ends the event loop), and a window
// of the host's own that counts the WM_USER messages it handles.
//
//   tqbtest::ServerAndRepository env;  ASSERT_TRUE(env.Start(&why)) << why;
//   tqbtest::Collector got;            got.hook = ...;
//   tqbtest::BoundTool tool;           ASSERT_TRUE(tool.Open("glib_tool", env, &got, &why)) << why;
//   ... attach the adapter, start `tqb send`, run the loop for at most kGiveUpSeconds ...
//
//   tqbtest::CountingWindow window("GlibAdapterTestWindow");
//   ASSERT_NE(window.hwnd(), nullptr);   PostMessageA(window.hwnd(), WM_USER, 0, 0); window.Handled()
//
// Open returns once the bind is flushed, so the server knows the tool before
// another process sends to it. The tool is closed, and the window destroyed
// with its class, when their objects go; both belong to the thread that
// made them.
#pragma once

#include <string>

#include "capi/capi_fixture.h"
#include "platform/win/wnd.h"

namespace tqbtest {

// How long a test's event loop runs at most when nothing arrives.
constexpr int kGiveUpSeconds = 15;

class BoundTool {
 public:
  BoundTool() = default;
  BoundTool(const BoundTool&) = delete;
  BoundTool& operator=(const BoundTool&) = delete;
  ~BoundTool() { Close(); }

  // Opens the tool NAME, hands its messages to *got and binds it to env's
  // repository; false with the reason in *why.
  bool Open(const char* name, const ServerAndRepository& env, Collector* got, std::string* why) {
    if (tqb_open(name, nullptr, &m_svc) != TQB_OK) {
      *why = "tqb_open failed";
      return false;
    }
    tqb_set_receive_callback(m_svc, Collector::OnMessage, got);
    if (tqb_bind(m_svc, env.Repo().c_str(), nullptr, nullptr, nullptr, 1) != TQB_OK) {
      *why = std::string("tqb_bind: ") + tqb_errmsg(m_svc);
      return false;
    }
    if (tqb_flush(m_svc, 10000) != TQB_OK) {
      *why = std::string("tqb_flush: ") + tqb_errmsg(m_svc);
      return false;
    }
    return true;
  }

  // Closes the tool now (before what its callback uses goes).
  void Close() {
    if (m_svc != nullptr) tqb_close(m_svc);
    m_svc = nullptr;
  }

 private:
  tqb_service* m_svc = nullptr;
};

class CountingWindow {
 public:
  explicit CountingWindow(const char* className) : m_class(className) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = m_class.c_str();
    if (RegisterClassA(&wc) == 0) return;
    m_hwnd = CreateWindowExA(0, m_class.c_str(), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                             nullptr);
    if (m_hwnd != nullptr) SetWindowLongPtrA(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~CountingWindow() {
    if (m_hwnd != nullptr) DestroyWindow(m_hwnd);
    UnregisterClassA(m_class.c_str(), nullptr);
  }
  CountingWindow(const CountingWindow&) = delete;
  CountingWindow& operator=(const CountingWindow&) = delete;

  // Null when the class or the window could not be made.
  HWND hwnd() const { return m_hwnd; }
  // How many WM_USER messages the window has handled.
  int Handled() const { return m_handled; }

 private:
  static LRESULT Proc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CountingWindow*>(GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    if (msg == WM_USER && self != nullptr) {
      ++self->m_handled;
      return 0;
    }
    return DefWindowProcA(hWnd, msg, wParam, lParam);
  }

  std::string m_class;
  HWND m_hwnd = nullptr;
  int m_handled = 0;
};

}  // namespace tqbtest
