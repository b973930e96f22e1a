/*
 * Exercises creating, messaging and destroying windows through the ANSI window calls, including
 * calls on dead handles and from the wrong thread. Create makes a window whose procedure logs
 * messages in t_seen, keeps the creation data and answers WM_CREATE as the test chose. These
 * records are thread-local and a window's procedure runs on the thread that made it, so tests read
 * them without locking. SetUp resets the log and the answer, while the creation data stays until
 * the next WM_CREATE.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/win/wnd.h"

namespace {

// What the procedure below saw, on the thread that runs it.
thread_local std::vector<UINT> t_seen;
thread_local CREATESTRUCTA t_create;
// A copy of the text, since the pointers inside t_create need not outlive the WM_CREATE call.
thread_local std::string t_createClass;
// 0 lets the creation go on; -1 makes CreateWindowExA destroy the window and return null.
thread_local LRESULT t_createAnswer = 0;

LRESULT RecordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  t_seen.push_back(m);
  if (m == WM_CREATE) {
    t_create = *reinterpret_cast<CREATESTRUCTA*>(l);
    t_createClass = t_create.lpszClass;
    return t_createAnswer;
  }
  // Adding one keeps a handled message apart from the 0 of a failed call: 41 comes back as 42, and
  // 0 as 1.
  if (m == WM_APP) return static_cast<LRESULT>(w) + 1;
  return DefWindowProcA(h, m, w, l);
}

const char* RecordingClass() {
  // The static initializer runs once per process, so later calls don't register the class a second
  // time.
  static const char* name = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = "Wnd.Recording";
    EXPECT_NE(RegisterClassA(&wc), 0);
    return "Wnd.Recording";
  }();
  return name;
}

HWND Create(LPVOID param = nullptr) {
  return CreateWindowExA(0x8, RecordingClass(), "title", WS_OVERLAPPEDWINDOW, 1, 2, 30, 40, nullptr,
                         nullptr, nullptr, param);
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_seen.clear();
    t_createAnswer = 0;
  }
};

TEST_F(WindowTest, CreateSendsCreateStructAndDestroySendsDestroy) {
  int param = 0;
  HWND h = Create(&param);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_EQ(t_create.lpCreateParams, &param);
  EXPECT_EQ(t_createClass, "Wnd.Recording");
  EXPECT_EQ(t_create.x, 1);
  EXPECT_EQ(t_create.cy, 40);
  EXPECT_EQ(t_create.dwExStyle, 0x8u);
  EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), GetCurrentThreadId());

  EXPECT_EQ(SendMessageA(h, WM_APP, 41, 0), 42) << "own thread: called directly";
  ASSERT_TRUE(DestroyWindow(h));
  EXPECT_FALSE(IsWindow(h));
  // The whole list is compared, so one further message, or another order, fails the test.
  EXPECT_EQ(t_seen, (std::vector<UINT>{WM_CREATE, WM_APP, WM_DESTROY}));
}

TEST_F(WindowTest, CreateRefusedByProcedure) {
  t_createAnswer = -1;
  EXPECT_EQ(Create(), nullptr);
  EXPECT_EQ(t_seen, (std::vector<UINT>{WM_CREATE, WM_DESTROY}));
}

TEST_F(WindowTest, StaleAndForeignHandlesFailCleanly) {
  HWND destroyed = Create();
  ASSERT_NE(destroyed, nullptr);
  ASSERT_TRUE(DestroyWindow(destroyed));
  // Drops the messages of the creation and destruction above, so that the last check covers the
  // loop alone.
  t_seen.clear();

  const HWND handles[] = {destroyed, reinterpret_cast<HWND>(0x1234), reinterpret_cast<HWND>(0xFFFF),
                          reinterpret_cast<HWND>(0x7fff0000), reinterpret_cast<HWND>(&t_seen)};
  for (HWND h : handles) {
    SCOPED_TRACE(reinterpret_cast<ULONG_PTR>(h));
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(SendMessageA(h, WM_APP, 1, 0), 0);
    DWORD_PTR result = 77;
    EXPECT_EQ(SendMessageTimeoutA(h, WM_APP, 1, 0, SMTO_NORMAL, 100, &result), 0);
    EXPECT_EQ(result, 77u) << "left as it was";
    EXPECT_FALSE(PostMessageA(h, WM_APP, 0, 0));
    MSG m{h, WM_APP, 0, 0, 0, {}};
    EXPECT_EQ(DispatchMessageA(&m), 0);
    EXPECT_FALSE(DestroyWindow(h));
    EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), 0u);
    // -1 is the error answer of GetMessageA; 0 would mean WM_QUIT.
    EXPECT_EQ(GetMessageA(&m, h, 0, 0), -1);
    EXPECT_FALSE(PeekMessageA(&m, h, 0, 0, PM_REMOVE));
    EXPECT_EQ(SetWindowLongPtrA(h, GWLP_USERDATA, 5), 0);
  }
  EXPECT_TRUE(t_seen.empty()) << "no procedure ran";
}

TEST_F(WindowTest, OnlyTheOwnerThreadDestroysOrDispatches) {
  HWND h = Create();
  ASSERT_NE(h, nullptr);
  // Both start at values the checks reject, so a call that stored nothing could not pass.
  BOOL destroyed = TRUE;
  LRESULT dispatched = -1;
  std::thread other([&] {
    destroyed = DestroyWindow(h);
    MSG m{h, WM_APP, 1, 0, 0, {}};
    dispatched = DispatchMessageA(&m);
  });
  other.join();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(dispatched, 0);
  EXPECT_TRUE(IsWindow(h));
  EXPECT_TRUE(DestroyWindow(h));
}

TEST_F(WindowTest, WindowsEndWithTheirThread) {
  HWND h = nullptr;
  std::thread owner([&] { h = Create(); });
  owner.join();
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_EQ(SendMessageA(h, WM_APP, 1, 0), 0);
}

TEST_F(WindowTest, UserDataAndCloseByDefaultProcedure) {
  HWND h = Create();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SetWindowLongPtrA(h, GWLP_USERDATA, 1234), 0);
  // The call returns the value it replaces: first 0, here 1234.
  EXPECT_EQ(SetWindowLongPtrA(h, GWLP_USERDATA, 99), 1234);
  EXPECT_EQ(GetWindowLongPtrA(h, GWLP_USERDATA), 99);
  // RecordingProc passes WM_CLOSE on to DefWindowProcA, which destroys the window.
  SendMessageA(h, WM_CLOSE, 0, 0);
  EXPECT_FALSE(IsWindow(h));
}

TEST_F(WindowTest, DestroyFromItsOwnDestroyHandlerIsRefused) {
  // Static because the lambda must convert to a plain function pointer and so cannot capture a
  // local.
  static BOOL nested;
  nested = TRUE;  // a repeated run must not see the last run's answer
  WNDCLASSA wc{};
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == WM_DESTROY) nested = DestroyWindow(h);
    return DefWindowProcA(h, m, w, l);
  };
  wc.lpszClassName = "Wnd.NestedDestroy";
  ASSERT_NE(RegisterClassA(&wc), 0);
  HWND h =
      CreateWindowA("Wnd.NestedDestroy", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(DestroyWindow(h));
  EXPECT_FALSE(nested);
  EXPECT_FALSE(IsWindow(h));
  // Frees the name for a repeated run, whose RegisterClassA would otherwise fail; the window has
  // to be gone first.
  EXPECT_TRUE(UnregisterClassA("Wnd.NestedDestroy", nullptr));
}

}  // namespace
