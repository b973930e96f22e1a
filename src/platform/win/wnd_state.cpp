#include "platform/win/wnd_state.h"

#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tqb::wnd {

namespace {

DWORD KernelThreadId() {
  return static_cast<DWORD>(::syscall(SYS_gettid));
}

// Ends a thread's queue with the thread, as its windows end with it: the
// windows leave the table (their procedures are not called: the thread is
// already gone as far as its code is concerned) and every send still waiting
// for them fails at once.
void Retire(const std::shared_ptr<ThreadQueue>& q) {
  State& st = state();
  std::deque<std::shared_ptr<SentRecord>> failed;
  {
    ExclusiveTables tables(st.tablesMu);
    auto t = st.threads.find(q->threadId);
    if (t != st.threads.end() && t->second.lock() == q) st.threads.erase(t);
    for (auto it = st.windows.begin(); it != st.windows.end();) {
      if (it->second->owner == q) {
        --it->second->cls->windows;
        it = st.windows.erase(it);
      } else {
        ++it;
      }
    }
    // Still under the tables lock: no send or post can find a window of q
    // any more, nor q itself by its thread id.
    std::lock_guard<std::mutex> lk(q->mu);
    q->alive = false;
    failed.swap(q->sent);
    q->posted.clear();
    q->quit = false;
    if (q->fd >= 0) ::close(q->fd);
    q->fd = -1;
    q->fdReadable = false;
  }
  for (auto& rec : failed) Finish(*rec, SendState::Failed);
}

struct QueueHolder {
  std::shared_ptr<ThreadQueue> q;
  ~QueueHolder() {
    if (q) Retire(q);
  }
};

thread_local QueueHolder t_queue;

}  // namespace

State& state() {
  static State* s = new State;  // never destroyed: see the header
  return *s;
}

ThreadQueue::ThreadQueue() {
  threadId = KernelThreadId();
}

ThreadQueue::~ThreadQueue() {
  if (fd >= 0) ::close(fd);
}

void ThreadQueue::Changed() {
  if (fd < 0) return;
  const bool want = !sent.empty() || !posted.empty() || quit;
  if (want != fdReadable) {
    // The counter is only ever 0 or 1, so one write or one read flips it;
    // the descriptor is non-blocking and neither call can fail for a live
    // eventfd, but a failure must not leave fdReadable lying.
    std::uint64_t v = 1;
    ssize_t n = want ? ::write(fd, &v, sizeof v) : ::read(fd, &v, sizeof v);
    if (n == static_cast<ssize_t>(sizeof v)) fdReadable = want;
  }
}

int ThreadQueue::EnsureFd() {
  if (fd < 0 && alive) {
    fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    fdReadable = false;
    Changed();
  }
  return fd;
}

void ThreadQueue::Arrived() {
  if (!unseen) {
    unseen = true;
    unseenSince = Clock::now();
  }
}

void ThreadQueue::StopsLooking() {
  unseen = !sent.empty() || !posted.empty() || quit;
  unseenSince = Clock::now();
}

bool ThreadQueue::Hung(Clock::time_point now) const {
  return looking == 0 && unseen &&
         now - unseenSince > std::chrono::milliseconds(TQB_HUNG_TIMEOUT_MS);
}

std::shared_ptr<ThreadQueue> CurrentQueue() {
  if (!t_queue.q) {
    auto q = std::make_shared<ThreadQueue>();
    State& st = state();
    ExclusiveTables tables(st.tablesMu);
    st.threads[q->threadId] = q;
    t_queue.q = std::move(q);
  }
  return t_queue.q;
}

std::shared_ptr<Window> LookupWindow(HWND hWnd) {
  State& st = state();
  auto it = st.windows.find(reinterpret_cast<ULONG_PTR>(hWnd));
  return it == st.windows.end() ? nullptr : it->second;
}

void Finish(SentRecord& rec, SendState s, LRESULT result) {
  ThreadQueue* sender = rec.sender.get();
  if (sender == nullptr) return;
  {
    std::lock_guard<std::mutex> lk(sender->mu);
    if (rec.state == SendState::Abandoned) return;
    rec.state = s;
    rec.result = result;
  }
  sender->Wake();
}

std::vector<std::shared_ptr<SentRecord>> DropMessagesFor(ThreadQueue& q, HWND hWnd) {
  std::vector<std::shared_ptr<SentRecord>> failed;
  for (auto it = q.sent.begin(); it != q.sent.end();) {
    if ((*it)->hwnd == hWnd) {
      failed.push_back(std::move(*it));
      it = q.sent.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = q.posted.begin(); it != q.posted.end();) {
    it = it->hwnd == hWnd ? q.posted.erase(it) : it + 1;
  }
  q.Changed();
  return failed;
}

void HandleOneSent(ThreadQueue& q, std::unique_lock<std::mutex>& lk) {
  std::shared_ptr<SentRecord> rec = q.sent.front();
  q.sent.pop_front();
  q.Changed();
  // The thread is busy, not looking at its queue, until it comes back here:
  // a long handler makes it count as hung once a message waits, as it
  // should.
  if (--q.looking == 0) q.StopsLooking();
  lk.unlock();
  struct Relock {
    ThreadQueue& q;
    std::unique_lock<std::mutex>& lk;
    ~Relock() {
      lk.lock();
      ++q.looking;
    }
  } relock{q, lk};

  WNDPROC proc = nullptr;
  {
    SharedTables tables(state().tablesMu);
    std::shared_ptr<Window> w = LookupWindow(rec->hwnd);
    if (w && w->owner.get() == &q) proc = w->cls->wc.lpfnWndProc;
  }
  if (proc == nullptr) {
    Finish(*rec, SendState::Failed);
    return;
  }
  {
    // A sender that gave up after we took its record has marked it
    // abandoned: its message is dropped, never handled.
    std::lock_guard<std::mutex> slk(rec->sender->mu);
    if (rec->state == SendState::Abandoned) return;
    rec->state = SendState::Running;
  }
  const LPARAM lParam = rec->copied ? reinterpret_cast<LPARAM>(&rec->cds) : rec->lParam;
  LRESULT r = 0;
  try {
    r = proc(rec->hwnd, rec->msg, rec->wParam, lParam);
  } catch (...) {
    Finish(*rec, SendState::Failed);
    throw;
  }
  Finish(*rec, SendState::Done, r);
}

DWORD TickCount() {
  using namespace std::chrono;
  return static_cast<DWORD>(duration_cast<milliseconds>(Clock::now().time_since_epoch()).count());
}

}  // namespace tqb::wnd

DWORD GetCurrentThreadId() {
  return static_cast<DWORD>(::syscall(SYS_gettid));
}
