// A send with a timeout across a stop of the whole process (SIGSTOP, a
// debugger, a suspended machine): the time in which neither the sender nor
// the window could run is no fault of the window, so it does not use up
// the sender's timeout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/win/wnd.h"

namespace {

using namespace std::chrono_literals;

LRESULT AnswerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_APP) return 42;
  return DefWindowProcA(h, m, w, l);
}

// The child: a window thread that pumps only once the parent lets it (a
// byte on gate), and a send to it with a 2 s timeout. Exits 0 when the
// window answered, 1 when the send gave up.
[[noreturn]] void Child(int gate, int told) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = AnswerProc;
  wc.lpszClassName = "Stopped.Test";
  if (RegisterClassA(&wc) == 0) _exit(3);
  HWND hwnd = nullptr;
  std::atomic<bool> made{false};
  std::thread window([&] {
    hwnd = CreateWindowA("Stopped.Test", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    made = true;
    char c;
    if (read(gate, &c, 1) != 1) _exit(4);
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  });
  while (!made) std::this_thread::sleep_for(1ms);
  if (write(told, "s", 1) != 1) _exit(5);
  DWORD_PTR r = 0;
  const LRESULT sent =
      SendMessageTimeoutA(hwnd, WM_APP, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG, 2000, &r);
  _exit(sent != 0 && r == 42 ? 0 : 1);
}

TEST(WndStopped, ASendOutlivesAStopOfItsProcessLongerThanItsTimeout) {
  int gate[2], told[2];
  ASSERT_EQ(pipe(gate), 0);
  ASSERT_EQ(pipe(told), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(gate[1]);
    close(told[0]);
    Child(gate[0], told[1]);
  }
  close(gate[0]);
  close(told[1]);
  char c;
  ASSERT_EQ(read(told[0], &c, 1), 1);  // the send is about to wait
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  // Stopped past the send's deadline.
  std::this_thread::sleep_for(2500ms);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  // The window pumps a moment after the process goes on: the send was
  // still waiting for it.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(write(gate[1], "g", 1), 1);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the send gave up: the stop used its timeout";
  close(gate[1]);
  close(told[0]);
}

}  // namespace
