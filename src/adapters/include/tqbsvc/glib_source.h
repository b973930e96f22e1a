/*
** tqbsvc/glib_source.h: the broadcast service in a GLib main loop.
**
** Messages for a tool's window (WM_COPYDATA deliveries, posted messages) wait
** in the queue of the thread that owns the window until that thread handles
** them. A GLib program attaches the thread's queue to the GMainContext that
** the same thread iterates, and the deliveries then run from the loop:
**
**   tqb_open("browser", NULL, &svc);         -- or a CTQbBroadcastSvc with a window
**   GSource* src = tqb_glib_attach(NULL);    -- NULL: the thread-default context
**   g_main_loop_run(loop);                   -- receive callbacks run in here
**   tqb_glib_detach(src);
**
** tqb_glib_attach(context) adds a source that watches the calling thread's
** queue descriptor (tqb_queue_fd) and, whenever it is readable, handles every
** waiting message (tqb_queue_pump), so that window procedures and receive
** callbacks run inside the loop's dispatch. context NULL is the calling
** thread's default context (g_main_context_get_thread_default, or the global
** default when there is none). Returns the source, or NULL when the thread's
** queue has no descriptor (the process ran out of descriptors). The source
** holds one reference, which tqb_glib_detach gives back.
**
** tqb_glib_detach(source) removes the source from its context and releases
** it; a NULL source is ignored.
**
** THREADS. Attach, iterate and detach on the thread that owns the windows:
** the queue is per thread, and a context iterated by another thread would
** handle nothing for them (the descriptor would stay readable). A quit
** request (PostQuitMessage) taken from the queue is dropped: a GLib program
** ends its loop with g_main_loop_quit.
**
** Header only; link libtqbsvc and glib-2.0 (pkg-config glib-2.0).
*/
#ifndef TQBSVC_GLIB_SOURCE_H
#define TQBSVC_GLIB_SOURCE_H

#include <glib.h>

#include "tqbsvc/capi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tqb_glib_source {
  GSource source;
  gpointer tag;
} tqb_glib_source;

static inline gboolean tqb_glib_prepare_(GSource* source, gint* timeout) {
  (void)source;
  *timeout = -1;
  return FALSE;
}

static inline gboolean tqb_glib_check_(GSource* source) {
  tqb_glib_source* s = (tqb_glib_source*)source;
  return (g_source_query_unix_fd(source, s->tag) & G_IO_IN) != 0;
}

static inline gboolean tqb_glib_dispatch_(GSource* source, GSourceFunc callback, gpointer data) {
  (void)source;
  (void)callback;
  (void)data;
  tqb_queue_pump();
  return G_SOURCE_CONTINUE;
}

static GSourceFuncs tqb_glib_funcs_ = {tqb_glib_prepare_, tqb_glib_check_, tqb_glib_dispatch_,
                                       NULL, NULL, NULL};

static inline GSource* tqb_glib_attach(GMainContext* context) {
  int fd = tqb_queue_fd();
  if (fd < 0) return NULL;
  GSource* source = g_source_new(&tqb_glib_funcs_, sizeof(tqb_glib_source));
  g_source_set_name(source, "tqbsvc queue");
  ((tqb_glib_source*)source)->tag = g_source_add_unix_fd(source, fd, G_IO_IN);
  if (context == NULL) context = g_main_context_get_thread_default();
  g_source_attach(source, context);
  return source;
}

static inline void tqb_glib_detach(GSource* source) {
  if (source == NULL) return;
  g_source_destroy(source);
  g_source_unref(source);
}

#ifdef __cplusplus
}
#endif

#endif /* TQBSVC_GLIB_SOURCE_H */
