// tqbsvc/qt_notifier.h: a Qt event loop that receives a broadcast from another
// process, and a notifier that handles the thread's queue only while attached.
#include <QCoreApplication>
#include <QTimer>
#include <string>

#include "capi/capi_fixture.h"
#include "platform/win/wnd.h"
#include "tqbsvc/qt_notifier.h"

namespace {

// One application object per test, since Qt allows a single QCoreApplication at a time and the
// event loop and the timer need one. The order of the members matters: QCoreApplication keeps
// using argc and argv, so they must be set up before app_ and outlive it.
class QtAdapter : public testing::Test {
 protected:
  int argc_ = 1;
  char name_[16] = "qt_adapter_test";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication app_{argc_, argv_};
};

TEST_F(QtAdapter, ARunningEventLoopReceivesABroadcastFromAnotherProcess) {
  tqbtest::ServerAndRepository env;
  std::string why;
  ASSERT_TRUE(env.Start(&why)) << why;
  tqb_service* svc = nullptr;
  ASSERT_EQ(tqb_open("qt_tool", nullptr, &svc), TQB_OK);
  tqbtest::Collector got;
  // quit() ends exec() with 0 while the timer below ends it with 1, so the return value tells an
  // arrived broadcast from a timeout.
  got.hook = [](void*) { QCoreApplication::quit(); };
  tqb_set_receive_callback(svc, tqbtest::Collector::OnMessage, &got);
  ASSERT_EQ(tqb_bind(svc, env.Repo().c_str(), nullptr, nullptr, nullptr, 1), TQB_OK)
      << tqb_errmsg(svc);
  ASSERT_EQ(tqb_flush(svc, 10000), TQB_OK) << tqb_errmsg(svc);

  QSocketNotifier* notifier = tqbsvc::qt::Attach(&app_);
  ASSERT_NE(notifier, nullptr);
  // Gives up rather than hanging when nothing arrives.
  QTimer::singleShot(15000, &app_, [] { QCoreApplication::exit(1); });
  tqbtest::ToolProcess send;
  // Started only after the binding is flushed and the notifier attached, so the receiver is ready
  // before the sender runs. With --select the given 11:3 arrives as 11:3:4.
  ASSERT_TRUE(env.StartSend(send, {"--name", "modeler", "--select", "--to=qt_tool", "11:3"}));
  const int rc = app_.exec();
  tqbsvc::qt::Detach(notifier);

  EXPECT_EQ(rc, 0) << "timed out: " << send.Stderr();
  ASSERT_EQ(got.messages.size(), 1u);
  ASSERT_EQ(got.messages[0].elements.size(), 1u);
  EXPECT_EQ(tqbtest::Brief(got.messages[0].elements[0]), "11:3:4");
  EXPECT_EQ(send.Wait(10000), 0) << send.Stderr();
  tqb_close(svc);
}

int g_handled = 0;
LRESULT CountingProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER) {
    ++g_handled;
    return 0;
  }
  return DefWindowProcA(hWnd, msg, wParam, lParam);
}

// Any window of the thread (one of the host's own here) is served, and only
// until the notifier is detached.
TEST_F(QtAdapter, HandlesTheThreadsQueueOnlyWhileAttached) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = CountingProc;
  wc.lpszClassName = "QtAdapterTestWindow";
  ASSERT_NE(RegisterClassA(&wc), 0);
  HWND hWnd =
      CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hWnd, nullptr);
  QSocketNotifier* notifier = tqbsvc::qt::Attach();
  ASSERT_NE(notifier, nullptr);

  g_handled = 0;
  ASSERT_TRUE(PostMessageA(hWnd, WM_USER, 0, 0));
  // processEvents() does not wait for events, so the notifier gets up to ten rounds and the loop
  // stops at the first handled message.
  for (int i = 0; i < 10 && g_handled == 0; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(g_handled, 1);

  tqbsvc::qt::Detach(notifier);
  ASSERT_TRUE(PostMessageA(hWnd, WM_USER, 0, 0));
  // No early exit here: a message handled in any of the ten rounds would raise the count from 1 to
  // 2.
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(g_handled, 1);
  EXPECT_NE(GetQueueStatus(QS_POSTMESSAGE), 0u) << "still waiting for the thread";
  // Pumping by hand handles the message left in the queue, which shows that detaching did not lose
  // it.
  EXPECT_EQ(tqb_queue_pump(), TQB_OK);
  EXPECT_EQ(g_handled, 2);

  DestroyWindow(hWnd);
  UnregisterClassA(wc.lpszClassName, nullptr);
}

}  // namespace
