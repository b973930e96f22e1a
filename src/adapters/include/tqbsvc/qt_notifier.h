// tqbsvc/qt_notifier.h: the broadcast service in a Qt event loop.
//
// Messages for a tool's window (WM_COPYDATA deliveries, posted messages) wait
// in the queue of the thread that owns the window until that thread handles
// them. A Qt program attaches the thread's queue to the event loop of the
// same thread, and the deliveries then run from the loop:
//
//   QCoreApplication app(argc, argv);
//   tqb_open("browser", nullptr, &svc);        // or a CTQbBroadcastSvc with a window
//   QSocketNotifier* n = tqbsvc::qt::Attach(&app);
//   app.exec();                                // receive callbacks run in here
//   tqbsvc::qt::Detach(n);
//
// Attach(parent) makes a QSocketNotifier (a read notifier) on the calling
// thread's queue descriptor (tqb_queue_fd) that, whenever the descriptor is
// readable, handles every waiting message (tqb_queue_pump), so that window
// procedures and receive callbacks run inside the event loop. The notifier
// belongs to the calling thread and to parent (which may be null; then the
// caller owns it). Returns null when the thread's queue has no descriptor
// (the process ran out of descriptors).
//
// Detach(notifier) disables and deletes the notifier; null is ignored. Call it
// on the notifier's thread and before its parent goes (a parent deletes its
// children, this notifier with them, so after that there is nothing to
// detach).
//
// Threads: attach, run the loop and detach on the thread that owns the
// windows; the queue is per thread. A quit request (PostQuitMessage) taken
// from the queue is dropped: a Qt program ends its loop with
// QCoreApplication::quit or QEventLoop::exit.
//
// Header only; link libtqbsvc and Qt6::Core. No moc step is needed.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include "tqbsvc/capi.h"

namespace tqbsvc::qt {

inline QSocketNotifier* Attach(QObject* parent = nullptr) {
  const int fd = tqb_queue_fd();
  if (fd < 0) return nullptr;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, parent);
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] { tqb_queue_pump(); });
  notifier->setEnabled(true);
  return notifier;
}

inline void Detach(QSocketNotifier* notifier) {
  if (notifier == nullptr) return;
  notifier->setEnabled(false);
  delete notifier;
}

}  // namespace tqbsvc::qt
