// Load driver: many tools, several senders, to-all and to-name broadcasts
// mixed, and an account of what each receiver got.
//
// How to run: build the target broadcast_load_bench and start
// BUILD/bench/broadcast_load_bench [--tools N] [--senders M] [--count K]
// [--durable] [--restart term|kill] [--pace-us U]. The driver starts its own
// nats-server on a free 127.0.0.1 port (the binary TQB_NATS_SERVER names,
// else the Debian package's; with JetStream when --durable), keeps its
// registry hives, repository and server store in a temporary directory, and
// stops the server by its process id at the end.
//
// Threads: every tool (N receivers and M senders) is a service with a
// window on a thread of its own, in this process, as a host tool would
// have. Each sender broadcasts K messages from its window thread, unpaced
// unless --pace-us: even-numbered ones to all as a change log, odd-numbered
// ones as a selection list to one receiver by name (round robin, shifted
// per sender). Each message carries one record: element id = the sender's
// sequence number, type id = the sender's index, second id = the send time.
// A receiver's window notes, per sender, every sequence number it accepted
// (OnWmCopyData) and the one-way latency. --restart stops the server
// (SIGTERM) or kills it (SIGKILL) when half the messages are out and starts
// it again on the same port (and the same JetStream store).
//
// It reports, per receiver that saw a fault, how many messages were lost
// (expected and never accepted), duplicated (accepted twice) and out of
// order (accepted after a later one of the same sender), then the totals
// and latency percentiles. The exit status is 0 when nothing was lost,
// duplicated or out of order, 1 otherwise, 2 when it could not run.
//
// TQB_BENCH_OWN_MAIN: this driver has its own main.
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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/nats_server.h"
#include "bench_support.h"
#include "platform/repos/schema.h"
#include "platform/repos/sqlconnection.h"
#include "platform/win/wnd.h"
#include "tqbsvc/tqbsvc.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

struct Options {
  int tools = 10;
  int senders = 3;
  int count = 200;
  bool durable = false;
  std::string restart;  // "", "term" or "kill"
  int paceUs = 0;
};

// What one receiver accepted.
struct Account {
  std::mutex mutex;
  std::vector<std::vector<int64_t>> seqs;  // per sender, in the order accepted
  std::vector<double> latencyUs;
  std::atomic<int64_t> accepted{0};
  int64_t refused = 0;
};

constexpr UINT kSend = WM_APP + 1;
constexpr UINT kQuit = WM_APP + 2;

class Tool {
 public:
  Tool(const std::string& repository, const std::string& name, Account* account, int senders)
      : m_account(account) {
    if (m_account != nullptr) m_account->seqs.resize(static_cast<std::size_t>(senders));
    std::promise<bool> bound;
    m_thread = std::thread([this, repository, name, &bound] {
      m_hWnd = CreateWindowExA(0, ClassName(), name.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
      SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      CSqlConnection connection(repository.c_str());
      CTQbBroadcastSvc service(name.c_str(), m_hWnd);
      m_service = &service;
      bound.set_value(service.SetSQLConnection(&connection, CSqlNumber(1), CSqlNumber(1), CSqlNumber(1), 1) == 1);
      MSG m;
      while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
      m_service = nullptr;
      DestroyWindow(m_hWnd);
    });
    m_bound = bound.get_future().get();
  }
  ~Tool() {
    PostMessageA(m_hWnd, kQuit, 0, 0);
    m_thread.join();
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  bool Bound() const { return m_bound; }
  bool Ready(int ms) { return TQbBroadcastSvcFlush(*m_service, ms) == 1; }

  // Sends count messages on the window thread; returns when all were
  // handed to the service.
  void Send(int index, int count, int tools, int paceUs, std::atomic<int64_t>* sent) {
    m_job = [=, this] {
      CSqlNumber type(index + 1);
      for (int n = 0; n < count; ++n) {
        const auto start = Clock::now();
        CSqlNumber seq(n);
        CSqlNumber stamp(std::to_string(NowUs()).c_str());
        CString empty("");
        if (n % 2 == 0) {
          m_service->AddLogEntry(seq, &stamp, nullptr, type, empty, nullptr, nullptr, static_cast<TQbOpType>(1));
          m_service->BroadcastLog(nullptr, 1, 0);
        } else {
          const std::string target = ReceiverName((n / 2 + index) % tools);
          m_service->AddTarget(target.c_str());
          m_service->AddSelectListEntry(seq, &stamp, nullptr, type, empty, nullptr, nullptr);
          m_service->BroadcastSelectList(nullptr, 0, 0);
          m_service->DelTarget(target.c_str());
        }
        sent->fetch_add(1);
        if (paceUs > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(paceUs));
      }
    };
    SendMessageA(m_hWnd, kSend, 0, 0);
  }

  static std::string ReceiverName(int i) { return "load-recv-" + std::to_string(i); }

 private:
  static const char* ClassName() {
    static const char* name = [] {
      WNDCLASSA wc{};
      wc.lpfnWndProc = Proc;
      wc.lpszClassName = "Load.Tool";
      RegisterClassA(&wc);
      return "Load.Tool";
    }();
    return name;
  }

  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<Tool*>(GetWindowLongPtrA(h, GWLP_USERDATA));
    if (self == nullptr || self->m_service == nullptr) return DefWindowProcA(h, m, w, l);
    switch (m) {
      case WM_COPYDATA: {
        if (self->m_account == nullptr) return 1;  // a sender: what it gets is not counted
        CTQbBroadcastSvc& service = *self->m_service;
        if (service.OnWmCopyData(static_cast<unsigned int>(w), static_cast<long>(l), 0, 1) != 1) {
          std::lock_guard<std::mutex> lock(self->m_account->mutex);
          ++self->m_account->refused;
          return 1;
        }
        const int64_t now = NowUs();
        for (POSITION pos = service.GetFirstElementPosition(); pos != nullptr;) {
          CTQbElementDefn e;
          service.GetNextElement(pos, e);
          const long sender = static_cast<long>(*e.GetTypeId()) - 1;
          const int64_t seq = std::atoll(CStringOf(*e.GetElementId()).c_str());
          const int64_t sentAt = std::atoll(CStringOf(*e.GetSecondId()).c_str());
          std::lock_guard<std::mutex> lock(self->m_account->mutex);
          if (sender >= 0 && static_cast<std::size_t>(sender) < self->m_account->seqs.size())
            self->m_account->seqs[static_cast<std::size_t>(sender)].push_back(seq);
          self->m_account->latencyUs.push_back(static_cast<double>(now - sentAt));
        }
        self->m_account->accepted.fetch_add(1);
        return 1;
      }
      case kSend:
        self->m_job();
        return 0;
      case kQuit:
        PostQuitMessage(0);
        return 0;
      default:
        return DefWindowProcA(h, m, w, l);
    }
  }

  static std::string CStringOf(const CSqlNumber& n) {
    char buf[64] = {};
    n.to_char(buf, sizeof buf, nullptr);
    return buf;
  }

  Account* m_account;  // null for a sender
  std::thread m_thread;
  HWND m_hWnd = nullptr;
  CTQbBroadcastSvc* m_service = nullptr;
  bool m_bound = false;
  std::function<void()> m_job;
};

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
  return v[std::min(v.size(), std::max<std::size_t>(k, 1)) - 1];
}

using tqbbench::LoadAverage;

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&](int* v) {
      if (i + 1 >= argc) return false;
      *v = std::atoi(argv[++i]);
      return *v >= 0;
    };
    if (a == "--tools" && next(&o->tools) && o->tools > 0) continue;
    if (a == "--senders" && next(&o->senders) && o->senders > 0) continue;
    if (a == "--count" && next(&o->count) && o->count > 0) continue;
    if (a == "--pace-us" && next(&o->paceUs)) continue;
    if (a == "--durable") {
      o->durable = true;
      continue;
    }
    if (a == "--restart" && i + 1 < argc) {
      o->restart = argv[++i];
      if (o->restart == "term" || o->restart == "kill") continue;
    }
    std::fprintf(stderr,
                 "usage: broadcast_load_bench [--tools N] [--senders M] [--count K] [--durable] "
                 "[--restart term|kill] [--pace-us U]\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) return 2;
  char pattern[] = "/tmp/tqb-load-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::string dir = pattern;
  std::ofstream(dir + "/vorkel.key") << "SOFTWARE\\VORKEL\\TOOLS\n";
  ::setenv("TQB_MACHINE_HIVE", (dir + "/machine.reg").c_str(), 1);
  ::setenv("TQB_USER_HIVE", (dir + "/user.reg").c_str(), 1);
  if (o.durable) ::setenv("TQB_BROADCAST_DURABLE", "1", 1);

  tqbtest::NatsServer server;
  if (o.durable) server.EnableJetStream();
  if (!server.Start()) {
    std::fprintf(stderr, "broadcast_load_bench: %s\n", server.Error().c_str());
    return 2;
  }
  const std::string repository = dir + "/repository.db";
  if (!tqbbench::MakeRepository(repository, "10ad0000-b0b0-4c4c-8d8d-000000000001", server.Port())) {
    std::fprintf(stderr, "broadcast_load_bench: cannot create %s\n", repository.c_str());
    return 2;
  }
  std::printf("%d receivers, %d senders x %d broadcasts (to all and by name alternately)%s%s%s; load average %s\n",
              o.tools, o.senders, o.count, o.durable ? ", durable" : "",
              o.restart.empty() ? "" : ", server restarted (SIG", o.restart.empty() ? "" : (o.restart == "kill" ? "KILL)" : "TERM)"),
              LoadAverage().c_str());
  std::fflush(stdout);

  std::vector<std::unique_ptr<Account>> accounts;
  std::vector<std::unique_ptr<Tool>> receivers, senders;
  for (int i = 0; i < o.tools; ++i) {
    accounts.push_back(std::make_unique<Account>());
    receivers.push_back(std::make_unique<Tool>(repository, Tool::ReceiverName(i), accounts.back().get(), o.senders));
  }
  for (int s = 0; s < o.senders; ++s)
    senders.push_back(std::make_unique<Tool>(repository, "load-send-" + std::to_string(s), nullptr, o.senders));
  for (auto* group : {&receivers, &senders})
    for (auto& t : *group)
      if (!t->Bound() || !t->Ready(15000)) {
        std::fprintf(stderr, "broadcast_load_bench: a tool did not get ready\n");
        return 2;
      }

  // What each receiver should accept: every broadcast to all, and the
  // selection lists addressed to it.
  std::vector<std::vector<std::vector<int64_t>>> expected(
      static_cast<std::size_t>(o.tools), std::vector<std::vector<int64_t>>(static_cast<std::size_t>(o.senders)));
  int64_t expectedTotal = 0;
  for (int s = 0; s < o.senders; ++s)
    for (int n = 0; n < o.count; ++n)
      for (int r = 0; r < o.tools; ++r)
        if (n % 2 == 0 || (n / 2 + s) % o.tools == r) {
          expected[static_cast<std::size_t>(r)][static_cast<std::size_t>(s)].push_back(n);
          ++expectedTotal;
        }

  std::atomic<int64_t> sent{0};
  const int64_t totalSends = static_cast<int64_t>(o.senders) * o.count;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < o.senders; ++s)
    threads.emplace_back([&, s] { senders[static_cast<std::size_t>(s)]->Send(s, o.count, o.tools, o.paceUs, &sent); });
  if (!o.restart.empty()) {
    while (sent.load() < totalSends / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (o.restart == "kill") {
      server.Kill();
    } else {
      server.Stop();
    }
    if (!server.Restart()) {
      std::fprintf(stderr, "broadcast_load_bench: the server did not start again: %s\n", server.Error().c_str());
      return 2;
    }
  }
  for (auto& t : threads) t.join();
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& t : senders) t->Ready(30000);

  // Until everything expected arrived, or nothing more came for a while.
  auto acceptedTotal = [&] {
    int64_t n = 0;
    for (auto& a : accounts) n += a->accepted.load();
    return n;
  };
  int64_t last = -1;
  auto lastChange = Clock::now();
  while (acceptedTotal() < expectedTotal) {
    const int64_t now = acceptedTotal();
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    } else if (Clock::now() - lastChange > std::chrono::seconds(10)) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // duplicates would come now
  const double allSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  int64_t lost = 0, duplicated = 0, late = 0, refused = 0, got = 0;
  std::vector<double> latencies;
  for (int r = 0; r < o.tools; ++r) {
    Account& a = *accounts[static_cast<std::size_t>(r)];
    std::lock_guard<std::mutex> lock(a.mutex);
    int64_t rl = 0, rd = 0, ro = 0;
    for (int s = 0; s < o.senders; ++s) {
      const auto& seen = a.seqs[static_cast<std::size_t>(s)];
      const auto& want = expected[static_cast<std::size_t>(r)][static_cast<std::size_t>(s)];
      std::map<int64_t, int> counts;
      int64_t highest = -1;
      for (int64_t q : seen) {
        if (++counts[q] > 1) ++rd;
        if (q < highest) ++ro;
        highest = std::max(highest, q);
      }
      for (int64_t q : want)
        if (counts.find(q) == counts.end()) ++rl;
      got += static_cast<int64_t>(seen.size());
    }
    if (rl != 0 || rd != 0 || ro != 0 || a.refused != 0)
      std::printf("receiver %d: lost %lld, duplicated %lld, out of order %lld, refused %lld\n", r,
                  static_cast<long long>(rl), static_cast<long long>(rd), static_cast<long long>(ro),
                  static_cast<long long>(a.refused));
    lost += rl;
    duplicated += rd;
    late += ro;
    refused += a.refused;
    latencies.insert(latencies.end(), a.latencyUs.begin(), a.latencyUs.end());
  }
  std::printf("expected %lld deliveries, accepted %lld: lost %lld, duplicated %lld, out of order %lld, refused %lld\n",
              static_cast<long long>(expectedTotal), static_cast<long long>(got), static_cast<long long>(lost),
              static_cast<long long>(duplicated), static_cast<long long>(late), static_cast<long long>(refused));
  std::printf("sending took %.2f s (%.0f broadcasts/s), all deliveries %.2f s (%.0f deliveries/s)\n", sendSeconds,
              static_cast<double>(totalSends) / sendSeconds, allSeconds, static_cast<double>(got) / allSeconds);
  std::printf("latency (us): p50 %.0f, p90 %.0f, p99 %.0f, max %.0f; load average %s\n",
              Percentile(latencies, 0.50), Percentile(latencies, 0.90), Percentile(latencies, 0.99),
              Percentile(latencies, 1.0), LoadAverage().c_str());
  std::fflush(stdout);

  senders.clear();
  receivers.clear();
  server.Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return lost == 0 && duplicated == 0 && late == 0 && refused == 0 ? 0 : 1;
}
