// tqbsvc/glib_source.h: a GLib main loop that receives a broadcast from another
// process, and a source that handles the thread's queue only while attached.
#include <glib.h>

#include <string>

#include "capi/capi_fixture.h"
#include "platform/win/wnd.h"
#include "tqbsvc/glib_source.h"

namespace {

TEST(GlibAdapter, ARunningMainLoopReceivesABroadcastFromAnotherProcess) {
  tqbtest::ServerAndRepository env;
  std::string why;
  ASSERT_TRUE(env.Start(&why)) << why;
  tqb_service* svc = nullptr;
  ASSERT_EQ(tqb_open("glib_tool", nullptr, &svc), TQB_OK);
  tqbtest::Collector got;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  got.hook = [](void* l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); };
  got.hookArg = loop;
  tqb_set_receive_callback(svc, tqbtest::Collector::OnMessage, &got);
  ASSERT_EQ(tqb_bind(svc, env.Repo().c_str(), nullptr, nullptr, nullptr, 1), TQB_OK)
      << tqb_errmsg(svc);
  ASSERT_EQ(tqb_flush(svc, 10000), TQB_OK) << tqb_errmsg(svc);

  GSource* source = tqb_glib_attach(nullptr);
  ASSERT_NE(source, nullptr);
  // Gives up rather than hanging when nothing arrives.
  const guint timeout = g_timeout_add_seconds(
      15,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  tqbtest::ToolProcess send;
  ASSERT_TRUE(env.StartSend(send, {"--name", "modeler", "5:7", "6:7:2", "--to", "glib_tool"}));
  g_main_loop_run(loop);
  g_source_remove(timeout);
  tqb_glib_detach(source);

  ASSERT_EQ(got.messages.size(), 1u) << send.Stderr();
  ASSERT_EQ(got.messages[0].elements.size(), 2u) << tqbtest::Brief(got.messages[0].elements[0]);
  EXPECT_EQ(tqbtest::Brief(got.messages[0].elements[0]), "5:7:1");
  EXPECT_EQ(tqbtest::Brief(got.messages[0].elements[1]), "6:7:2");
  EXPECT_FALSE(got.messages[0].srcIsMe);
  EXPECT_EQ(send.Wait(10000), 0) << send.Stderr();
  tqb_close(svc);
  g_main_loop_unref(loop);
}

int g_handled = 0;
LRESULT CountingProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER) {
    ++g_handled;
    return 0;
  }
  return DefWindowProcA(hWnd, msg, wParam, lParam);
}

// Any window of the thread (one of the host's own here) is served, in the
// context the source was attached to, and only until it is detached.
TEST(GlibAdapter, HandlesTheThreadsQueueInItsContextOnlyWhileAttached) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = CountingProc;
  wc.lpszClassName = "GlibAdapterTestWindow";
  ASSERT_NE(RegisterClassA(&wc), 0);
  HWND hWnd =
      CreateWindowExA(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hWnd, nullptr);
  GMainContext* context = g_main_context_new();
  GSource* source = tqb_glib_attach(context);
  ASSERT_NE(source, nullptr);

  g_handled = 0;
  ASSERT_TRUE(PostMessageA(hWnd, WM_USER, 0, 0));
  // Another context of the thread has nothing of it.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(g_handled, 0);
  for (int i = 0; i < 10 && g_handled == 0; ++i) g_main_context_iteration(context, FALSE);
  EXPECT_EQ(g_handled, 1);

  tqb_glib_detach(source);
  ASSERT_TRUE(PostMessageA(hWnd, WM_USER, 0, 0));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(context, FALSE);
  EXPECT_EQ(g_handled, 1);
  EXPECT_NE(GetQueueStatus(QS_POSTMESSAGE), 0u) << "still waiting for the thread";
  EXPECT_EQ(tqb_queue_pump(), TQB_OK);
  EXPECT_EQ(g_handled, 2);

  g_main_context_unref(context);
  DestroyWindow(hWnd);
  UnregisterClassA(wc.lpszClassName, nullptr);
}

}  // namespace
