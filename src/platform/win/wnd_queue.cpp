// Sending, posting and pumping messages.

#include <cstring>
#include <new>
#include <optional>

#include "platform/win/wnd_state.h"

using namespace tqb::wnd;

namespace {

const HWND kThreadMessagesOnly = reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1));

bool Matches(const MSG& m, HWND h, UINT msgMin, UINT msgMax) {
  if (h == kThreadMessagesOnly) {
    if (m.hwnd != nullptr) return false;
  } else if (h != nullptr && m.hwnd != h) {
    return false;
  }
  if (msgMin == 0 && msgMax == 0) return true;
  return m.message >= msgMin && m.message <= msgMax;
}

// REQUIRES: q.mu is held. A quit request is seen only once no matching
// posted message is left, so that what was posted before it is still
// handled.
bool TakePosted(ThreadQueue& q, MSG* out, HWND h, UINT msgMin, UINT msgMax, bool remove) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (Matches(*it, h, msgMin, msgMax)) {
      *out = *it;
      if (remove) {
        q.posted.erase(it);
        q.Changed();
      }
      return true;
    }
  }
  if (q.quit) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quitCode), 0, TickCount(), {}};
    if (remove) {
      q.quit = false;
      q.Changed();
    }
    return true;
  }
  return false;
}

// REQUIRES: no lock of this layer is held; q is the calling thread's queue.
// Only this thread removes its own windows, so the answer holds until it
// runs a window procedure.
bool ValidFilter(HWND h, const ThreadQueue& q) {
  if (h == nullptr || h == kThreadMessagesOnly) return true;
  SharedTables tables(state().tablesMu);
  std::shared_ptr<Window> w = LookupWindow(h);
  return w && w->owner.get() == &q;
}

// REQUIRES: lk holds me.mu (me is rec's sender), and rec is neither done nor
// failed. Marks the send abandoned, so the owner drops it even when it has
// already taken it from its queue, and takes it out of the owner's queue
// when it still waits there. Returns with lk held.
void GiveUp(SentRecord& rec, ThreadQueue& owner, std::unique_lock<std::mutex>& lk) {
  rec.state = SendState::Abandoned;
  lk.unlock();
  {
    std::lock_guard<std::mutex> olk(owner.mu);
    for (auto it = owner.sent.begin(); it != owner.sent.end(); ++it) {
      if (it->get() == &rec) {
        owner.sent.erase(it);
        owner.Changed();
        break;
      }
    }
  }
  lk.lock();
}

// How much later than its deadline a waiting sender may wake and still
// count the wait as the window's: beyond it, the sender itself was held.
constexpr Clock::duration kLateWake = std::chrono::milliseconds(200);

// The one send behind SendMessageA and SendMessageTimeoutA; true when the
// procedure answered (its answer in *out).
bool Send(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
          std::optional<Clock::duration> timeout, LRESULT* out, std::shared_ptr<const void> kept = nullptr) {
  std::shared_ptr<ThreadQueue> me = CurrentQueue();
  State& st = state();
  std::shared_ptr<ThreadQueue> owner;
  {
    SharedTables tables(st.tablesMu);
    std::shared_ptr<Window> w = LookupWindow(h);
    if (!w) return false;
    if (w->owner == me) {
      const WNDPROC proc = w->cls->wc.lpfnWndProc;
      tables.unlock();
      *out = proc(h, msg, wParam, lParam);
      return true;
    }
    owner = w->owner;
  }
  const Clock::time_point start = Clock::now();

  auto rec = std::make_shared<SentRecord>();
  rec->hwnd = h;
  rec->msg = msg;
  rec->wParam = wParam;
  rec->lParam = lParam;
  rec->sender = me;

  if (msg == WM_COPYDATA && lParam != 0 && kept) {
    rec->cds = *reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    rec->kept = std::move(kept);
    rec->copied = true;
  } else if (msg == WM_COPYDATA && lParam != 0) {
    // The copy is what lets a sender that gave up free its buffer: the
    // receiver reads only the record's own bytes. One zero byte follows them
    // (not counted in cbData) for receivers that treat the data as text.
    const auto* src = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (src->cbData > 0 && src->lpData == nullptr) return false;
    rec->data.reset(new (std::nothrow) unsigned char[static_cast<std::size_t>(src->cbData) + 1]);
    if (!rec->data) return false;
    if (src->cbData > 0) std::memcpy(rec->data.get(), src->lpData, src->cbData);
    rec->data[src->cbData] = 0;
    rec->cds = *src;
    rec->cds.lpData = rec->data.get();
    rec->copied = true;
  }

  {
    // Queued under the tables lock, so the window cannot be destroyed (and
    // its queue emptied of it) between the lookup and the push.
    SharedTables tables(st.tablesMu);
    if (!LookupWindow(h)) return false;  // destroyed meanwhile
    std::lock_guard<std::mutex> olk(owner->mu);
    if ((flags & SMTO_ABORTIFHUNG) && owner->Hung(start)) return false;
    owner->sent.push_back(rec);
    owner->Arrived();
    owner->Changed();
  }
  owner->Wake();

  std::unique_lock<std::mutex> lk(me->mu);
  LookGuard look(*me);
  Clock::time_point deadline = timeout ? start + *timeout : Clock::time_point::max();
  try {
    for (;;) {
      if (rec->state == SendState::Done) {
        *out = rec->result;
        return true;
      }
      if (rec->state == SendState::Failed) return false;
      if (!me->sent.empty()) {
        HandleOneSent(*me, lk);
        continue;
      }
      if (!timeout) {
        me->cv.wait(lk);
      } else if (me->cv.wait_until(lk, deadline) == std::cv_status::timeout &&
                 rec->state != SendState::Done && rec->state != SendState::Failed) {
        // Woken long after the deadline: this thread could not run either
        // (the process was stopped, the machine suspended), and neither,
        // most likely, could the window's. That time is not the window's
        // delay, so the window gets the whole timeout again from now.
        const Clock::time_point woke = Clock::now();
        if (woke - deadline > kLateWake) {
          deadline = woke + *timeout;
          continue;
        }
        GiveUp(*rec, *owner, lk);
        return false;
      }
    }
  } catch (...) {
    // A procedure run while we waited threw; our own send must not stay
    // queued for a caller that is gone.
    if (rec->state != SendState::Done && rec->state != SendState::Failed) GiveUp(*rec, *owner, lk);
    throw;
  }
}

// Queues a posted message for q unless it has ended. REQUIRES: tablesMu is
// held (shared), so the window or thread found cannot go meanwhile.
bool Post(ThreadQueue& q, const MSG& m) {
  {
    std::lock_guard<std::mutex> lk(q.mu);
    if (!q.alive) return false;
    q.posted.push_back(m);
    q.Arrived();
    q.Changed();
  }
  q.Wake();
  return true;
}

}  // namespace

LRESULT SendMessageA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  LRESULT r = 0;
  return Send(hWnd, msg, wParam, lParam, SMTO_NORMAL, std::nullopt, &r) ? r : 0;
}

LRESULT SendMessageTimeoutA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
                            UINT timeoutMs, PDWORD_PTR result) {
  LRESULT r = 0;
  if (!Send(hWnd, msg, wParam, lParam, flags, std::chrono::milliseconds(timeoutMs), &r)) return 0;
  if (result != nullptr) *result = static_cast<DWORD_PTR>(r);
  return 1;
}

LRESULT TqbSendCopyDataKept(HWND hWnd, WPARAM wParam, const COPYDATASTRUCT& cds,
                            std::shared_ptr<const void> keep, UINT flags, UINT timeoutMs, PDWORD_PTR result) {
  if (!keep || (cds.cbData > 0 && cds.lpData == nullptr)) return 0;
  LRESULT r = 0;
  if (!Send(hWnd, WM_COPYDATA, wParam, reinterpret_cast<LPARAM>(&cds), flags, std::chrono::milliseconds(timeoutMs),
            &r, std::move(keep)))
    return 0;
  if (result != nullptr) *result = static_cast<DWORD_PTR>(r);
  return 1;
}

BOOL PostMessageA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Its data would have to outlive the call, which a post cannot promise.
  if (msg == WM_COPYDATA) return FALSE;
  if (hWnd == nullptr) return PostThreadMessageA(GetCurrentThreadId(), msg, wParam, lParam);
  SharedTables tables(state().tablesMu);
  std::shared_ptr<Window> w = LookupWindow(hWnd);
  if (!w) return FALSE;
  return Post(*w->owner, MSG{hWnd, msg, wParam, lParam, TickCount(), {}}) ? TRUE : FALSE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COPYDATA) return FALSE;
  State& st = state();
  SharedTables tables(st.tablesMu);
  auto it = st.threads.find(threadId);
  if (it == st.threads.end()) return FALSE;
  std::shared_ptr<ThreadQueue> q = it->second.lock();
  if (!q) return FALSE;
  return Post(*q, MSG{nullptr, msg, wParam, lParam, TickCount(), {}}) ? TRUE : FALSE;
}

BOOL GetMessageA(LPMSG msg, HWND hWnd, UINT msgMin, UINT msgMax) {
  if (msg == nullptr) return -1;
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  if (!ValidFilter(hWnd, *q)) return -1;
  std::unique_lock<std::mutex> lk(q->mu);
  LookGuard look(*q);
  bool ranProc = false;
  for (;;) {
    if (!q->sent.empty()) {
      HandleOneSent(*q, lk);
      ranProc = true;
      continue;
    }
    if (TakePosted(*q, msg, hWnd, msgMin, msgMax, true)) return msg->message == WM_QUIT ? 0 : TRUE;
    if (ranProc && hWnd != nullptr && hWnd != kThreadMessagesOnly) {
      // A procedure may have destroyed the filter's window, which would
      // otherwise leave us waiting for ever.
      ranProc = false;
      lk.unlock();
      const bool valid = ValidFilter(hWnd, *q);
      lk.lock();
      if (!valid) return -1;
      continue;
    }
    q->cv.wait(lk);
  }
}

BOOL PeekMessageA(LPMSG msg, HWND hWnd, UINT msgMin, UINT msgMax, UINT removeMsg) {
  if (msg == nullptr) return FALSE;
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  if (!ValidFilter(hWnd, *q)) return FALSE;
  std::unique_lock<std::mutex> lk(q->mu);
  LookGuard look(*q);
  while (!q->sent.empty()) HandleOneSent(*q, lk);
  return TakePosted(*q, msg, hWnd, msgMin, msgMax, (removeMsg & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG*) {
  return FALSE;
}

LRESULT DispatchMessageA(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == nullptr) return 0;
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  WNDPROC proc = nullptr;
  {
    SharedTables tables(state().tablesMu);
    std::shared_ptr<Window> w = LookupWindow(msg->hwnd);
    if (!w || w->owner != q) return 0;
    proc = w->cls->wc.lpfnWndProc;
  }
  return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  {
    std::lock_guard<std::mutex> lk(q->mu);
    q->quit = true;
    q->quitCode = exitCode;
    q->Arrived();
    q->Changed();
  }
  q->Wake();
}

DWORD GetQueueStatus(UINT flags) {
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  std::lock_guard<std::mutex> lk(q->mu);
  DWORD kinds = 0;
  if (!q->posted.empty() || q->quit) kinds |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (!q->sent.empty()) kinds |= QS_SENDMESSAGE;
  kinds &= flags & 0xFFFF;
  return kinds << 16 | kinds;
}

int GetQueueEventFd() {
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  std::lock_guard<std::mutex> lk(q->mu);
  return q->EnsureFd();
}
