// The process-wide state behind windows and message queues. Internal to the
// wnd*.cpp files.
//
// Locks. Many windows on many threads hand messages to each other at once,
// so no single lock sits on that path:
//  - State::tablesMu (a reader/writer lock) guards the window, thread and
//    class tables and what a window or class record keeps that can change
//    (userData, destroying, ClassRecord::windows and registered). Lookups
//    take it shared; creating, destroying, registering and thread exit take
//    it exclusively.
//  - ThreadQueue::mu guards that queue: its sent and posted messages, the
//    quit request, the looking/unseen bookkeeping, alive and the eventfd.
//    It also guards the state and result of every SentRecord whose sender
//    is that queue, so a waiting sender sees its answer under its own lock.
// Lock order: tablesMu before a queue's mu, never the other way round, and
// never two queues' mu at once (a record finished for another queue's
// sender is collected under one lock and finished after releasing it).
// Nothing is held while a window procedure runs, and a condition variable is
// notified after its mutex is released. Only a queue's own thread waits on
// its cv, so one notify_one wakes every waiter there is.
// Only the owner thread removes its windows (DestroyWindow, thread exit), so
// that thread may check its own window's liveness without its queue locked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/win/wnd.h"

namespace tqb::wnd {

using Clock = std::chrono::steady_clock;

struct ClassRecord {
  WNDCLASSA wc{};  // lpszClassName/lpszMenuName point into the strings below
  std::string name;
  std::string key;  // name in lower case: the lookup key
  std::string menuName;
  ATOM atom = 0;
  int windows = 0;  // live windows of this class
  bool registered = true;
};

struct ThreadQueue;

// handle, cls and owner never change once the window is in the table.
struct Window {
  HWND handle = nullptr;
  std::shared_ptr<ClassRecord> cls;
  std::shared_ptr<ThreadQueue> owner;
  LONG_PTR userData = 0;
  bool destroying = false;
};

enum class SendState { Queued, Running, Done, Failed, Abandoned };

// A message sent across threads. Shared by the sender and the owner thread,
// so a sender that stops waiting can never leave the handler with freed data.
// Everything but state and result is written before the record is queued
// and only read afterwards; state and result are guarded by sender->mu.
struct SentRecord {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  bool copied = false;  // WM_COPYDATA: lParam is replaced by &cds
  COPYDATASTRUCT cds{};
  // The copied bytes and one zero; not zero-filled first, as every byte is
  // written by the copy (a 4.7 MB message would be written twice).
  std::unique_ptr<unsigned char[]> data;
  // Or, for TqbSendCopyDataKept, the sender's bytes, kept instead of copied.
  std::shared_ptr<const void> kept;
  SendState state = SendState::Queued;
  LRESULT result = 0;
  std::shared_ptr<ThreadQueue> sender;
};

struct ThreadQueue {
  DWORD threadId = 0;  // never changes
  std::mutex mu;
  std::condition_variable cv;  // waited on by the queue's own thread only
  // Made on the first GetQueueEventFd: a thread that pumps with GetMessageA
  // alone never pays for keeping a descriptor in step.
  int fd = -1;
  bool fdReadable = false;
  bool alive = true;
  std::deque<std::shared_ptr<SentRecord>> sent;
  std::deque<MSG> posted;
  bool quit = false;
  int quitCode = 0;
  // How many frames of this thread are looking at the queue right now
  // (GetMessageA, PeekMessageA, a send waiting for its answer). While none
  // is, unseen tells since when something has waited in the queue: a thread
  // is hung when that lasts, not merely because it sleeps in a host's poll()
  // on an empty queue.
  int looking = 0;
  bool unseen = false;
  Clock::time_point unseenSince;

  ThreadQueue();
  ~ThreadQueue();
  ThreadQueue(const ThreadQueue&) = delete;
  ThreadQueue& operator=(const ThreadQueue&) = delete;

  // REQUIRES: mu is held. Makes the descriptor's readability match whether
  // anything waits. The caller wakes the thread (Wake) after unlocking.
  void Changed();
  // REQUIRES: mu is held. A message was queued for the thread.
  void Arrived();
  // REQUIRES: mu is held. The thread stops looking at its queue; whatever
  // still waits is unseen from now on.
  void StopsLooking();
  // REQUIRES: mu is held.
  bool Hung(Clock::time_point now) const;
  // REQUIRES: mu is held. Makes the descriptor when there is none yet and
  // brings it in step; -1 when the process has no descriptor left.
  int EnsureFd();
  // REQUIRES: mu is not held.
  void Wake() { cv.notify_one(); }
};

struct State {
  std::shared_mutex tablesMu;
  std::unordered_map<ULONG_PTR, std::shared_ptr<Window>> windows;
  ULONG_PTR windowsIssued = 0;
  std::unordered_map<DWORD, std::weak_ptr<ThreadQueue>> threads;
  // Registered classes by key; each key may hold classes of several
  // instances.
  std::unordered_multimap<std::string, std::shared_ptr<ClassRecord>> classes;
  std::unordered_map<ATOM, std::shared_ptr<ClassRecord>> atoms;
  // Every class ever registered stays here, so the menu-name pointer that
  // GetClassInfoA hands out never dangles.
  std::vector<std::shared_ptr<ClassRecord>> allClasses;
  ATOM nextAtom = 0xC000;
};

using SharedTables = std::shared_lock<std::shared_mutex>;
using ExclusiveTables = std::unique_lock<std::shared_mutex>;

// The state lives until the process ends (never destroyed, so threads that
// end during static destruction still find it).
State& state();

// The calling thread's queue, created on first use. REQUIRES: no lock of
// this layer is held.
std::shared_ptr<ThreadQueue> CurrentQueue();

// REQUIRES: tablesMu is held (shared or exclusive). Null for a handle that
// is not a live window.
std::shared_ptr<Window> LookupWindow(HWND hWnd);

// REQUIRES: tablesMu is held (shared or exclusive). The class that name (a
// name or an atom) means for hInstance: the instance's own class, else a
// global one; null when there is none.
std::shared_ptr<ClassRecord> FindClass(LPCSTR name, HINSTANCE hInstance);

// Marks a scope in which the thread looks at its queue. REQUIRES: the
// queue's mu is held at construction and destruction.
class LookGuard {
 public:
  explicit LookGuard(ThreadQueue& q) : m_q(q) { ++m_q.looking; }
  ~LookGuard() {
    if (--m_q.looking == 0) m_q.StopsLooking();
  }
  LookGuard(const LookGuard&) = delete;
  LookGuard& operator=(const LookGuard&) = delete;

 private:
  ThreadQueue& m_q;
};

// Takes the first message sent to q and runs its window procedure with the
// lock released. REQUIRES: lk holds q.mu and nothing else of this layer is
// held, q is the calling thread's queue and q.sent is not empty. Returns
// with lk held, also when the procedure throws (the exception then passes
// on, the sender told that the send failed).
void HandleOneSent(ThreadQueue& q, std::unique_lock<std::mutex>& lk);

// Removes every queued message for hWnd from q and returns the sends that
// waited for it, to be failed with Finish once q.mu is released. REQUIRES:
// q.mu is held.
std::vector<std::shared_ptr<SentRecord>> DropMessagesFor(ThreadQueue& q, HWND hWnd);

// Tells a waiting sender that its record changed state; nothing when the
// sender gave up. REQUIRES: no queue's mu is held (it takes the sender's).
void Finish(SentRecord& rec, SendState st, LRESULT result = 0);

DWORD TickCount();

}  // namespace tqb::wnd
