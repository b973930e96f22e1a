// The host tools the end-to-end drivers run: a window class registered once
// per name, and a tool made as a host makes one (a window on a thread of its
// own with a message loop, and a service bound with activation to the
// repository on that thread).
//
// Each driver used to carry its own copy of the tool's thread, binding and
// teardown; only what the tool does with its messages differs between them,
// so that is all a driver writes now (OnMessage). The service and its SQL
// connection live on the window thread, made there and destroyed there after
// the window, as in a host, so every call a driver makes on the service
// from elsewhere goes through a message to the window.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/repos/sqlconnection.h"
#include "platform/win/wnd.h"
#include "tqbsvc/tqbsvc.h"

namespace tqbbench {

// Registers a window class of the given name with proc once in the process
// and returns the name.
inline const char* WindowClass(const char* name, WNDPROC proc) {
  static std::mutex mutex;
  static std::set<std::string> registered;
  std::lock_guard<std::mutex> lock(mutex);
  if (registered.insert(name).second) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = name;
    RegisterClassA(&wc);
  }
  return name;
}

// A host tool on a thread of its own. A derived class calls Start() from its
// constructor and Stop() first thing in its destructor, so that no message
// reaches OnMessage once its own members are gone.
class HostTool {
 public:
  virtual ~HostTool() { Stop(); }
  HostTool(const HostTool&) = delete;
  HostTool& operator=(const HostTool&) = delete;

  // Whether SetSQLConnection bound the service.
  bool Bound() const { return m_bound; }
  HWND hwnd() const { return m_hWnd; }

 protected:
  HostTool() = default;

  // Makes the window (of a class that WindowClass registered under
  // className) and binds the service, with the given container, version
  // and work area ids; returns once binding ended. beforeService runs on
  // the window thread just before the service is made (its client is made
  // in the service's constructor, on that thread).
  void Start(const char* className, const std::string& repository, const std::string& name,
             const CSqlNumber& container, const CSqlNumber& version, const CSqlNumber& workarea,
             const std::function<void()>& beforeService = nullptr) {
    WindowClass(className, Proc);
    std::promise<bool> bound;
    m_thread = std::thread([this, &bound, &beforeService, &container, &version, &workarea,
                            className, repository, name] {
      m_hWnd = CreateWindowExA(0, className, name.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                               nullptr);
      SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      auto connection = std::make_unique<CSqlConnection>(repository.c_str());
      if (beforeService) beforeService();
      auto service = std::make_unique<CTQbBroadcastSvc>(name.c_str(), m_hWnd);
      m_service = service.get();
      bound.set_value(
          service->SetSQLConnection(connection.get(), container, version, workarea, 1) == 1);
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
      m_service = nullptr;
      DestroyWindow(m_hWnd);
      service.reset();
    });
    m_bound = bound.get_future().get();
  }

  // Ends the message loop and waits for the thread; later calls do nothing.
  void Stop() {
    if (!m_thread.joinable()) return;
    PostMessageA(m_hWnd, kQuitHostTool, 0, 0);
    m_thread.join();
  }

  // Every message but the quit, on the window thread, while the service is
  // there. Messages a tool does not handle go to DefWindowProcA.
  virtual LRESULT OnMessage(CTQbBroadcastSvc& service, UINT m, WPARAM w, LPARAM l) = 0;

  // The service, on the window thread only; null outside the loop.
  CTQbBroadcastSvc* service() const { return m_service; }

 private:
  // Out of the range the drivers number their own messages in.
  static constexpr UINT kQuitHostTool = WM_APP + 0x3F00;

  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<HostTool*>(GetWindowLongPtrA(h, GWLP_USERDATA));
    if (self == nullptr || self->m_service == nullptr) return DefWindowProcA(h, m, w, l);
    if (m == kQuitHostTool) {
      PostQuitMessage(0);
      return 0;
    }
    return self->OnMessage(*self->m_service, m, w, l);
  }

  std::thread m_thread;
  HWND m_hWnd = nullptr;
  CTQbBroadcastSvc* m_service = nullptr;  // lives on the window thread
  bool m_bound = false;
};

}  // namespace tqbbench
