/*
** A tool that watches its repository's broadcasts from a GLib main loop,
** written in C against tqbsvc/capi.h and tqbsvc/glib_source.h.
**
** Usage: glib_watch REPOSITORY [COUNT]
** Binds to the repository (tqb repo init makes one; its NOTIFIER item names
** the notification server), prints "ready" once the server has its
** subscriptions, then one block per message received, and leaves after COUNT
** messages (default: on Ctrl-C). Try it with `tqb send --repo REPOSITORY
** --name modeler 101:12` from another terminal.
*/
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include "tqbsvc/capi.h"
#include "tqbsvc/glib_source.h"

typedef struct {
  GMainLoop* loop;
  int left;
} watch_state;

static void on_message(void* user, tqb_service* svc) {
  watch_state* state = (watch_state*)user;
  char id[TQB_NUMBER_SIZE], version[TQB_NUMBER_SIZE], workarea[TQB_NUMBER_SIZE];
  tqb_received_container(svc, id, version);
  tqb_received_workarea(svc, workarea);
  printf("message from %s, container %s version %s, work area %s\n",
         tqb_src_is_me(svc) ? "this tool" : "another tool", id[0] ? id : "null",
         version[0] ? version : "null", workarea[0] ? workarea : "null");
  void* pos = tqb_first_element(svc);
  tqb_element e;
  while (tqb_next_element(svc, &pos, &e) == TQB_OK)
    printf("  element %s of type %s, operation %d\n", e.element_id, e.type_id, e.op_type);
  fflush(stdout);
  if (state->left > 0 && --state->left == 0) g_main_loop_quit(state->loop);
}

static gboolean on_signal(gpointer loop) {
  g_main_loop_quit((GMainLoop*)loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: glib_watch REPOSITORY [COUNT]\n");
    return 2;
  }
  tqb_service* svc = NULL;
  if (tqb_open("glib_watch", NULL, &svc) != TQB_OK) {
    fprintf(stderr, "glib_watch: %s\n", tqb_errmsg(NULL));
    return 1;
  }
  watch_state state = {g_main_loop_new(NULL, FALSE), argc == 3 ? atoi(argv[2]) : 0};
  tqb_set_receive_callback(svc, on_message, &state);
  int rc = 1;
  if (tqb_bind(svc, argv[1], NULL, NULL, NULL, 1) != TQB_OK) {
    fprintf(stderr, "glib_watch: %s\n", tqb_errmsg(svc));
  } else if (tqb_flush(svc, 5000) != TQB_OK) {
    fprintf(stderr, "glib_watch: %s\n", tqb_errmsg(svc));
  } else {
    GSource* source = tqb_glib_attach(NULL);
    g_unix_signal_add(SIGINT, on_signal, state.loop);
    g_unix_signal_add(SIGTERM, on_signal, state.loop);
    printf("ready\n");
    fflush(stdout);
    g_main_loop_run(state.loop);
    tqb_glib_detach(source);
    rc = 0;
  }
  tqb_close(svc);
  g_main_loop_unref(state.loop);
  return rc;
}
