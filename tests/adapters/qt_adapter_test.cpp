// tqbsvc/qt_notifier.h: a Qt event loop that receives a broadcast from another
// process, and a notifier that handles the thread's queue only while attached.
#include <QCoreApplication>
#include <QTimer>
#include <string>

#include "adapters/adapter_fixture.h"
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
  tqbtest::Collector got;
  got.hook = [](void*) { QCoreApplication::quit(); };
  tqbtest::BoundTool tool;
  ASSERT_TRUE(tool.Open("qt_tool", env, &got, &why)) << why;

  QSocketNotifier* notifier = tqbsvc::qt::Attach(&app_);
  ASSERT_NE(notifier, nullptr);
  // Gives up rather than hanging when nothing arrives.
  QTimer::singleShot(tqbtest::kGiveUpSeconds * 1000, &app_, [] { QCoreApplication::exit(1); });
  tqbtest::ToolProcess send;
  ASSERT_TRUE(env.StartSend(send, {"--name", "modeler", "--select", "--to=qt_tool", "11:3"}));
  const int rc = app_.exec();
  tqbsvc::qt::Detach(notifier);

  EXPECT_EQ(rc, 0) << "timed out: " << send.Stderr();
  ASSERT_EQ(got.messages.size(), 1u);
  ASSERT_EQ(got.messages[0].elements.size(), 1u);
  EXPECT_EQ(tqbtest::Brief(got.messages[0].elements[0]), "11:3:4");
  EXPECT_EQ(send.Wait(10000), 0) << send.Stderr();
}

// Any window of the thread (one of the host's own here) is served, and only
// until the notifier is detached.
TEST_F(QtAdapter, HandlesTheThreadsQueueOnlyWhileAttached) {
  tqbtest::CountingWindow window("QtAdapterTestWindow");
  ASSERT_NE(window.hwnd(), nullptr);
  QSocketNotifier* notifier = tqbsvc::qt::Attach();
  ASSERT_NE(notifier, nullptr);

  ASSERT_TRUE(PostMessageA(window.hwnd(), WM_USER, 0, 0));
  for (int i = 0; i < 10 && window.Handled() == 0; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(window.Handled(), 1);

  tqbsvc::qt::Detach(notifier);
  ASSERT_TRUE(PostMessageA(window.hwnd(), WM_USER, 0, 0));
  for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(window.Handled(), 1);
  EXPECT_NE(GetQueueStatus(QS_POSTMESSAGE), 0u) << "still waiting for the thread";
  EXPECT_EQ(tqb_queue_pump(), TQB_OK);
  EXPECT_EQ(window.Handled(), 2);
}

}  // namespace
