/*
 * Checks sending and posting between threads, the queue descriptor, quit handling and what happens
 * when a sender or a receiver gives up. WindowThread and PollLoopThread each own a window of the
 * class from TestClass, whose TestProc notes what it sees in globals that QueueTest resets before
 * each test. An idle WindowThread leaves its queue alone until Release hands it a step, which lets
 * a test line up messages first. Joining the thread then makes the results of that step final.
 */
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/wnd.h"

namespace {

using namespace std::chrono_literals;

constexpr UINT kWait = 0xFFFFFFFF;  // a timeout that never ends within a test
constexpr UINT kSmtoService = SMTO_BLOCK | SMTO_ABORTIFHUNG;

// A zero timeout makes this a look and not a wait. Nothing is read from the descriptor, so asking
// does not change its state.
bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Waits for a condition that another thread makes true; false after 10 s,
// which only a broken build reaches.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 10000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

// What the window procedures saw. Written on the window threads, read by the
// test after it joined them or through the atomics.
std::mutex g_mu;
// Guarded by g_mu, like g_copyText and g_copyPtr below.
std::vector<UINT> g_seen;
std::atomic<int> g_appCalls{0};
std::atomic<DWORD> g_procThread{0};
std::string g_copyText;
const void* g_copyPtr = nullptr;
// Tests set this last, after the promises and the gate are in place, because the procedure uses
// them as soon as it sees true here.
std::atomic<bool> g_blockCopy{false};
std::promise<void>* g_copyEntered = nullptr;
std::shared_future<void> g_copyGate;
std::promise<void>* g_copyDone = nullptr;
std::atomic<HWND> g_a{nullptr};
std::atomic<HWND> g_b{nullptr};

LRESULT TestProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  {
    // The lock ends with this block because the sends below can bring another message into this
    // procedure on the same thread while the first is still running, and one thread cannot lock
    // g_mu twice.
    std::lock_guard<std::mutex> lk(g_mu);
    g_seen.push_back(m);
  }
  switch (m) {
    case WM_APP:
      ++g_appCalls;
      g_procThread = GetCurrentThreadId();
      // Twice wParam, so a test can tell a real answer from a default one: 21 comes back as 42.
      return static_cast<LRESULT>(w) * 2;
    case WM_COPYDATA: {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(l);
      if (g_blockCopy) {
        // Tells the test that the message has been taken. g_mu is locked again only after the
        // wait, so a blocked procedure does not hold up the test or other windows.
        g_copyEntered->set_value();
        g_copyGate.wait();  // the sender gives up and frees its buffer meanwhile
      }
      std::lock_guard<std::mutex> lk(g_mu);
      g_copyPtr = cds->lpData;
      // The length comes from cbData because the bytes may hold zeros, as "ab\0cd" does.
      g_copyText.assign(static_cast<const char*>(cds->lpData), cds->cbData);
      // Signalled once the text is stored. A test that then locks g_mu waits until this scope lets
      // go of it.
      if (g_copyDone) g_copyDone->set_value();
      return 1;
    }
    // Ping-pong between the windows g_a and g_b, each on its own thread.
    case WM_APP + 10: {
      // A failed inner send yields -100, which cannot add up to the expected 7, so a broken link
      // in the chain shows in the outer result.
      DWORD_PTR r = 0;
      return SendMessageTimeoutA(g_b, WM_APP + 11, 0, 0, kSmtoService, 5000, &r)
                 ? static_cast<LRESULT>(r) + 1
                 : -100;
    }
    case WM_APP + 11: {
      DWORD_PTR r = 0;
      return SendMessageTimeoutA(g_a, WM_APP + 12, 0, 0, kSmtoService, 5000, &r)
                 ? static_cast<LRESULT>(r) + 1
                 : -100;
    }
    case WM_APP + 12:
      return 5;
    case WM_APP + 20:
      throw std::runtime_error("handler failed");
    default:
      return DefWindowProcA(h, m, w, l);
  }
}

const char* TestClass() {
  // The function-local static registers the class once, even when several window threads get here
  // together. No test unregisters it.
  static const char* name = [] {
    WNDCLASSA wc{};
    wc.lpfnWndProc = TestProc;
    wc.lpszClassName = "Queue.Test";
    EXPECT_NE(RegisterClassA(&wc), 0);
    return "Queue.Test";
  }();
  return name;
}

// A thread that owns one window. A pumping one runs a message loop until the
// object goes; an idle one does not look at its queue at all until Release
// hands it a step to run on the thread (true: then pump; false: end).
class WindowThread {
 public:
  enum Mode { kPump, kIdle };

  explicit WindowThread(Mode mode) {
    std::promise<void> ready;
    std::future<void> isReady = ready.get_future();
    // The future moves into the thread, while the promise stays in the object for Release to fill.
    std::future<std::function<bool()>> work = m_work.get_future();
    m_thread = std::thread([this, mode, &ready, work = std::move(work)]() mutable {
      m_hwnd = CreateWindowA(TestClass(), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      m_tid = GetCurrentThreadId();
      m_fd = GetQueueEventFd();
      // The members above are written before this signal and the constructor waits for it, so the
      // accessors need no lock.
      ready.set_value();
      // The first call waits for the step that Release stores, and the second runs it on this
      // thread. A pumping thread does neither, because the mode is tested first.
      if (mode == kIdle && !work.get()()) return;
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    });
    isReady.wait();
    // The thread does not read this step; storing it marks the object as released, so later
    // Release calls do nothing.
    if (mode == kPump) Release([] { return true; });
  }
  // An idle thread not yet released is sent into its message loop, so that the posted WM_QUIT can
  // end it.
  ~WindowThread() {
    Release([] { return true; });
    PostThreadMessageA(m_tid, WM_QUIT, 0, 0);
    if (m_thread.joinable()) m_thread.join();
  }

  void Release(std::function<bool()> step) {
    // The exchange lets one step through, since a second set_value on the promise would throw.
    // Steps passed after the first are dropped without being run.
    if (!m_released.exchange(true)) m_work.set_value(std::move(step));
  }
  // An idle thread ends when its step returns false. A pumping thread has no such step, so this
  // would wait until something posts WM_QUIT to it.
  void Join() {
    Release([] { return false; });
    if (m_thread.joinable()) m_thread.join();
  }

  HWND hwnd() const { return m_hwnd; }
  DWORD tid() const { return m_tid; }
  int fd() const { return m_fd; }

 private:
  std::promise<std::function<bool()>> m_work;
  std::atomic<bool> m_released{false};
  std::thread m_thread;
  HWND m_hwnd = nullptr;
  DWORD m_tid = 0;
  int m_fd = -1;
};

// A host's own event loop: poll() on the queue descriptor, then pump.
class PollLoopThread {
 public:
  PollLoopThread() {
    std::promise<void> ready;
    std::future<void> isReady = ready.get_future();
    m_thread = std::thread([this, &ready] {
      m_hwnd = CreateWindowA(TestClass(), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      m_tid = GetCurrentThreadId();
      const int fd = GetQueueEventFd();
      ready.set_value();
      // WM_QUIT sets the flag, but the inner loop still empties the queue before the thread ends.
      // PeekMessageA also runs messages sent by other threads, even when it returns nothing.
      for (bool quit = false; !quit;) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
          if (m.message == WM_QUIT) quit = true;
          DispatchMessageA(&m);
        }
      }
    });
    isReady.wait();
  }
  ~PollLoopThread() { Quit(); }
  void Quit() {
    // A test may call Quit before the destructor does; the second call then finds nothing to join.
    if (!m_thread.joinable()) return;
    PostThreadMessageA(m_tid, WM_QUIT, 0, 0);
    m_thread.join();
  }
  HWND hwnd() const { return m_hwnd; }

 private:
  std::thread m_thread;
  HWND m_hwnd = nullptr;
  DWORD m_tid = 0;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lk(g_mu);
    g_seen.clear();
    g_appCalls = 0;
    g_procThread = 0;
    g_copyText.clear();
    g_copyPtr = nullptr;
    g_blockCopy = false;
    // The procedure tests this for null, and the promise of an earlier test is gone by now.
    // g_copyEntered and g_copyGate can keep old values, as they are used only while g_blockCopy is
    // set.
    g_copyDone = nullptr;
  }
  int Seen(UINT msg) {
    std::lock_guard<std::mutex> lk(g_mu);
    int n = 0;
    for (UINT m : g_seen) n += m == msg;
    return n;
  }
};

TEST_F(QueueTest, PumpingWindowAnswersOnItsOwnThread) {
  WindowThread wt(WindowThread::kPump);
  DWORD_PTR r = 0;
  EXPECT_EQ(SendMessageTimeoutA(wt.hwnd(), WM_APP, 21, 0, kSmtoService, 10000, &r), 1);
  EXPECT_EQ(r, 42u);
  EXPECT_EQ(g_procThread.load(), wt.tid());
  EXPECT_NE(wt.tid(), GetCurrentThreadId());
  EXPECT_EQ(GetWindowThreadProcessId(wt.hwnd(), nullptr), wt.tid());
  EXPECT_EQ(SendMessageA(wt.hwnd(), WM_APP, 5, 0), 10);
  EXPECT_EQ(SendMessageTimeoutA(wt.hwnd(), WM_APP, 1, 0, SMTO_NORMAL, 10000, nullptr), 1)
      << "no result wanted";
}

TEST_F(QueueTest, CopyDataArrivesAsACopy) {
  WindowThread wt(WindowThread::kPump);
  std::vector<char> buffer = {'a', 'b', '\0', 'c', 'd'};
  COPYDATASTRUCT cds{7, static_cast<DWORD>(buffer.size()), buffer.data()};
  DWORD_PTR r = 0;
  ASSERT_EQ(SendMessageTimeoutA(wt.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                kSmtoService, 10000, &r),
            1);
  EXPECT_EQ(r, 1u);
  std::lock_guard<std::mutex> lk(g_mu);
  EXPECT_EQ(g_copyText, std::string("ab\0cd", 5));
  EXPECT_NE(g_copyPtr, buffer.data());

  COPYDATASTRUCT bad{0, 4, nullptr};
  EXPECT_EQ(
      SendMessageTimeoutA(wt.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&bad), 0, 10000, &r),
      0)
      << "cbData without data";
}

// The sender gives up while the receiver is still inside its procedure and
// frees its buffer; the receiver must still read intact bytes (AddressSanitizer
// reports it if it reads the freed buffer).
TEST_F(QueueTest, SenderThatTimedOutMayFreeItsBuffer) {
  WindowThread wt(WindowThread::kPump);
  std::promise<void> entered, gate, done;
  g_copyEntered = &entered;
  g_copyGate = gate.get_future().share();
  g_copyDone = &done;
  g_blockCopy = true;

  const std::string text = "broadcast text";
  char* buffer = new char[text.size()];
  std::memcpy(buffer, text.data(), text.size());
  COPYDATASTRUCT cds{1, static_cast<DWORD>(text.size()), buffer};
  // 123 is a marker: a send that fails must leave the result alone.
  DWORD_PTR r = 123;
  EXPECT_EQ(SendMessageTimeoutA(wt.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                kSmtoService, 500, &r),
            0);
  EXPECT_EQ(r, 123u);
  // Overwriting first makes a late read of this buffer show as wrong text even without
  // AddressSanitizer.
  std::memset(buffer, 'X', text.size());
  delete[] buffer;

  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready)
      << "the window thread did not take the message within the send's timeout";
  // The gate opens after the buffer is gone, so the procedure's read is certain to come later.
  gate.set_value();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard<std::mutex> lk(g_mu);
  EXPECT_EQ(g_copyText, text);
}

// The kept form: the receiver reads the sender's own bytes, not a copy, and
// they stay alive for it when the sender gives up and lets go of them
// (AddressSanitizer reports a read of the freed text).
TEST_F(QueueTest, KeptCopyDataIsReadInPlaceAndOutlivesASenderThatTimedOut) {
  WindowThread wt(WindowThread::kPump);
  {
    auto text = std::make_shared<const std::string>(std::string("ab\0cd", 5));
    COPYDATASTRUCT cds{7, static_cast<DWORD>(text->size()), const_cast<char*>(text->data())};
    DWORD_PTR r = 0;
    ASSERT_EQ(TqbSendCopyDataKept(wt.hwnd(), 0, cds, text, kSmtoService, 10000, &r), 1);
    EXPECT_EQ(r, 1u);
    // Released at the end of this block, because the procedure needs g_mu for the second send
    // below.
    std::lock_guard<std::mutex> lk(g_mu);
    EXPECT_EQ(g_copyText, std::string("ab\0cd", 5));
    EXPECT_EQ(g_copyPtr, text->data());
  }

  std::promise<void> entered, gate, done;
  g_copyEntered = &entered;
  g_copyGate = gate.get_future().share();
  g_copyDone = &done;
  g_blockCopy = true;
  auto text = std::make_shared<std::string>("broadcast text");
  COPYDATASTRUCT cds{1, static_cast<DWORD>(text->size()), text->data()};
  DWORD_PTR r = 123;
  EXPECT_EQ(TqbSendCopyDataKept(wt.hwnd(), 0, cds, text, kSmtoService, 500, &r), 0);
  EXPECT_EQ(r, 123u);
  // From here on, the reference handed over with the send is what keeps the bytes alive until the
  // receiver has read them.
  text.reset();  // the sender's last reference
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  gate.set_value();
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  std::lock_guard<std::mutex> lk(g_mu);
  EXPECT_EQ(g_copyText, "broadcast text");

  COPYDATASTRUCT none{0, 4, nullptr};
  EXPECT_EQ(TqbSendCopyDataKept(wt.hwnd(), 0, none, std::make_shared<int>(0), 0, 10000, nullptr), 0)
      << "cbData without data";
  COPYDATASTRUCT some{0, 1, const_cast<char*>("x")};
  EXPECT_EQ(TqbSendCopyDataKept(wt.hwnd(), 0, some, nullptr, 0, 10000, nullptr), 0) << "nothing keeps the bytes";
}

TEST_F(QueueTest, MessageOfASenderThatGaveUpIsDropped) {
  WindowThread wt(WindowThread::kIdle);
  std::string text = "never read";
  COPYDATASTRUCT cds{1, static_cast<DWORD>(text.size()), text.data()};
  // The idle thread does not look at its queue, so both sends run into their 100 ms timeouts.
  EXPECT_EQ(SendMessageTimeoutA(wt.hwnd(), WM_APP, 1, 0, SMTO_NORMAL, 100, nullptr), 0);
  EXPECT_EQ(SendMessageTimeoutA(wt.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                                SMTO_BLOCK, 100, nullptr),
            0);
  text.assign(text.size(), 'X');

  // Both start as true, the failing value, so the test cannot pass if the step did not run.
  std::atomic<bool> fdWasReadable{true}, peeked{true};
  // The step runs on the window's thread because PeekMessageA looks at the queue of the calling
  // thread.
  wt.Release([&] {
    fdWasReadable = Readable(wt.fd());
    MSG m;
    peeked = PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE);
    return false;
  });
  wt.Join();
  EXPECT_FALSE(fdWasReadable) << "nothing waits once the senders gave up";
  EXPECT_FALSE(peeked);
  EXPECT_EQ(Seen(WM_APP), 0);
  EXPECT_EQ(Seen(WM_COPYDATA), 0);
}

// A send waiting for a window fails as soon as the window is destroyed or
// its thread ends, not at its timeout (here: none).
TEST_F(QueueTest, WaitingSendFailsWhenTheWindowGoes) {
  for (bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "DestroyWindow" : "thread ends");
    g_appCalls = 0;
    WindowThread wt(WindowThread::kIdle);
    auto send = std::async(std::launch::async, [h = wt.hwnd()] {
      DWORD_PTR r = 0;
      return SendMessageTimeoutA(h, WM_APP, 1, 0, SMTO_NORMAL, kWait, &r);
    });
    std::atomic<bool> queued{false};
    wt.Release([&] {
      // The high word of GetQueueStatus tells which kinds of message are in the queue now. Waiting
      // for the send to show up there makes sure the window goes while a sender waits, and not
      // before the send.
      queued = Eventually([] { return (GetQueueStatus(QS_SENDMESSAGE) >> 16) & QS_SENDMESSAGE; });
      if (destroy) DestroyWindow(wt.hwnd());
      return false;
    });
    wt.Join();
    EXPECT_TRUE(queued);
    ASSERT_EQ(send.wait_for(30s), std::future_status::ready) << "the send still waits";
    EXPECT_EQ(send.get(), 0);
    EXPECT_EQ(g_appCalls, 0);
    EXPECT_FALSE(IsWindow(wt.hwnd()));
  }
}

// Hung: a thread that left a message unseen for 5 s. Not hung: a thread idle
// inside GetMessageA, and a host loop asleep in poll() on an empty queue.
TEST_F(QueueTest, AbortIfHungSkipsOnlyAThreadThatStoppedLooking) {
  WindowThread hung(WindowThread::kIdle);
  WindowThread waiting(WindowThread::kPump);
  PollLoopThread polling;
  // This unseen message is what makes the thread count as hung; the sleep then passes the limit by
  // half a second.
  ASSERT_TRUE(PostMessageA(hung.hwnd(), WM_APP + 1, 0, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(TQB_HUNG_TIMEOUT_MS) + 500ms);

  // With no timeout set, it takes the hung check to end this send.
  auto send = std::async(std::launch::async, [h = hung.hwnd()] {
    return SendMessageTimeoutA(h, WM_APP, 1, 0, SMTO_ABORTIFHUNG, kWait, nullptr);
  });
  ASSERT_EQ(send.wait_for(30s), std::future_status::ready) << "the send waited for a hung thread";
  EXPECT_EQ(send.get(), 0);

  for (HWND h : {waiting.hwnd(), polling.hwnd()}) {
    DWORD_PTR r = 0;
    EXPECT_EQ(SendMessageTimeoutA(h, WM_APP, 4, 0, kSmtoService, 10000, &r), 1);
    EXPECT_EQ(r, 8u);
  }

  std::atomic<DWORD> status{1};
  hung.Release([&] {
    status = GetQueueStatus(QS_SENDMESSAGE);
    return false;
  });
  hung.Join();
  EXPECT_EQ(status, 0u) << "the refused send was never queued";
  // The two calls are those of the waiting and the polling thread.
  EXPECT_EQ(Seen(WM_APP), 2);
}

TEST_F(QueueTest, ThreadsSendingToEachOtherDoNotDeadlock) {
  WindowThread a(WindowThread::kPump), b(WindowThread::kPump);
  g_a = a.hwnd();
  g_b = b.hwnd();
  DWORD_PTR r = 0;
  // a sends to b, whose procedure sends back to a while a still waits.
  ASSERT_EQ(SendMessageTimeoutA(a.hwnd(), WM_APP + 10, 0, 0, kSmtoService, 20000, &r), 1);
  // WM_APP + 12 gives 5 in a, WM_APP + 11 makes it 6 in b, and WM_APP + 10 makes it 7 in a.
  EXPECT_EQ(r, 7u);
}

TEST_F(QueueTest, SentMessagesGoBeforePostedOnes) {
  WindowThread wt(WindowThread::kIdle);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_seen.clear();  // WM_CREATE
  }
  // The post goes first, so arrival order alone would give the opposite result.
  ASSERT_TRUE(PostMessageA(wt.hwnd(), WM_APP + 1, 0, 0));
  auto send = std::async(std::launch::async, [h = wt.hwnd()] {
    return SendMessageTimeoutA(h, WM_APP + 2, 0, 0, SMTO_NORMAL, kWait, nullptr);
  });
  std::atomic<bool> queued{false};
  wt.Release([&] {
    queued = Eventually([] { return (GetQueueStatus(QS_SENDMESSAGE) >> 16) & QS_SENDMESSAGE; });
    MSG m;
    // One GetMessageA call is enough: it runs the waiting sent message inside the call and then
    // returns the posted one.
    if (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    return false;
  });
  wt.Join();
  EXPECT_TRUE(queued);
  EXPECT_EQ(send.get(), 1);
  std::lock_guard<std::mutex> lk(g_mu);
  EXPECT_EQ(g_seen, (std::vector<UINT>{WM_APP + 2, WM_APP + 1}));
}

// A host loop that sleeps in poll() on the queue descriptor and pumps when it
// wakes: sent and posted messages reach it, and a quit ends it.
TEST_F(QueueTest, PollLoopOnTheQueueDescriptorPumps) {
  PollLoopThread host;
  DWORD_PTR r = 0;
  EXPECT_EQ(SendMessageTimeoutA(host.hwnd(), WM_APP, 50, 0, kSmtoService, 10000, &r), 1);
  EXPECT_EQ(r, 100u);
  // Posted before the WM_QUIT, so the loop handles it before it ends. Quit joins the thread, which
  // makes the count final.
  EXPECT_TRUE(PostMessageA(host.hwnd(), WM_APP, 1, 0));
  host.Quit();
  EXPECT_EQ(g_appCalls, 2);
}

TEST_F(QueueTest, DescriptorIsReadableExactlyWhileMessagesWait) {
  // A new thread starts with nothing in its queue. A failed ASSERT leaves only this lambda, so the
  // join below still happens.
  std::thread t([] {
    const int fd = GetQueueEventFd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(GetQueueEventFd(), fd);
    EXPECT_FALSE(Readable(fd));
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_APP, 0, 0));
    EXPECT_TRUE(Readable(fd));
    EXPECT_TRUE(Readable(fd)) << "polling does not clear it";
    MSG m;
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_TRUE(Readable(fd)) << "the message is still there";
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_APP);
    EXPECT_FALSE(Readable(fd));
    PostQuitMessage(3);
    EXPECT_TRUE(Readable(fd));
    ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_FALSE(Readable(fd));
  });
  t.join();
}

TEST_F(QueueTest, QuitEndsGetMessageOncePostedMessagesAreHandled) {
  std::thread t([] {
    const DWORD me = GetCurrentThreadId();
    MSG m;
    EXPECT_FALSE(PostThreadMessageA(me, WM_APP, 0, 0)) << "no queue yet";
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE));  // makes the queue
    ASSERT_TRUE(PostThreadMessageA(me, WM_APP, 0, 0));
    // The quit is asked for between two posts, yet it must come out after both.
    PostQuitMessage(7);
    ASSERT_TRUE(PostThreadMessageA(me, WM_APP + 1, 0, 0));
    ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_QUIT) << "a filter that matches nothing still sees the quit";
    ASSERT_EQ(GetMessageA(&m, nullptr, WM_APP + 1, WM_APP + 1), TRUE) << "filtered";
    EXPECT_EQ(m.message, WM_APP + 1);
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), TRUE);
    EXPECT_EQ(m.message, WM_APP);
    EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), 0);
    EXPECT_EQ(m.message, WM_QUIT);
    EXPECT_EQ(m.wParam, 7u);
    EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) << "the quit is taken once";
    EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
  });
  t.join();
}

// The exception leaves through the owner's GetMessageA; the sender is told
// the send failed instead of waiting for an answer that never comes.
TEST_F(QueueTest, ProcedureThatThrowsFailsTheSend) {
  std::promise<HWND> ready;
  std::atomic<bool> caught{false};
  std::thread owner([&] {
    HWND h = CreateWindowA(TestClass(), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ready.set_value(h);
    // The sent message runs inside GetMessageA, so the exception surfaces there and ends the loop.
    try {
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    } catch (const std::runtime_error&) {
      caught = true;
    }
    // The sender owns the window here, so the procedure answers without a message loop: 3 * 2 = 6.
    EXPECT_EQ(SendMessageA(h, WM_APP, 3, 0), 6) << "the window still works";
  });
  HWND h = ready.get_future().get();
  auto send = std::async(std::launch::async, [h] {
    return SendMessageTimeoutA(h, WM_APP + 20, 0, 0, SMTO_NORMAL, kWait, nullptr);
  });
  // EXPECT and not ASSERT: returning here would destroy owner while it is still joinable, which
  // terminates the process.
  EXPECT_EQ(send.wait_for(30s), std::future_status::ready) << "the send still waits";
  owner.join();
  EXPECT_EQ(send.get(), 0);
  EXPECT_TRUE(caught);
}

TEST_F(QueueTest, PostingRefusesCopyDataAndUnknownThreads) {
  WindowThread wt(WindowThread::kPump);
  COPYDATASTRUCT cds{0, 0, nullptr};
  // WM_COPYDATA carries a pointer to the sender's structure, and a post does not wait until the
  // receiver has read it.
  EXPECT_FALSE(PostMessageA(wt.hwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds)));
  EXPECT_FALSE(PostThreadMessageA(wt.tid(), WM_COPYDATA, 0, 0));
  EXPECT_FALSE(PostThreadMessageA(0, WM_APP, 0, 0));
  EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0, WM_APP, 0, 0));
}

}  // namespace
