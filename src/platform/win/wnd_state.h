// The process-wide state behind windows and message queues. Internal to the
// wnd*.cpp files.
//
// One mutex guards everything here: the window table, the class table and
// every thread's queue. Cross-thread traffic is a handful of messages a
// second in this system, so one lock costs nothing and leaves no lock order
// to get wrong. Each queue has its own condition variable on that mutex, so
// a post wakes only the thread it is for. The mutex is never held while a
// window procedure runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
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
struct SentRecord {
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  bool copied = false;  // WM_COPYDATA: lParam is replaced by &cds
  COPYDATASTRUCT cds{};
  std::vector<unsigned char> data;
  SendState state = SendState::Queued;
  LRESULT result = 0;
  std::shared_ptr<ThreadQueue> sender;
};

struct ThreadQueue {
  DWORD threadId = 0;
  int fd = -1;
  bool fdReadable = false;
  bool alive = true;
  std::condition_variable cv;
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

  // REQUIRES: the state mutex is held. Makes the descriptor's readability
  // match whether anything waits, and wakes the owner thread.
  void Changed();
  // REQUIRES: the state mutex is held. A message was queued for the thread.
  void Arrived();
  // REQUIRES: the state mutex is held. The thread stops looking at its
  // queue; whatever still waits is unseen from now on.
  void StopsLooking();
  bool Hung(Clock::time_point now) const;
};

struct State {
  std::mutex mu;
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

// The state lives until the process ends (never destroyed, so threads that
// end during static destruction still find it).
State& state();

// The calling thread's queue, created on first use. REQUIRES: the state
// mutex is not held.
std::shared_ptr<ThreadQueue> CurrentQueue();

// REQUIRES: the state mutex is held. Null for a handle that is not a live
// window.
std::shared_ptr<Window> LookupWindow(HWND hWnd);

// REQUIRES: the state mutex is held. The class that name (a name or an atom)
// means for hInstance: the instance's own class, else a global one; null
// when there is none.
std::shared_ptr<ClassRecord> FindClass(LPCSTR name, HINSTANCE hInstance);

// Marks a scope in which the thread looks at its queue. REQUIRES: the state
// mutex is held at construction and destruction.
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
// lock released. REQUIRES: lk holds the state mutex, q is the calling
// thread's queue and q.sent is not empty. Returns with lk held, also when
// the procedure throws (the exception then passes on, the sender told that
// the send failed).
void HandleOneSent(ThreadQueue& q, std::unique_lock<std::mutex>& lk);

// Removes every queued message for hWnd from q and fails the sends waiting
// for it. REQUIRES: the state mutex is held.
void DropMessagesFor(ThreadQueue& q, HWND hWnd);

// Tells a waiting sender that its record changed state. REQUIRES: the state
// mutex is held.
void Finish(SentRecord& rec, SendState st, LRESULT result = 0);

DWORD TickCount();

}  // namespace tqb::wnd
