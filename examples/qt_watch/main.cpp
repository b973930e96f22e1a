// A tool that watches its repository's broadcasts from a Qt event loop,
// against tqbsvc/capi.h and tqbsvc/qt_notifier.h.
//
// Usage: qt_watch REPOSITORY [COUNT]
// Binds to the repository (tqb repo init makes one; its NOTIFIER item names
// the notification server), prints "ready" once the server has its
// subscriptions, then one block per message received, and leaves after COUNT
// messages (default: when interrupted). Try it with `tqb send --repo
// REPOSITORY --name modeler 101:12` from another terminal.
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

#include "tqbsvc/capi.h"
#include "tqbsvc/qt_notifier.h"

namespace {

int g_left = 0;

void OnMessage(void*, tqb_service* svc) {
  char id[TQB_NUMBER_SIZE], version[TQB_NUMBER_SIZE], workarea[TQB_NUMBER_SIZE];
  tqb_received_container(svc, id, version);
  tqb_received_workarea(svc, workarea);
  std::printf("message from %s, container %s version %s, work area %s\n",
              tqb_src_is_me(svc) ? "this tool" : "another tool", id[0] ? id : "null",
              version[0] ? version : "null", workarea[0] ? workarea : "null");
  void* pos = tqb_first_element(svc);
  tqb_element e;
  while (tqb_next_element(svc, &pos, &e) == TQB_OK)
    std::printf("  element %s of type %s, operation %d\n", e.element_id, e.type_id, e.op_type);
  std::fflush(stdout);
  if (g_left > 0 && --g_left == 0) QCoreApplication::quit();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: qt_watch REPOSITORY [COUNT]\n");
    return 2;
  }
  g_left = argc == 3 ? std::atoi(argv[2]) : 0;
  tqb_service* svc = nullptr;
  if (tqb_open("qt_watch", nullptr, &svc) != TQB_OK) {
    std::fprintf(stderr, "qt_watch: %s\n", tqb_errmsg(nullptr));
    return 1;
  }
  tqb_set_receive_callback(svc, OnMessage, nullptr);
  int rc = 1;
  if (tqb_bind(svc, argv[1], nullptr, nullptr, nullptr, 1) != TQB_OK ||
      tqb_flush(svc, 5000) != TQB_OK) {
    std::fprintf(stderr, "qt_watch: %s\n", tqb_errmsg(svc));
  } else {
    QSocketNotifier* notifier = tqbsvc::qt::Attach();
    std::printf("ready\n");
    std::fflush(stdout);
    rc = app.exec();
    tqbsvc::qt::Detach(notifier);
  }
  tqb_close(svc);
  return rc;
}
