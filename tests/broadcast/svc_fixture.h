// Test helpers for the broadcast service: a settings sandbox, windows that
// record what reaches them, a tool window on a thread of its own, and a few
// message builders.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "broadcast/message_format.h"
#include "platform/afx/cstring.h"
#include "platform/client/record/record_transport.h"
#include "platform/client/tqbclient.h"
#include "platform/win/wnd.h"
#include "settings/settings.h"

namespace svctest {

// A settings root of our own ("SOFTWARE\VORKEL\TOOLS") with both hives in a
// temporary directory; never the machine's real ones.
class SettingsSandbox {
 public:
  SettingsSandbox() {
    char pattern[] = "/tmp/tqbsvc-test-XXXXXX";
    m_dir = ::mkdtemp(pattern);
    std::ofstream(m_dir + "/vorkel.key") << "SOFTWARE\\VORKEL\\TOOLS\n";
    ::setenv("TQB_MACHINE_HIVE", (m_dir + "/machine.reg").c_str(), 1);
    ::setenv("TQB_USER_HIVE", (m_dir + "/user.reg").c_str(), 1);
    SettingsResetForTesting();
    SettingsSetKeyFileDirForTesting(m_dir.c_str());
  }
  ~SettingsSandbox() {
    SettingsSetKeyFileDirForTesting(nullptr);
    SettingsResetForTesting();
    ::unsetenv("TQB_MACHINE_HIVE");
    ::unsetenv("TQB_USER_HIVE");
    std::filesystem::remove_all(m_dir);
  }
  SettingsSandbox(const SettingsSandbox&) = delete;
  SettingsSandbox& operator=(const SettingsSandbox&) = delete;

  // Writes a hive file: each entry is a key below the settings root and the
  // .reg lines of its values.
  void WriteMachine(const std::vector<std::pair<std::string, std::string>>& keys) {
    Write(m_dir + "/machine.reg", "HKEY_LOCAL_MACHINE", keys);
  }
  void WriteUser(const std::vector<std::pair<std::string, std::string>>& keys) {
    Write(m_dir + "/user.reg", "HKEY_CURRENT_USER", keys);
  }

 private:
  static void Write(const std::string& path, const char* root,
                    const std::vector<std::pair<std::string, std::string>>& keys) {
    std::ofstream out(path + ".new");
    out << "REGEDIT4\n\n";
    for (const auto& [key, values] : keys)
      out << "[" << root << "\\SOFTWARE\\VORKEL\\TOOLS\\" << key << "]\n" << values << "\n\n";
    out.close();
    std::filesystem::rename(path + ".new", path);
  }

  std::string m_dir;
};

// Chooses the client transport for the clients constructed in a scope.
class TransportScope {
 public:
  explicit TransportScope(const char* name) {
    TQbClientUseTransport(name);
    TQbRecordClear();
  }
  ~TransportScope() { TQbClientUseTransport(nullptr); }
};

// A posted message whose lParam is a std::function<void()>* to run.
constexpr UINT kRunMessage = WM_APP + 7;

// What one WM_COPYDATA carried.
struct Delivery {
  std::string text;
  ULONG_PTR dwData;
};

// The calls of the recording transport with one name, in order.
inline std::vector<TQbRecordedCall> CallsNamed(const std::string& name) {
  std::vector<TQbRecordedCall> out;
  for (const auto& c : TQbRecordCalls())
    if (c.call == name) out.push_back(c);
  return out;
}

inline std::vector<std::string> CallNames() {
  std::vector<std::string> out;
  for (const auto& c : TQbRecordCalls()) out.push_back(c.call);
  return out;
}

// A window on the calling thread whose procedure runs a handler for every
// WM_COPYDATA (by default: records the text).
class RecordingWindow {
 public:
  using Handler = std::function<void(WPARAM, LPARAM)>;

  RecordingWindow() {
    m_hWnd = CreateWindowExA(0, ClassName(), "svc test", 0, 0, 0, 0, 0, nullptr, nullptr,
                             nullptr, nullptr);
    EXPECT_NE(m_hWnd, nullptr);
    SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  ~RecordingWindow() {
    if (IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
  }
  RecordingWindow(const RecordingWindow&) = delete;
  RecordingWindow& operator=(const RecordingWindow&) = delete;

  HWND hwnd() const { return m_hWnd; }
  void SetHandler(Handler h) { m_handler = std::move(h); }
  std::vector<Delivery> Deliveries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries;
  }
  void Destroy() { DestroyWindow(m_hWnd); }

  static const char* ClassName() {
    static const char* name = [] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = Proc;
      wc.lpszClassName = "SvcTest.Recording";
      RegisterClassA(&wc);
      return "SvcTest.Recording";
    }();
    return name;
  }

 private:
  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<RecordingWindow*>(GetWindowLongPtrA(h, GWLP_USERDATA));
    if (m == WM_COPYDATA && self != nullptr) {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
      {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_deliveries.push_back(
            {std::string(static_cast<const char*>(cds->lpData), cds->cbData), cds->dwData});
      }
      if (self->m_handler) self->m_handler(w, l);
      return 1;
    }
    if (m == kRunMessage) {
      (*reinterpret_cast<std::function<void()>*>(l))();
      return 0;
    }
    return DefWindowProcA(h, m, w, l);
  }

  HWND m_hWnd = nullptr;
  Handler m_handler;
  mutable std::mutex m_mutex;
  std::vector<Delivery> m_deliveries;
};

// A thread with a message loop that owns one RecordingWindow; Run executes
// a function on that thread and waits for it, as a host calls its service
// from its window's thread.
class WindowThread {
 public:
  WindowThread() {
    std::promise<void> ready;
    m_thread = std::thread([this, &ready] {
      m_window = std::make_unique<RecordingWindow>();
      m_hWnd = m_window->hwnd();
      m_threadId = GetCurrentThreadId();
      ready.set_value();
      MSG msg;
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.hwnd == nullptr && msg.message == kQuitThread) break;
        DispatchMessageA(&msg);
      }
      m_window.reset();
    });
    ready.get_future().wait();
  }
  // Works also when the window was destroyed already.
  ~WindowThread() {
    PostThreadMessageA(m_threadId, kQuitThread, 0, 0);
    m_thread.join();
  }
  WindowThread(const WindowThread&) = delete;
  WindowThread& operator=(const WindowThread&) = delete;

  HWND hwnd() const { return m_hWnd; }
  RecordingWindow& window() { return *m_window; }

  void Run(const std::function<void()>& fn) {
    std::promise<void> done;
    std::function<void()> task = [&] {
      fn();
      done.set_value();
    };
    // A posted task keeps the loop's own order; the promise carries the
    // happens-before back to the caller.
    ASSERT_TRUE(PostMessageA(m_hWnd, kRunMessage, 0, reinterpret_cast<LPARAM>(&task)));
    done.get_future().wait();
  }

 private:
  std::thread m_thread;
  std::unique_ptr<RecordingWindow> m_window;
  HWND m_hWnd = nullptr;
  DWORD m_threadId = 0;
  static constexpr UINT kQuitThread = WM_APP + 8;
};

// A well-formed message of the given sender and repository with records of
// the element ids given (type id 7, operation type 1).
inline std::string MakeMessage(const char* appUuid, const char* reposUuid,
                               const std::vector<int>& elementIds, const CSqlNumber& container = {},
                               unsigned long echo = 0) {
  std::vector<CTQbElementDefn> records;
  for (int id : elementIds)
    records.emplace_back(CSqlNumber(id), nullptr, nullptr, CSqlNumber(7), "Type", nullptr, nullptr,
                         static_cast<TQbOpType>(1));
  std::vector<const CTQbElementDefn*> pointers;
  for (const auto& r : records) pointers.push_back(&r);
  char* buffer = nullptr;
  const int length = BuildMessage(appUuid, reposUuid, container, CSqlNumber(), CSqlNumber(), echo,
                                  pointers.data(), static_cast<int>(pointers.size()), buffer);
  std::string text = length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
  free(buffer);
  return text;
}

// A COPYDATASTRUCT over a text, stamped now.
struct CopyData {
  explicit CopyData(const std::string& t, ULONG_PTR stamp = static_cast<ULONG_PTR>(std::time(nullptr)))
      : text(t) {
    cds.dwData = stamp;
    cds.cbData = static_cast<DWORD>(text.size());
    cds.lpData = text.data();
  }
  CopyData(const CopyData&) = delete;
  long lparam() { return reinterpret_cast<long>(&cds); }

  std::string text;
  COPYDATASTRUCT cds;
};

constexpr const char* kUuidA = "11111111-2222-3333-4444-555555555555";
constexpr const char* kUuidB = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
constexpr const char* kReposR = "0f0f0f0f-1e1e-2d2d-3c3c-4b4b4b4b4b4b";
constexpr const char* kReposS = "98765432-1098-7654-3210-fedcba987654";

}  // namespace svctest
