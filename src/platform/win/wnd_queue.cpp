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

// REQUIRES: the state mutex is held. A quit request is seen only once no
// matching posted message is left, so that what was posted before it is
// still handled.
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

// REQUIRES: the state mutex is held.
bool ValidFilter(HWND h, const ThreadQueue& q) {
  if (h == nullptr || h == kThreadMessagesOnly) return true;
  std::shared_ptr<Window> w = LookupWindow(h);
  return w && w->owner.get() == &q;
}

// REQUIRES: the state mutex is held; rec is still the caller's own send.
void GiveUp(SentRecord& rec, ThreadQueue& owner) {
  if (rec.state == SendState::Queued) {
    for (auto it = owner.sent.begin(); it != owner.sent.end(); ++it) {
      if (it->get() == &rec) {
        owner.sent.erase(it);
        owner.Changed();
        break;
      }
    }
  }
  rec.state = SendState::Abandoned;
}

// The one send behind SendMessageA and SendMessageTimeoutA; true when the
// procedure answered (its answer in *out).
bool Send(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags,
          std::optional<Clock::duration> timeout, LRESULT* out) {
  std::shared_ptr<ThreadQueue> me = CurrentQueue();
  State& st = state();
  std::unique_lock<std::mutex> lk(st.mu);
  std::shared_ptr<Window> w = LookupWindow(h);
  if (!w) return false;
  if (w->owner == me) {
    const WNDPROC proc = w->cls->wc.lpfnWndProc;
    lk.unlock();
    *out = proc(h, msg, wParam, lParam);
    return true;
  }
  const Clock::time_point start = Clock::now();
  if ((flags & SMTO_ABORTIFHUNG) && w->owner->Hung(start)) return false;

  auto rec = std::make_shared<SentRecord>();
  rec->hwnd = h;
  rec->msg = msg;
  rec->wParam = wParam;
  rec->lParam = lParam;
  rec->sender = me;

  if (msg == WM_COPYDATA && lParam != 0) {
    // The copy is what lets a sender that gave up free its buffer: the
    // receiver reads only the record's own bytes. One zero byte follows them
    // (not counted in cbData) for receivers that treat the data as text.
    const auto* src = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (src->cbData > 0 && src->lpData == nullptr) return false;
    lk.unlock();
    try {
      rec->data.resize(static_cast<std::size_t>(src->cbData) + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (src->cbData > 0) std::memcpy(rec->data.data(), src->lpData, src->cbData);
    rec->cds = *src;
    rec->cds.lpData = rec->data.data();
    rec->copied = true;
    lk.lock();
    if (!LookupWindow(h)) return false;  // destroyed while we copied
  }

  ThreadQueue& owner = *w->owner;
  owner.sent.push_back(rec);
  owner.Arrived();
  owner.Changed();

  LookGuard look(*me);
  const Clock::time_point deadline = timeout ? start + *timeout : Clock::time_point::max();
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
        GiveUp(*rec, owner);
        return false;
      }
    }
  } catch (...) {
    // A procedure run while we waited threw; our own send must not stay
    // queued for a caller that is gone.
    GiveUp(*rec, owner);
    throw;
  }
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

BOOL PostMessageA(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Its data would have to outlive the call, which a post cannot promise.
  if (msg == WM_COPYDATA) return FALSE;
  if (hWnd == nullptr) return PostThreadMessageA(GetCurrentThreadId(), msg, wParam, lParam);
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mu);
  std::shared_ptr<Window> w = LookupWindow(hWnd);
  if (!w) return FALSE;
  w->owner->posted.push_back(MSG{hWnd, msg, wParam, lParam, TickCount(), {}});
  w->owner->Arrived();
  w->owner->Changed();
  return TRUE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COPYDATA) return FALSE;
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mu);
  auto it = st.threads.find(threadId);
  if (it == st.threads.end()) return FALSE;
  std::shared_ptr<ThreadQueue> q = it->second.lock();
  if (!q || !q->alive) return FALSE;
  q->posted.push_back(MSG{nullptr, msg, wParam, lParam, TickCount(), {}});
  q->Arrived();
  q->Changed();
  return TRUE;
}

BOOL GetMessageA(LPMSG msg, HWND hWnd, UINT msgMin, UINT msgMax) {
  if (msg == nullptr) return -1;
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  State& st = state();
  std::unique_lock<std::mutex> lk(st.mu);
  if (!ValidFilter(hWnd, *q)) return -1;
  LookGuard look(*q);
  for (;;) {
    if (!q->sent.empty()) {
      HandleOneSent(*q, lk);
      continue;
    }
    if (TakePosted(*q, msg, hWnd, msgMin, msgMax, true)) return msg->message == WM_QUIT ? 0 : TRUE;
    // A window filter whose window died would otherwise wait for ever.
    if (!ValidFilter(hWnd, *q)) return -1;
    q->cv.wait(lk);
  }
}

BOOL PeekMessageA(LPMSG msg, HWND hWnd, UINT msgMin, UINT msgMax, UINT removeMsg) {
  if (msg == nullptr) return FALSE;
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  State& st = state();
  std::unique_lock<std::mutex> lk(st.mu);
  if (!ValidFilter(hWnd, *q)) return FALSE;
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
    State& st = state();
    std::lock_guard<std::mutex> lk(st.mu);
    std::shared_ptr<Window> w = LookupWindow(msg->hwnd);
    if (!w || w->owner != q) return 0;
    proc = w->cls->wc.lpfnWndProc;
  }
  return proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

void PostQuitMessage(int exitCode) {
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mu);
  q->quit = true;
  q->quitCode = exitCode;
  q->Arrived();
  q->Changed();
}

DWORD GetQueueStatus(UINT flags) {
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  State& st = state();
  std::lock_guard<std::mutex> lk(st.mu);
  DWORD kinds = 0;
  if (!q->posted.empty() || q->quit) kinds |= QS_POSTMESSAGE | QS_ALLPOSTMESSAGE;
  if (!q->sent.empty()) kinds |= QS_SENDMESSAGE;
  kinds &= flags & 0xFFFF;
  return kinds << 16 | kinds;
}

int GetQueueEventFd() {
  return CurrentQueue()->fd;
}
