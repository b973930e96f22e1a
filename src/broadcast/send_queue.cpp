// The thread's queue of broadcasts.
//
// A broadcast to all tools delivers its message to the own window at once,
// inside the broadcast call, and the window's handler may broadcast again. If
// that second broadcast delivered at once too, a handler that answers each of
// its own messages with another would go down the stack by a window procedure
// and a broadcast per message, until the stack ran out after a few thousand.
// So a broadcast made while another is being handed out on the same thread
// only joins the queue, and the outermost one hands out everything in order:
// the depth of the stack no longer depends on what the handlers do, and the
// own window and the other tools see the messages in one order, each once
// (the own window first, as for any broadcast to all).
//
// The queue is the thread's rather than the context's: two services of one
// thread, joined by the in-process hub, answer one another through each
// other's handlers, and the recursion then runs through both of them. Entries
// hold their own copies of the messages; the client may still take a text
// rather than copy it, as it is handed over at its last use.
#include "broadcast/send_queue.h"

#include <deque>
#include <utility>

#include "broadcast/svc_context.h"
#include "broadcast/svc_trace.h"

struct TQbSendQueueAccess {
  static void Send(CTQbSvcCtxt* ctxt, CString& message, int kind, int toAll) {
    ctxt->SendMessageText(message, kind, toAll);
  }
};

namespace {

struct PendingSend {
  CTQbSvcCtxt* ctxt;
  CString message;
  int kind;
  int toAll;
};

// False once the thread's queue is gone at thread exit: a context destroyed
// later than that (by a static of the main thread) has nothing queued.
thread_local bool t_queueAlive = false;

struct ThreadQueue {
  ThreadQueue() { t_queueAlive = true; }
  ~ThreadQueue() { t_queueAlive = false; }
  std::deque<PendingSend> pending;
  bool handingOut = false;
};

thread_local ThreadQueue t_queue;

// Marks the thread as handing out; what is left when a send throws was
// queued by handlers of a broadcast that has failed, and goes with it.
class HandingOut {
 public:
  HandingOut() { t_queue.handingOut = true; }
  ~HandingOut() {
    t_queue.handingOut = false;
    if (!t_queue.pending.empty()) {
      TQBSVC_FAILED_LINE();
      t_queue.pending.clear();
    }
  }
  HandingOut(const HandingOut&) = delete;
  HandingOut& operator=(const HandingOut&) = delete;
};

}  // namespace

void TQbSendQueued(CTQbSvcCtxt* ctxt, std::vector<CString>& messages, int kind, int toAll) {
  for (CString& message : messages) t_queue.pending.push_back({ctxt, std::move(message), kind, toAll});
  if (t_queue.handingOut) return;
  HandingOut scope;
  while (!t_queue.pending.empty()) {
    PendingSend next = std::move(t_queue.pending.front());
    t_queue.pending.pop_front();
    TQbSendQueueAccess::Send(next.ctxt, next.message, next.kind, next.toAll);
  }
}

void TQbSendQueueForget(const CTQbSvcCtxt* ctxt) {
  if (!t_queueAlive) return;
  auto& pending = t_queue.pending;
  for (auto it = pending.begin(); it != pending.end();) {
    if (it->ctxt == ctxt)
      it = pending.erase(it);
    else
      ++it;
  }
}
