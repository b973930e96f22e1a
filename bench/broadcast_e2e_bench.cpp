// End-to-end latency and throughput of broadcasts between tools through a
// real nats-server, beside raw libnats between two connections of the same
// process, in one run against one server.
//
// How to run: build the target broadcast_e2e_bench (cmake --build BUILD
// --target broadcast_e2e_bench) and start BUILD/bench/broadcast_e2e_bench,
// optionally with --quick (a fifth of the rounds), --fanout N (receivers of
// the fan-out rows, 50 by default) or --shape K (one shape alone: 0 and 1
// one receiver with 1 and 100 records, 2 and 3 the fan-out, 4 one receiver
// with 9999 records, the longest list one message carries) or --records
// N[,N...] (1:1 shapes of those record counts alone, in that order, with
// the rounds and bursts of the 9999-record shape: how long BroadcastLog
// holds the host's thread as a text grows past the 1 MiB it goes whole
// in). The driver
// starts its own nats-server on a free 127.0.0.1 port (the binary
// TQB_NATS_SERVER names, else the Debian package's), keeps its registry
// hives and SQLite repositories in a temporary directory, runs bounded loops
// and kills the server by its process id at the end. For each shape it
// prints one line per row: one-way latency p50 and p99 in microseconds
// (steady_clock; sender and receivers are threads of this process; for a
// fan-out, until the last receiver is done), throughput in messages per
// second and MB/s (median of three bursts), and the ratios to the raw row
// of the shape. "raw+hop" adds to the raw subscriber one SendMessageTimeoutA
// hand-off to a window thread, "raw+cv hop" the plainest synchronous
// hand-off to a thread (a mutex and condition variable per receiver) as a
// floor for it; "raw, tool subjects" publishes as raw does but on the
// subjects, reply stamp and subscriptions the tools use, so the wire's
// share of the tools' cost stands apart. Each "tools" row is followed by
// the medians of its hops: building the message, the publish call,
// publish to the receiver's OnReceive (the path raw measures), the
// hand-off to the window procedure, and OnWmCopyData. The rows of a shape take their latency rounds in turn,
// so a change of load reaches all of them; still, on a shared machine run
// the driver several times and compare the load averages it prints.
// "dbus" rows send the same payload as a D-Bus signal through a private
// dbus-daemon the driver starts (bench/dbus_peer.h): the desktop's own bus
// as the second peer, measured in the same run.
//
// TQB_BENCH_OWN_MAIN: this driver has its own main.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/nats_server.h"
#include "bench_support.h"
#include "bench_tool.h"
#include "broadcast/svc_access.h"
#include "platform/client/tqbclient.h"
#include "platform/client/transport.h"
#include "platform/repos/schema.h"
#include "platform/repos/sqlconnection.h"
#include "platform/win/wnd.h"
#include "tqbsvc/tqbsvc.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

constexpr int kHeader = 206;
constexpr int kRecord = 470;
constexpr int kWaitMs = 15000;

// ---- what receivers report ---------------------------------------------------

// Counts deliveries across all receivers of a row; the driver waits for a
// total. Only the delivery that reaches the total takes the mutex, so a
// burst is not slowed by the bookkeeping.
struct Tally {
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> target{0};
  std::mutex mutex;
  std::condition_variable cv;

  void Arrived() {
    const uint64_t now = total.fetch_add(1) + 1;
    if (now == target.load()) {
      std::lock_guard<std::mutex> lock(mutex);
      cv.notify_all();
    }
  }
  // Waits until total reaches want; false on timeout.
  bool WaitFor(uint64_t want) {
    target.store(want);
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return total.load() >= want; });
  }
};

// One receiver: the times of its last delivery.
struct Sink {
  std::atomic<int64_t> lastDeliver{0};  // the client's OnReceive entered (library)
  std::atomic<int64_t> lastIn{0};   // window procedure entered (library)
  std::atomic<int64_t> lastOut{0};  // delivery done
  std::atomic<uint64_t> refused{0};
};

struct Stats {
  double p50 = 0, p99 = 0;
};

Stats Percentiles(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto rank = [&](double q) {
    std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
    return v[std::min(v.size(), std::max<std::size_t>(k, 1)) - 1];
  };
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  return s;
}

double Median(std::vector<double> v) { return Percentiles(std::move(v)).p50; }

struct Row {
  std::string name;
  int payload = 0;
  int receivers = 1;
  Stats lat;
  double msgsPerSec = 0;
  uint64_t lost = 0;  // deliveries missing after a wait timed out
};

void PrintRow(const Row& r, const Row* raw) {
  const double mbps = r.msgsPerSec * r.payload * r.receivers / 1e6;
  std::printf("%-30s %7d %4d %9.1f %9.1f %10.0f %9.1f", r.name.c_str(), r.payload, r.receivers,
              r.lat.p50, r.lat.p99, r.msgsPerSec, mbps);
  if (raw != nullptr && raw->lat.p50 > 0 && raw->msgsPerSec > 0)
    std::printf("   x%.2f  x%.2f  %.2f", r.lat.p50 / raw->lat.p50, r.lat.p99 / raw->lat.p99,
                r.msgsPerSec / raw->msgsPerSec);
  if (r.lost != 0) std::printf("   LOST %llu", static_cast<unsigned long long>(r.lost));
  std::printf("\n");
  std::fflush(stdout);
}

using tqbbench::LoadAverage;

// ---- raw libnats ---------------------------------------------------------------

natsConnection* Connect(const std::string& url, bool sendAsap) {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, sendAsap);
  if (natsConnection_Connect(&nc, opts) != NATS_OK) nc = nullptr;
  natsOptions_Destroy(opts);
  return nc;
}

// A window on a thread of its own that stamps every WM_COPYDATA: the
// hand-off a delivery thread makes, without the service behind it.
class StampWindow {
 public:
  explicit StampWindow(Sink* sink, Tally* tally) : m_sink(sink), m_tally(tally) {
    std::promise<void> ready;
    m_thread = std::thread([this, &ready] {
      m_hWnd = CreateWindowExA(0, ClassName(), "stamp", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                               nullptr);
      SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      ready.set_value();
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
      DestroyWindow(m_hWnd);
    });
    ready.get_future().wait();
  }
  ~StampWindow() {
    PostMessageA(m_hWnd, kQuit, 0, 0);
    m_thread.join();
  }
  HWND hwnd() const { return m_hWnd; }

 private:
  static constexpr UINT kQuit = WM_APP + 20;
  static const char* ClassName() { return tqbbench::WindowClass("E2E.Stamp", Proc); }
  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<StampWindow*>(GetWindowLongPtrA(h, GWLP_USERDATA));
    if (m == WM_COPYDATA && self != nullptr) {
      self->m_sink->lastOut.store(NowNs());
      self->m_tally->Arrived();
      return 1;
    }
    if (m == kQuit) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcA(h, m, w, l);
  }

  Sink* m_sink;
  Tally* m_tally;
  std::thread m_thread;
  HWND m_hWnd = nullptr;
};

// The least a synchronous hand-off to another thread costs here: a thread
// of its own, one mutex and condition variable per receiver, the data copied
// as SendMessageTimeoutA copies it, the delivery thread waiting for the
// answer. The window layer's hand-off is measured against this.
class CvHop {
 public:
  CvHop(Sink* sink, Tally* tally) : m_sink(sink), m_tally(tally), m_thread([this] { Loop(); }) {}
  ~CvHop() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  void Deliver(const char* data, int length) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_data.assign(data, data + length);
    m_pending = true;
    m_cv.notify_all();
    m_cv.wait(lock, [&] { return !m_pending; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_cv.wait(lock, [&] { return m_pending || m_stop; });
      if (m_stop) return;
      m_sink->lastOut.store(NowNs());
      m_tally->Arrived();
      m_pending = false;
      m_cv.notify_all();
    }
  }

  Sink* m_sink;
  Tally* m_tally;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<char> m_data;
  bool m_pending = false;
  bool m_stop = false;
  std::thread m_thread;
};

// kToolSubjects: no hop, but the subjects and reply stamp the tools' own
// messages have (a repository token, a hex name, a wildcard subscription
// beside the repository's "all" one), so that the cost of that shape on the
// wire stands apart from the library's own.
enum class RawMode { kDirect, kWindowHop, kCvHop, kToolSubjects };

struct RawReceiver {
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  natsSubscription* allSub = nullptr;  // kToolSubjects
  Sink sink;
  Tally* tally = nullptr;
  HWND hop = nullptr;                // kWindowHop: each message goes to this window
  std::unique_ptr<CvHop> cvHop;      // kCvHop
};

void OnRawMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* r = static_cast<RawReceiver*>(closure);
  if (r->hop != nullptr) {
    COPYDATASTRUCT cds;
    cds.dwData = 0;
    cds.cbData = static_cast<DWORD>(natsMsg_GetDataLength(msg));
    cds.lpData = const_cast<char*>(natsMsg_GetData(msg));
    SendMessageTimeoutA(r->hop, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                        SMTO_BLOCK | SMTO_ABORTIFHUNG, 2000, nullptr);
  } else if (r->cvHop) {
    r->cvHop->Deliver(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  } else {
    r->sink.lastOut.store(NowNs());
    r->tally->Arrived();
  }
  natsMsg_Destroy(msg);
}

// One round of latency or a burst, run in turn with the other rows of the
// same shape so that a change in the machine's load reaches every row alike.
class Scenario {
 public:
  virtual ~Scenario() = default;
  // One message, timed from the sender to the last receiver; false when a
  // delivery did not arrive in time.
  virtual bool Ping(int round) = 0;
  // n messages back to back (rounds first..first+n-1): the messages per
  // second the last receiver took them at, 0 when some did not arrive.
  virtual double Burst(int first, int n) = 0;
  virtual void PrintDetails() const = 0;

  Row row;
  std::vector<double> lat;
  std::vector<double> rates;
};

// Waits for `want` deliveries in all; on a timeout notes what is missing.
bool Await(Tally& tally, uint64_t want, Row& row) {
  if (tally.WaitFor(want)) return true;
  row.lost += want - tally.total.load();
  tally.total.store(want);  // the next round starts afresh
  return false;
}

// One publisher, `receivers` subscriber connections on one subject.
class RawScenario final : public Scenario {
 public:
  RawScenario(const std::string& url, const std::string& name, int payload, int receivers, RawMode mode)
      : m_text(static_cast<std::size_t>(payload), 'x') {
    row.name = name;
    row.payload = payload;
    row.receivers = receivers;
    static int serial = 0;
    m_subject = "e2e.raw." + std::to_string(++serial);
    const std::string repos = "0c4e1f2a-5b6d-4e7f-8a9b-" + std::to_string(100000000000 + serial);
    const std::string hexName = "6e32652d726563762d30";  // e2e-recv-0 in hex
    if (mode == RawMode::kToolSubjects) {
      m_subject = "tqb." + repos + ".to.n" + hexName + ".log";
      m_reply = "_TQB.3f9a0c1d2e4b5a69.t.1.0";
    }
    for (int i = 0; i < receivers; ++i) {
      auto r = std::make_unique<RawReceiver>();
      r->tally = &m_tally;
      r->nc = Connect(url, true);
      if (r->nc == nullptr) {
        std::fprintf(stderr, "raw: cannot connect to %s\n", url.c_str());
        std::exit(1);
      }
      if (mode == RawMode::kWindowHop) {
        m_windows.push_back(std::make_unique<StampWindow>(&r->sink, &m_tally));
        r->hop = m_windows.back()->hwnd();
      } else if (mode == RawMode::kCvHop) {
        r->cvHop = std::make_unique<CvHop>(&r->sink, &m_tally);
      }
      if (mode == RawMode::kToolSubjects) {
        natsConnection_Subscribe(&r->sub, r->nc, ("tqb." + repos + ".to.n" + hexName + ".*").c_str(), OnRawMessage,
                                 r.get());
        natsConnection_Subscribe(&r->allSub, r->nc, ("tqb." + repos + ".all.*").c_str(), OnRawMessage, r.get());
      } else {
        natsConnection_Subscribe(&r->sub, r->nc, m_subject.c_str(), OnRawMessage, r.get());
      }
      natsConnection_Flush(r->nc);
      m_receivers.push_back(std::move(r));
    }
    m_pub = Connect(url, true);
    if (m_pub == nullptr) std::exit(1);
  }
  ~RawScenario() override {
    natsConnection_Destroy(m_pub);
    for (auto& r : m_receivers) {
      natsSubscription_Unsubscribe(r->sub);
      natsSubscription_Destroy(r->sub);
      if (r->allSub != nullptr) {
        natsSubscription_Unsubscribe(r->allSub);
        natsSubscription_Destroy(r->allSub);
      }
      natsConnection_Destroy(r->nc);
    }
  }

  bool Ping(int) override {
    const int64_t t0 = NowNs();
    Publish();
    m_publishCall.push_back(static_cast<double>(NowNs() - t0) / 1e3);
    m_expected += m_receivers.size();
    if (!Await(m_tally, m_expected, row)) return false;
    lat.push_back(static_cast<double>(LastOut() - t0) / 1e3);
    return true;
  }

  double Burst(int, int n) override {
    const int64_t start = NowNs();
    for (int i = 0; i < n; ++i) Publish();
    m_expected += static_cast<uint64_t>(n) * m_receivers.size();
    if (!Await(m_tally, m_expected, row)) return 0;
    return n / (static_cast<double>(LastOut() - start) / 1e9);
  }

  void PrintDetails() const override {
    if (!m_publishCall.empty()) std::printf("    median publish call %.1f us\n", Median(m_publishCall));
  }

 private:
  void Publish() {
    if (m_reply.empty()) {
      natsConnection_Publish(m_pub, m_subject.c_str(), m_text.data(), static_cast<int>(m_text.size()));
    } else {
      natsConnection_PublishRequest(m_pub, m_subject.c_str(), m_reply.c_str(), m_text.data(),
                                    static_cast<int>(m_text.size()));
    }
  }
  int64_t LastOut() const {
    int64_t t = 0;
    for (auto& r : m_receivers) t = std::max(t, r->sink.lastOut.load());
    return t;
  }

  std::string m_text;
  std::string m_subject;
  std::string m_reply;
  Tally m_tally;
  std::vector<std::unique_ptr<StampWindow>> m_windows;
  std::vector<std::unique_ptr<RawReceiver>> m_receivers;
  natsConnection* m_pub = nullptr;
  uint64_t m_expected = 0;
  std::vector<double> m_publishCall;
};

// ---- tools through the library -----------------------------------------------

constexpr UINT kBroadcast = WM_APP + 1;  // wParam: round, lParam: records

// What the sender notes about each broadcast of a latency round.
struct SendLog {
  std::vector<int64_t> before, after;  // around BroadcastLog
  std::vector<int64_t> pub0, pub1;     // around the transport's Notify / NotifyAll
  std::atomic<int> round{-1};
  std::atomic<uint64_t> sent{0};
  int toAll = 0;
};

// Time stamps at the transport's edges: the library's own NATS transport,
// wrapped so that the sender notes when its publish starts and ends and a
// receiver when the NATS delivery thread hands a text to the context. The
// wrapper adds a virtual call and two clock reads to each hop.
thread_local Sink* t_stampSink = nullptr;
thread_local SendLog* t_stampLog = nullptr;

class StampCustomer final : public CTQbClientCustomer {
 public:
  StampCustomer(CTQbClientCustomer* inner, Sink* sink) : m_inner(inner), m_sink(sink) {}
  void OnReceive(CString& text) override {
    if (m_sink != nullptr) m_sink->lastDeliver.store(NowNs());
    m_inner->OnReceive(text);
  }

 private:
  CTQbClientCustomer* m_inner;
  Sink* m_sink;
};

class StampTransport final : public TQbTransport {
 public:
  StampTransport(CTQbClientCustomer* customer, int port)
      : m_customer(customer, t_stampSink), m_log(t_stampLog), m_inner(TQbMakeNatsTransport(&m_customer, port)) {}
  bool ok() const { return m_inner != nullptr; }

  void Attach(const std::string& a, const std::string& n) override { m_inner->Attach(a, n); }
  void AddTarget(const std::string& n) override { m_inner->AddTarget(n); }
  void DelTarget(const std::string& n) override { m_inner->DelTarget(n); }
  void SetRepos(const std::string& r) override { m_inner->SetRepos(r); }
  void SelectServer(const std::string& s) override { m_inner->SelectServer(s); }
  void SetCredentials(const TQbNotifierCredentials& c) override { m_inner->SetCredentials(c); }
  void SetState(int state) override { m_inner->SetState(state); }
  void Notify(const CString& text, int kind) override {
    Stamped([&] { m_inner->Notify(text, kind); });
  }
  void NotifyAll(const CString& text, int kind) override {
    Stamped([&] { m_inner->NotifyAll(text, kind); });
  }
  int Flush(int timeoutMs) override { return m_inner->Flush(timeoutMs); }
  void Shutdown() override { m_inner->Shutdown(); }
  std::shared_ptr<TQbNatsPresence> Presence() override { return m_inner->Presence(); }

 private:
  template <typename F>
  void Stamped(F publish) {
    const int round = m_log != nullptr ? m_log->round.load() : -1;
    const bool noted = round >= 0 && static_cast<std::size_t>(round) < m_log->pub0.size();
    if (noted) m_log->pub0[static_cast<std::size_t>(round)] = NowNs();
    publish();
    if (noted) m_log->pub1[static_cast<std::size_t>(round)] = NowNs();
  }

  StampCustomer m_customer;
  SendLog* m_log;
  std::unique_ptr<TQbTransport> m_inner;
};

std::unique_ptr<TQbTransport> MakeStampTransport(CTQbClientCustomer* customer, int port) {
  auto t = std::make_unique<StampTransport>(customer, port);
  if (!t->ok()) return nullptr;
  return t;
}

// A host tool: a window on its own thread with a message loop, and a
// service bound (with activation) to the repository.
class Tool : public tqbbench::HostTool {
 public:
  Tool(const std::string& repository, const std::string& name, Sink* sink, Tally* tally, SendLog* log)
      : m_sink(sink), m_tally(tally), m_log(log) {
    Start("E2E.Tool", repository, name, CSqlNumber(7), CSqlNumber(1), CSqlNumber(3), [this] {
      // The client is made inside the service's constructor, on this thread.
      t_stampSink = m_sink;
      t_stampLog = m_log;
    });
  }
  ~Tool() override { Stop(); }

  bool bound() const { return Bound(); }
  // Subscriptions confirmed by the server. The service lives on the
  // window thread; the client may be called from any thread.
  bool Ready() { return TQbClientFlush(*TQbSvcClientOf(*service()), 5000) == 1; }
  // Runs on the window thread: fn(service).
  void AddTarget(const std::string& target) {
    std::promise<void> done;
    m_call = [&] {
      service()->AddTarget(target.c_str());
      done.set_value();
    };
    PostMessageA(hwnd(), kCall, 0, 0);
    done.get_future().wait();
  }
  uint64_t ownDeliveries() const { return m_own.load(); }

 private:
  static constexpr UINT kCall = WM_APP + 3;

  LRESULT OnMessage(CTQbBroadcastSvc& service, UINT m, WPARAM w, LPARAM l) override {
    switch (m) {
      case WM_COPYDATA: {
        const int64_t in = NowNs();
        const int ok =
            service.OnWmCopyData(static_cast<unsigned int>(w), static_cast<long>(l), 0, 1);
        const int64_t out = NowNs();
        if (m_log != nullptr) {
          ++m_own;  // the sender's own window: not a receiver
        } else if (ok == 1) {
          m_sink->lastIn.store(in);
          m_sink->lastOut.store(out);
          m_tally->Arrived();
        } else {
          ++m_sink->refused;
        }
        return 1;
      }
      case kBroadcast: {
        const int round = static_cast<int>(w);
        const int records = static_cast<int>(l);
        CSqlNumber type(12);
        for (int k = 0; k < records; ++k) {
          // Each round's ids differ, so no two texts are equal and the echo
          // rule sees what a host's changes would give it.
          CSqlNumber id(round * 100 + k + 1);
          service.AddLogEntry(id, type, static_cast<TQbOpType>(1));
        }
        SendLog* log = m_log;
        log->round.store(round);
        const int64_t before = NowNs();
        service.BroadcastLog(nullptr, log->toAll, 0);
        const int64_t after = NowNs();
        if (static_cast<std::size_t>(round) < log->before.size()) {
          log->before[static_cast<std::size_t>(round)] = before;
          log->after[static_cast<std::size_t>(round)] = after;
        }
        log->sent.fetch_add(1);
        return 0;
      }
      case kCall:
        m_call();
        return 0;
      default:
        return DefWindowProcA(hwnd(), m, w, l);
    }
  }

  Sink* m_sink;
  Tally* m_tally;
  SendLog* m_log;  // set for the sender only
  std::function<void()> m_call;
  std::atomic<uint64_t> m_own{0};
};

// A throwaway SQLite repository whose NOTIFIER names the server. Each row
// of tools has a repository of its own, so that one row's broadcasts to all
// never reach another row's tools.
std::string MakeRepository(const std::string& dir, int port, int index) {
  const std::string path = dir + "/repository-" + std::to_string(index) + ".db";
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "5e2e0000-b0b0-4c4c-8d8d-%012d", index);
  if (!tqbbench::MakeRepository(path, uuid, port)) {
    std::fprintf(stderr, "cannot create the repository %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

// One sender and `receivers` receiving tools; toAll 0 sends to the
// receivers by name (one target for a single receiver).
class ToolScenario final : public Scenario {
 public:
  ToolScenario(const std::string& repository, const std::string& name, int records, int receivers, int toAll,
               int latencyRounds)
      : m_records(records) {
    row.name = name;
    row.payload = kHeader + kRecord * records;
    row.receivers = receivers;
    m_log.toAll = toAll;
    for (auto* v : {&m_log.before, &m_log.after, &m_log.pub0, &m_log.pub1})
      v->assign(static_cast<std::size_t>(latencyRounds), 0);
    for (int i = 0; i < receivers; ++i) {
      m_sinks.push_back(std::make_unique<Sink>());
      m_tools.push_back(std::make_unique<Tool>(repository, "e2e-recv-" + std::to_string(i), m_sinks.back().get(),
                                               &m_tally, nullptr));
    }
    m_sender = std::make_unique<Tool>(repository, "e2e-send", &m_senderSink, &m_tally, &m_log);
    bool ok = m_sender->bound() && m_sender->Ready();
    for (auto& t : m_tools) ok = ok && t->bound() && t->Ready();
    if (!ok) {
      std::fprintf(stderr, "%s: a tool did not bind or its subscriptions were not confirmed\n", name.c_str());
      std::exit(1);
    }
    if (toAll == 0)
      for (int i = 0; i < receivers; ++i) m_sender->AddTarget("e2e-recv-" + std::to_string(i));
  }
  ~ToolScenario() override {
    m_sender.reset();
    m_tools.clear();
  }

  bool Ping(int round) override {
    const uint64_t sentBefore = m_log.sent.load();
    PostMessageA(m_sender->hwnd(), kBroadcast, static_cast<WPARAM>(round), m_records);
    m_expected += m_sinks.size();
    const bool arrived = Await(m_tally, m_expected, row);
    while (m_log.sent.load() == sentBefore) std::this_thread::yield();
    if (!arrived) return false;
    const auto u = static_cast<std::size_t>(round);
    const Sink* last = m_sinks.front().get();
    for (auto& sk : m_sinks)
      if (sk->lastOut.load() > last->lastOut.load()) last = sk.get();
    const double t0 = static_cast<double>(m_log.before[u]);
    const double p0 = static_cast<double>(m_log.pub0[u]);
    const double d = static_cast<double>(last->lastDeliver.load());
    const double in = static_cast<double>(last->lastIn.load());
    const double out = static_cast<double>(last->lastOut.load());
    lat.push_back((out - t0) / 1e3);
    m_build.push_back((p0 - t0) / 1e3);
    m_publish.push_back(static_cast<double>(m_log.pub1[u] - m_log.pub0[u]) / 1e3);
    m_wire.push_back((d - p0) / 1e3);
    m_handoff.push_back((in - d) / 1e3);
    m_proc.push_back((out - in) / 1e3);
    m_call.push_back(static_cast<double>(m_log.after[u] - m_log.before[u]) / 1e3);
    return true;
  }

  double Burst(int first, int n) override {
    const int64_t start = NowNs();
    for (int i = 0; i < n; ++i) PostMessageA(m_sender->hwnd(), kBroadcast, static_cast<WPARAM>(first + i), m_records);
    m_expected += static_cast<uint64_t>(n) * m_sinks.size();
    if (!Await(m_tally, m_expected, row)) return 0;
    int64_t end = 0;
    for (auto& sk : m_sinks) end = std::max(end, sk->lastOut.load());
    return n / (static_cast<double>(end - start) / 1e9);
  }

  void PrintDetails() const override {
    uint64_t refused = 0;
    for (auto& sk : m_sinks) refused += sk->refused.load();
    // The sender's window has its own broadcast to all once, inside the
    // call; anything beyond that is an echo the echo rule let through.
    const uint64_t sent = m_log.sent.load();
    const uint64_t own = m_sender->ownDeliveries();
    const uint64_t extra = m_log.toAll != 0 ? (own > sent ? own - sent : 0) : own;
    std::printf("    median hops (us): build %.1f, publish call %.1f, publish start to OnReceive %.1f,"
                " OnReceive to window procedure %.1f, OnWmCopyData %.1f; BroadcastLog call %.1f (p99 %.1f);"
                " refused %llu, echoes let through %llu\n",
                Median(m_build), Median(m_publish), Median(m_wire), Median(m_handoff), Median(m_proc),
                Median(m_call), Percentiles(m_call).p99, static_cast<unsigned long long>(refused),
                static_cast<unsigned long long>(extra));
  }

 private:
  int m_records;
  Tally m_tally;
  SendLog m_log;
  Sink m_senderSink;
  std::vector<std::unique_ptr<Sink>> m_sinks;
  std::vector<std::unique_ptr<Tool>> m_tools;
  std::unique_ptr<Tool> m_sender;
  uint64_t m_expected = 0;
  std::vector<double> m_build, m_publish, m_wire, m_handoff, m_proc, m_call;
};

}  // namespace

#include "dbus_peer.h"

int main(int argc, char** argv) {
  bool quick = false;
  int fanout = 50;
  int only = -1;  // one shape alone (0..3), for profiling
  std::vector<int> sizes;  // --records: 1:1 shapes of these record counts alone
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--fanout") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      fanout = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc) {
      only = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--records") == 0 && i + 1 < argc) {
      for (const char* p = argv[++i]; *p != '\0';) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || n < 1 || n > 9999 || (*end != ',' && *end != '\0')) {
          std::fprintf(stderr, "--records: counts from 1 to 9999, separated by commas\n");
          return 2;
        }
        sizes.push_back(static_cast<int>(n));
        p = *end == ',' ? end + 1 : end;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--fanout N] [--shape 0..4 | --records N[,N...]]\n", argv[0]);
      return 2;
    }
  }
  const int div = quick ? 5 : 1;

  // Hives of our own: the services read the local port from the settings.
  char pattern[] = "/tmp/tqb-e2e-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  ::setenv("TQB_MACHINE_HIVE", (dir + "/machine.reg").c_str(), 1);
  ::setenv("TQB_USER_HIVE", (dir + "/user.reg").c_str(), 1);
  TQbClientSetTransportFactory(MakeStampTransport);

  // Room for a message of 9999 records in one publish, raw and tools alike.
  tqbtest::NatsServer server(8 << 20);
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start nats-server: %s\n", server.Error().c_str());
    return 1;
  }
  std::printf("nats-server pid %d on %s; load average before: %s\n", static_cast<int>(server.Pid()),
              server.Url().c_str(), LoadAverage().c_str());
  dbus_threads_init_default();
  dbuspeer::Daemon bus;
  const bool haveBus = bus.Start(dir);
  if (haveBus)
    std::printf("dbus-daemon pid %d on %s\n", static_cast<int>(bus.Pid()), bus.Address().c_str());
  else
    std::printf("dbus-daemon did not start: no D-Bus rows\n");
  std::printf("%-30s %7s %4s %9s %9s %10s %9s   %s\n", "row", "bytes", "rcv", "p50_us", "p99_us",
              "msg/s", "MB/s", "p50/raw p99/raw thr/raw");
  struct Shape {
    int records, receivers, rounds, burst;
  };
  std::vector<Shape> shapes = {
      {1, 1, 2000 / div, 20000 / div},
      {100, 1, 1000 / div, 500 / div},
      {1, fanout, 500 / div, 1000 / div},
      {100, fanout, 200 / div, 100 / div},
      {9999, 1, 50 / div, 10 / div},
  };
  if (!sizes.empty()) {
    shapes.clear();
    for (int records : sizes) shapes.push_back({records, 1, 50 / div, 10 / div});
  }
  constexpr int kBursts = 3;  // each row's throughput: the median of three bursts
  int repository = 0;
  for (int index = 0; index < static_cast<int>(shapes.size()); ++index) {
    if (only >= 0 && index != only) continue;
    const Shape& s = shapes[index];
    const int payload = kHeader + kRecord * s.records;
    const std::string tag = std::to_string(s.records) + (s.records == 1 ? " record" : " records");
    const std::string shape = s.receivers == 1 ? "1:1" : "1:" + std::to_string(s.receivers);
    std::vector<std::unique_ptr<Scenario>> rows;
    rows.push_back(std::make_unique<RawScenario>(server.Url(), "raw " + shape + ", " + tag, payload, s.receivers,
                                                 RawMode::kDirect));
    rows.push_back(std::make_unique<RawScenario>(server.Url(), "raw+hop " + shape + ", " + tag, payload,
                                                 s.receivers, RawMode::kWindowHop));
    rows.push_back(std::make_unique<RawScenario>(server.Url(), "raw+cv hop " + shape + ", " + tag, payload,
                                                 s.receivers, RawMode::kCvHop));
    if (s.receivers == 1)
      rows.push_back(std::make_unique<RawScenario>(server.Url(), "raw, tool subjects " + shape + ", " + tag, payload,
                                                   1, RawMode::kToolSubjects));
    if (haveBus)
      rows.push_back(std::make_unique<dbuspeer::DBusScenario>(bus.Address(), "dbus " + shape + ", " + tag,
                                                              payload, s.receivers));
    if (s.receivers == 1)
      rows.push_back(std::make_unique<ToolScenario>(MakeRepository(dir, server.Port(), ++repository),
                                                    "tools " + shape + " target, " + tag, s.records, 1, 0,
                                                    s.rounds));
    rows.push_back(std::make_unique<ToolScenario>(MakeRepository(dir, server.Port(), ++repository),
                                                  "tools " + shape + " all, " + tag, s.records, s.receivers, 1,
                                                  s.rounds));
    // Rounds in turn, each round starting with another row.
    const std::size_t k = rows.size();
    for (int round = 0; round < s.rounds; ++round)
      for (std::size_t j = 0; j < k; ++j) rows[(static_cast<std::size_t>(round) + j) % k]->Ping(round);
    for (int b = 0; b < kBursts; ++b)
      for (auto& r : rows) r->rates.push_back(r->Burst(s.rounds + b * s.burst, s.burst));
    for (auto& r : rows) {
      r->row.lat = Percentiles(r->lat);
      r->row.msgsPerSec = Median(r->rates);
      PrintRow(r->row, r.get() == rows.front().get() ? nullptr : &rows.front()->row);
      r->PrintDetails();
    }
  }

  std::printf("load average after: %s\n", LoadAverage().c_str());
  if (haveBus) {
    const pid_t busPid = bus.Pid();
    bus.Kill();
    std::printf("dbus-daemon %d killed\n", static_cast<int>(busPid));
  }
  const pid_t pid = server.Pid();
  server.Kill();
  std::printf("nats-server %d killed\n", static_cast<int>(pid));
  std::filesystem::remove_all(dir);
  return 0;
}
