// tqbsvc/glib_source.h: a GLib main loop that receives a broadcast from another
// process, and a source that handles the thread's queue only while attached.
#include <glib.h>

#include <string>

#include "adapters/adapter_fixture.h"
#include "tqbsvc/glib_source.h"

namespace {

TEST(GlibAdapter, ARunningMainLoopReceivesABroadcastFromAnotherProcess) {
  tqbtest::ServerAndRepository env;
  std::string why;
  ASSERT_TRUE(env.Start(&why)) << why;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  tqbtest::Collector got;
  got.hook = [](void* l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); };
  got.hookArg = loop;
  tqbtest::BoundTool tool;
  ASSERT_TRUE(tool.Open("glib_tool", env, &got, &why)) << why;

  GSource* source = tqb_glib_attach(nullptr);
  ASSERT_NE(source, nullptr);
  // Gives up rather than hanging when nothing arrives.
  const guint timeout = g_timeout_add_seconds(
      tqbtest::kGiveUpSeconds,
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
  tool.Close();
  g_main_loop_unref(loop);
}

// Any window of the thread (one of the host's own here) is served, in the
// context the source was attached to, and only until it is detached.
TEST(GlibAdapter, HandlesTheThreadsQueueInItsContextOnlyWhileAttached) {
  tqbtest::CountingWindow window("GlibAdapterTestWindow");
  ASSERT_NE(window.hwnd(), nullptr);
  GMainContext* context = g_main_context_new();
  GSource* source = tqb_glib_attach(context);
  ASSERT_NE(source, nullptr);

  ASSERT_TRUE(PostMessageA(window.hwnd(), WM_USER, 0, 0));
  // Another context of the thread has nothing of it.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(window.Handled(), 0);
  for (int i = 0; i < 10 && window.Handled() == 0; ++i) g_main_context_iteration(context, FALSE);
  EXPECT_EQ(window.Handled(), 1);

  tqb_glib_detach(source);
  ASSERT_TRUE(PostMessageA(window.hwnd(), WM_USER, 0, 0));
  for (int i = 0; i < 10; ++i) g_main_context_iteration(context, FALSE);
  EXPECT_EQ(window.Handled(), 1);
  EXPECT_NE(GetQueueStatus(QS_POSTMESSAGE), 0u) << "still waiting for the thread";
  EXPECT_EQ(tqb_queue_pump(), TQB_OK);
  EXPECT_EQ(window.Handled(), 2);

  g_main_context_unref(context);
}

}  // namespace
