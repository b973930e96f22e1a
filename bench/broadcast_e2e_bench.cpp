// End-to-end latency and throughput of broadcasts between tools through a
// real nats-server, beside raw libnats between two connections of the same
// process, in one run against one server.
//
// How to run: build the target broadcast_e2e_bench (cmake --build BUILD
// --target broadcast_e2e_bench) and start BUILD/bench/broadcast_e2e_bench,
// optionally with --quick (fewer rounds) or --fanout N (receivers of the
// fan-out rows, 50 by default). The driver starts its own nats-server on a
// free 127.0.0.1 port (the binary TQB_NATS_SERVER names, else the Debian
// package's), keeps its registry hives and its SQLite repository in a
// temporary directory, runs bounded loops and kills the server by its
// process id at the end. One line per row: one-way latency p50 and p99 in
// microseconds (steady_clock, sender and receivers in this process),
// throughput in messages per second and MB/s over a burst, and for each
// library row its ratios to the raw row of the same payload and shape. The
// "raw+hop" rows add one SendMessageTimeoutA hand-off to a window thread to
// the raw subscriber, and each library row is followed by where its median
// went (BroadcastLog, publish to window procedure, OnWmCopyData). The load
// average is printed before and after: on a shared machine the figures move
// with it, so run the driver several times.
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
#include "broadcast/svc_access.h"
#include "platform/client/tqbclient.h"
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

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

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
  static const char* ClassName() {
    static const char* name = [] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = Proc;
      wc.lpszClassName = "E2E.Stamp";
      RegisterClassA(&wc);
      return "E2E.Stamp";
    }();
    return name;
  }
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

struct RawReceiver {
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  Sink sink;
  Tally* tally = nullptr;
  HWND hop = nullptr;  // when set, each message is handed to this window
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
  } else {
    r->sink.lastOut.store(NowNs());
    r->tally->Arrived();
  }
  natsMsg_Destroy(msg);
}

// One publisher, `receivers` subscriber connections on one subject.
Row RunRaw(const std::string& url, const char* name, int payload, int receivers, bool hop,
           int latencyRounds, int burst) {
  Row row;
  row.name = name;
  row.payload = payload;
  row.receivers = receivers;
  Tally tally;
  std::vector<std::unique_ptr<RawReceiver>> rs;
  std::vector<std::unique_ptr<StampWindow>> windows;
  const std::string subject = "e2e.raw." + std::to_string(payload) + "." + std::to_string(receivers);
  for (int i = 0; i < receivers; ++i) {
    auto r = std::make_unique<RawReceiver>();
    r->tally = &tally;
    r->nc = Connect(url, true);
    if (r->nc == nullptr) {
      std::fprintf(stderr, "raw: cannot connect to %s\n", url.c_str());
      std::exit(1);
    }
    if (hop) {
      windows.push_back(std::make_unique<StampWindow>(&r->sink, &tally));
      r->hop = windows.back()->hwnd();
    }
    natsConnection_Subscribe(&r->sub, r->nc, subject.c_str(), OnRawMessage, r.get());
    natsConnection_Flush(r->nc);
    rs.push_back(std::move(r));
  }
  natsConnection* pub = Connect(url, true);
  std::string text(static_cast<std::size_t>(payload), 'x');
  auto lastOut = [&] {
    int64_t t = 0;
    for (auto& r : rs) t = std::max(t, r->sink.lastOut.load());
    return t;
  };

  uint64_t expected = 0;
  std::vector<double> lat;
  for (int i = 0; i < latencyRounds; ++i) {
    const int64_t t0 = NowNs();
    natsConnection_Publish(pub, subject.c_str(), text.data(), payload);
    expected += static_cast<uint64_t>(receivers);
    if (!tally.WaitFor(expected)) {
      row.lost = expected - tally.total.load();
      break;
    }
    lat.push_back(static_cast<double>(lastOut() - t0) / 1e3);
  }
  row.lat = Percentiles(lat);

  if (row.lost == 0) {
    const int64_t start = NowNs();
    for (int i = 0; i < burst; ++i) natsConnection_Publish(pub, subject.c_str(), text.data(), payload);
    expected += static_cast<uint64_t>(burst) * static_cast<uint64_t>(receivers);
    if (!tally.WaitFor(expected)) row.lost = expected - tally.total.load();
    row.msgsPerSec = burst / (static_cast<double>(lastOut() - start) / 1e9);
  }

  natsConnection_Destroy(pub);
  for (auto& r : rs) {
    natsSubscription_Unsubscribe(r->sub);
    natsSubscription_Destroy(r->sub);
    natsConnection_Destroy(r->nc);
  }
  return row;
}

// ---- tools through the library -----------------------------------------------

constexpr UINT kBroadcast = WM_APP + 1;  // wParam: round, lParam: records
constexpr UINT kQuitTool = WM_APP + 2;

// What the sender notes about each broadcast of a latency round.
struct SendLog {
  std::vector<int64_t> before, after;  // around BroadcastLog
  std::atomic<uint64_t> sent{0};
  int toAll = 0;
};

// A host tool: a window on its own thread with a message loop, and a
// service bound (with activation) to the repository.
class Tool {
 public:
  Tool(const std::string& repository, const std::string& name, Sink* sink, Tally* tally, SendLog* log)
      : m_sink(sink), m_tally(tally), m_log(log) {
    std::promise<bool> ready;
    m_thread = std::thread([this, repository, name, &ready] {
      m_hWnd = CreateWindowExA(0, ClassName(), name.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr,
                               nullptr, nullptr);
      SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      CSqlConnection connection(repository.c_str());
      CTQbBroadcastSvc service(name.c_str(), m_hWnd);
      m_service = &service;
      ready.set_value(service.SetSQLConnection(&connection, CSqlNumber(7), CSqlNumber(1),
                                               CSqlNumber(3), 1) == 1);
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
      m_service = nullptr;
      DestroyWindow(m_hWnd);
    });
    m_bound = ready.get_future().get();
  }
  ~Tool() {
    PostMessageA(m_hWnd, kQuitTool, 0, 0);
    m_thread.join();
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  bool bound() const { return m_bound; }
  HWND hwnd() const { return m_hWnd; }
  // Subscriptions confirmed by the server. The service lives on the
  // window thread; the client may be called from any thread.
  bool Ready() { return TQbClientFlush(*TQbSvcClientOf(*m_service), 5000) == 1; }
  // Runs on the window thread: fn(service).
  void AddTarget(const std::string& target) {
    std::promise<void> done;
    m_call = [&] {
      m_service->AddTarget(target.c_str());
      done.set_value();
    };
    PostMessageA(m_hWnd, kCall, 0, 0);
    done.get_future().wait();
  }
  uint64_t ownDeliveries() const { return m_own.load(); }

 private:
  static constexpr UINT kCall = WM_APP + 3;
  static const char* ClassName() {
    static const char* name = [] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = Proc;
      wc.lpszClassName = "E2E.Tool";
      RegisterClassA(&wc);
      return "E2E.Tool";
    }();
    return name;
  }

  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<Tool*>(GetWindowLongPtrA(h, GWLP_USERDATA));
    if (self == nullptr || self->m_service == nullptr) return DefWindowProcA(h, m, w, l);
    switch (m) {
      case WM_COPYDATA: {
        const int64_t in = NowNs();
        const int ok = self->m_service->OnWmCopyData(static_cast<unsigned int>(w), static_cast<long>(l), 0, 1);
        const int64_t out = NowNs();
        if (self->m_log != nullptr) {
          ++self->m_own;  // the sender's own window: not a receiver
        } else if (ok == 1) {
          self->m_sink->lastIn.store(in);
          self->m_sink->lastOut.store(out);
          self->m_tally->Arrived();
        } else {
          ++self->m_sink->refused;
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
          self->m_service->AddLogEntry(id, type, static_cast<TQbOpType>(1));
        }
        SendLog* log = self->m_log;
        const int64_t before = NowNs();
        self->m_service->BroadcastLog(nullptr, log->toAll, 0);
        const int64_t after = NowNs();
        if (static_cast<std::size_t>(round) < log->before.size()) {
          log->before[static_cast<std::size_t>(round)] = before;
          log->after[static_cast<std::size_t>(round)] = after;
        }
        log->sent.fetch_add(1);
        return 0;
      }
      case kCall:
        self->m_call();
        return 0;
      case kQuitTool:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcA(h, m, w, l);
    }
  }

  Sink* m_sink;
  Tally* m_tally;
  SendLog* m_log;  // set for the sender only
  std::thread m_thread;
  HWND m_hWnd = nullptr;
  CTQbBroadcastSvc* m_service = nullptr;  // lives on the window thread
  bool m_bound = false;
  std::function<void()> m_call;
  std::atomic<uint64_t> m_own{0};
};

// A throwaway SQLite repository whose NOTIFIER names the server.
std::string MakeRepository(const std::string& dir, int port) {
  const std::string path = dir + "/repository.db";
  CSqlConnection setup;
  if (setup.connect(path.c_str(), true) != 0 || ReposCreateSchema(setup) != 0 ||
      ReposSetInfo(setup, "UUID", "5e2e0000-b0b0-4c4c-8d8d-e2e2e2e2e2e2") != 0 ||
      ReposSetInfo(setup, "NOTIFIER", ("(HOST=127.0.0.1)(PORT=" + std::to_string(port) + ")").c_str()) != 0) {
    std::fprintf(stderr, "cannot create the repository %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

struct Breakdown {
  double broadcast = 0, toProc = 0, proc = 0;
};

// One sender and `receivers` receiving tools; toAll 0 sends to the
// receivers by name (one target for a single receiver).
Row RunTools(const std::string& repository, const char* name, int records, int receivers, int toAll,
             int latencyRounds, int burst, Breakdown* breakdown, uint64_t* ownExtra) {
  Row row;
  row.name = name;
  row.payload = kHeader + kRecord * records;
  row.receivers = receivers;
  Tally tally;
  SendLog log;
  log.toAll = toAll;
  log.before.assign(static_cast<std::size_t>(latencyRounds), 0);
  log.after.assign(static_cast<std::size_t>(latencyRounds), 0);
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<std::unique_ptr<Tool>> tools;
  for (int i = 0; i < receivers; ++i) {
    sinks.push_back(std::make_unique<Sink>());
    tools.push_back(std::make_unique<Tool>(repository, "e2e-recv-" + std::to_string(i), sinks.back().get(),
                                           &tally, nullptr));
  }
  Sink unused;
  Tool sender(repository, "e2e-send", &unused, &tally, &log);
  bool ok = sender.bound() && sender.Ready();
  for (auto& t : tools) ok = ok && t->bound() && t->Ready();
  if (!ok) {
    std::fprintf(stderr, "%s: a tool did not bind or its subscriptions were not confirmed\n", name);
    std::exit(1);
  }
  if (toAll == 0)
    for (int i = 0; i < receivers; ++i) sender.AddTarget("e2e-recv-" + std::to_string(i));

  auto last = [&](auto member) {
    int64_t t = 0;
    for (auto& s : sinks) t = std::max(t, ((*s).*member).load());
    return t;
  };
  uint64_t expected = 0;
  std::vector<double> lat, bc, hop, proc;
  for (int i = 0; i < latencyRounds; ++i) {
    PostMessageA(sender.hwnd(), kBroadcast, static_cast<WPARAM>(i), records);
    expected += static_cast<uint64_t>(receivers);
    if (!tally.WaitFor(expected)) {
      row.lost = expected - tally.total.load();
      break;
    }
    while (log.sent.load() < static_cast<uint64_t>(i + 1)) std::this_thread::yield();
    const auto u = static_cast<std::size_t>(i);
    const int64_t out = last(&Sink::lastOut);
    const int64_t in = last(&Sink::lastIn);
    lat.push_back(static_cast<double>(out - log.before[u]) / 1e3);
    bc.push_back(static_cast<double>(log.after[u] - log.before[u]) / 1e3);
    hop.push_back(static_cast<double>(in - log.before[u]) / 1e3);
    proc.push_back(static_cast<double>(out - in) / 1e3);
  }
  row.lat = Percentiles(lat);
  breakdown->broadcast = Median(bc);
  breakdown->toProc = Median(hop);
  breakdown->proc = Median(proc);

  if (row.lost == 0) {
    const int64_t start = NowNs();
    for (int i = 0; i < burst; ++i)
      PostMessageA(sender.hwnd(), kBroadcast, static_cast<WPARAM>(latencyRounds + i), records);
    expected += static_cast<uint64_t>(burst) * static_cast<uint64_t>(receivers);
    if (!tally.WaitFor(expected)) row.lost = expected - tally.total.load();
    row.msgsPerSec = burst / (static_cast<double>(last(&Sink::lastOut) - start) / 1e9);
  }
  uint64_t refused = 0;
  for (auto& s : sinks) refused += s->refused.load();
  if (refused != 0) std::printf("  (%s: %llu deliveries refused by OnWmCopyData)\n", name,
                                static_cast<unsigned long long>(refused));
  // The sender's window has its own broadcast to all once inside the call;
  // anything beyond that is an echo the echo rule did not catch.
  const uint64_t rounds = log.sent.load();
  const uint64_t own = sender.ownDeliveries();
  *ownExtra = toAll != 0 && own > rounds ? own - rounds : (toAll == 0 ? own : 0);
  return row;
}

void PrintBreakdown(const Breakdown& b, uint64_t ownExtra) {
  std::printf("    median: BroadcastLog %.1f us; BroadcastLog start to window procedure %.1f us;"
              " OnWmCopyData %.1f us; echoes reaching the sender's window %llu\n",
              b.broadcast, b.toProc, b.proc, static_cast<unsigned long long>(ownExtra));
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  int fanout = 50;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (std::strcmp(argv[i], "--fanout") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      fanout = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--fanout N]\n", argv[0]);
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
  TQbClientUseTransport("nats");

  tqbtest::NatsServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start nats-server: %s\n", server.Error().c_str());
    return 1;
  }
  std::printf("nats-server pid %d on %s; load average before: %s\n", static_cast<int>(server.Pid()),
              server.Url().c_str(), LoadAverage().c_str());
  std::printf("%-30s %7s %4s %9s %9s %10s %9s   %s\n", "row", "bytes", "rcv", "p50_us", "p99_us",
              "msg/s", "MB/s", "p50/raw p99/raw thr/raw");
  const std::string repository = MakeRepository(dir, server.Port());

  struct Shape {
    int records, receivers, rounds, burst;
  };
  const Shape shapes[] = {
      {1, 1, 2000 / div, 20000 / div},
      {100, 1, 1000 / div, 500 / div},
      {1, fanout, 500 / div, 1000 / div},
      {100, fanout, 200 / div, 100 / div},
  };
  for (const Shape& s : shapes) {
    const int payload = kHeader + kRecord * s.records;
    const std::string tag = std::to_string(s.records) + (s.records == 1 ? " record" : " records");
    const std::string shape = s.receivers == 1 ? "1:1" : "1:" + std::to_string(s.receivers);
    Row raw = RunRaw(server.Url(), ("raw " + shape + ", " + tag).c_str(), payload, s.receivers, false,
                     s.rounds, s.burst);
    PrintRow(raw, nullptr);
    Row hop = RunRaw(server.Url(), ("raw+hop " + shape + ", " + tag).c_str(), payload, s.receivers, true,
                     s.rounds, s.burst);
    PrintRow(hop, &raw);
    Breakdown b;
    uint64_t ownExtra = 0;
    if (s.receivers == 1) {
      Row target = RunTools(repository, ("tools " + shape + " target, " + tag).c_str(), s.records, 1, 0,
                            s.rounds, s.burst, &b, &ownExtra);
      PrintRow(target, &raw);
      PrintBreakdown(b, ownExtra);
    }
    Row all = RunTools(repository, ("tools " + shape + " all, " + tag).c_str(), s.records, s.receivers, 1,
                       s.rounds, s.burst, &b, &ownExtra);
    PrintRow(all, &raw);
    PrintBreakdown(b, ownExtra);
  }

  std::printf("load average after: %s\n", LoadAverage().c_str());
  const pid_t pid = server.Pid();
  server.Kill();
  std::printf("nats-server %d killed\n", static_cast<int>(pid));
  std::filesystem::remove_all(dir);
  return 0;
}
