// What whole processes pay: the wall time of one `tqb send` beside the
// least a libnats program needs for the same (connect, publish, flush), and
// the CPU and memory a receiving tool spends per delivered broadcast beside
// a bare libnats subscriber.
//
// How to run: build the targets process_cost_bench and tqb, then start
// BUILD/bench/process_cost_bench [--quick] [--memory [N]]; --memory
// measures the memory figure alone, after N messages (10 by default), and
// with TQB_MALLOC_INFO set each receiver writes malloc_info(3)'s account of
// its arenas to standard error. The driver starts its own
// nats-server on a free 127.0.0.1 port and keeps its hives and repositories
// in a temporary directory; both go at the end (the server by its pid).
//
// Every measured process is a fresh exec, never a fork of this one, so each
// starts as a user's process would: the minimal publisher and the receivers
// are this same binary started again in a child mode. The two programs of a
// pair run in turn, so a change of the machine's load reaches both.
//
// Receivers: each child subscribes, says "ready" once the server has its
// subscriptions, takes COUNT messages and then reports its CPU time (user +
// system, getrusage) and resident memory (VmRSS, VmHWM) read at ready and at
// the end. The sender is this process: raw libnats for the bare subscriber,
// a bound service broadcasting to the child's name for the tool, with the
// same payload (a message of 1 record, or of 9999 for the memory figure).
// A third receiver, the bare subscriber that hands each message to a window
// of its main thread as WM_COPYDATA, is the floor the delivery's contract
// sets: what the tool costs beyond it is the library's own.
// Paced sends (one every 500 us) show the cost of a message handled alone,
// which is what a desktop sees; an unpaced burst shows it with batching.
//
// TQB_BENCH_OWN_MAIN: this driver has its own main.
#include <malloc.h>
#include <nats/nats.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/nats_server.h"
#include "bench_support.h"
#include "bench_tool.h"
#include "broadcast/message_format.h"
#include "broadcast/svc_access.h"
#include "platform/client/tqbclient.h"
#include "platform/repos/schema.h"
#include "platform/repos/sqlconnection.h"
#include "platform/win/wnd.h"
#include "tqbsvc/tqbsvc.h"

#ifndef TQB_TOOL_PATH
#error "TQB_TOOL_PATH names the tqb binary"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using tqbbench::LoadAverage;

// VmRSS and VmHWM of this process, in KiB.
void Memory(long& rss, long& hwm) {
  std::ifstream in("/proc/self/status");
  std::string line;
  rss = hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
  }
}

double CpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// ---- child modes -------------------------------------------------------------

// Counts deliveries; the main thread waits for the total.
struct Counter {
  std::atomic<long> n{0};
  long want = 0;
  std::promise<void> done;
  void Arrived() {
    if (++n == want) done.set_value();
  }
};

void Report(double cpu0, long rss0, long want) {
  const double cpu1 = CpuMicros();
  long rss1 = 0, hwm1 = 0;
  Memory(rss1, hwm1);
  // What the allocator holds: in use, and freed but kept in its arenas.
  const struct mallinfo2 heap = mallinfo2();
  if (std::getenv("TQB_MALLOC_INFO") != nullptr) malloc_info(0, stderr);
  std::printf("done cpu_us_per_msg=%.2f rss0_kb=%ld rss_kb=%ld hwm_kb=%ld used_kb=%zu free_kb=%zu\n",
              (cpu1 - cpu0) / static_cast<double>(want), rss0, rss1, hwm1, (heap.uordblks + heap.hblkhd) / 1024,
              heap.fordblks / 1024);
  std::fflush(stdout);
}

int BareSubscriber(const char* url, const char* subject, long want) {
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  Counter counter;
  counter.want = want;
  if (natsConnection_ConnectTo(&nc, url) != NATS_OK) return 1;
  auto onMsg = [](natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    static_cast<Counter*>(closure)->Arrived();
    natsMsg_Destroy(msg);
  };
  if (natsConnection_Subscribe(&sub, nc, subject, onMsg, &counter) != NATS_OK) return 1;
  natsConnection_Flush(nc);
  long rss0 = 0, hwm0 = 0;
  Memory(rss0, hwm0);
  const double cpu0 = CpuMicros();
  std::printf("ready\n");
  std::fflush(stdout);
  if (counter.done.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) return 1;
  Report(cpu0, rss0, want);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  return 0;
}

// Says "ready", pumps this thread's window messages until `want` have
// arrived (at most 120 s), and reports the CPU and memory spent since ready.
// The delivery thread finishes with the last message (frees what it held)
// after the window has it: measured once it has.
bool PumpAndReport(Counter& counter, std::future<void>& done, long want) {
  long rss0 = 0, hwm0 = 0;
  Memory(rss0, hwm0);
  const double cpu0 = CpuMicros();
  std::printf("ready\n");
  std::fflush(stdout);
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  MSG m;
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready && Clock::now() < deadline) {
    if (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessageA(&m);
    } else {
      pollfd p{GetQueueEventFd(), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
  if (counter.n.load() < want) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Report(cpu0, rss0, want);
  return true;
}

// The bare subscriber plus the one hand-off a delivery needs: each message
// sent as WM_COPYDATA to a window of the main thread, which pumps as the
// tool's does. What the tool costs beyond it is the library's own.
Counter* g_hopCounter = nullptr;

LRESULT HopProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA) {
    g_hopCounter->Arrived();
    return 1;
  }
  return DefWindowProcA(h, m, w, l);
}

int BareHopSubscriber(const char* url, const char* subject, long want) {
  static HWND hWnd = CreateWindowExA(0, tqbbench::WindowClass("Cost.Hop", HopProc), "hop", 0, 0, 0,
                                     0, 0, nullptr, nullptr, nullptr, nullptr);
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  Counter counter;
  counter.want = want;
  g_hopCounter = &counter;
  std::future<void> done = counter.done.get_future();
  if (natsConnection_ConnectTo(&nc, url) != NATS_OK) return 1;
  auto onMsg = [](natsConnection*, natsSubscription*, natsMsg* msg, void*) {
    COPYDATASTRUCT cds{0, static_cast<DWORD>(natsMsg_GetDataLength(msg)), const_cast<char*>(natsMsg_GetData(msg))};
    SendMessageTimeoutA(hWnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_BLOCK | SMTO_ABORTIFHUNG, 5000,
                        nullptr);
    natsMsg_Destroy(msg);
  };
  if (natsConnection_Subscribe(&sub, nc, subject, onMsg, nullptr) != NATS_OK) return 1;
  natsConnection_Flush(nc);
  if (!PumpAndReport(counter, done, want)) return 1;
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  return 0;
}

Counter* g_toolCounter = nullptr;
CTQbBroadcastSvc* g_toolService = nullptr;

LRESULT ToolProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_COPYDATA && g_toolService != nullptr) {
    if (g_toolService->OnWmCopyData(static_cast<unsigned int>(w), static_cast<long>(l), 0, 1) == 1)
      g_toolCounter->Arrived();
    return 1;
  }
  return DefWindowProcA(h, m, w, l);
}

// A host tool: its window and service on the main thread, pumping messages.
int ToolReceiver(const char* repository, const char* name, long want) {
  HWND hWnd = CreateWindowExA(0, tqbbench::WindowClass("Cost.Tool", ToolProc), name, 0, 0, 0, 0, 0,
                              nullptr, nullptr, nullptr, nullptr);
  Counter counter;
  counter.want = want;
  g_toolCounter = &counter;
  std::future<void> done = counter.done.get_future();
  CSqlConnection connection(repository);
  CTQbBroadcastSvc service(name, hWnd);
  g_toolService = &service;
  if (service.SetSQLConnection(&connection, CSqlNumber(7), CSqlNumber(1), CSqlNumber(3), 1) != 1) return 1;
  if (TQbClientFlush(*TQbSvcClientOf(service), 5000) != 1) return 1;
  if (!PumpAndReport(counter, done, want)) return 1;
  g_toolService = nullptr;
  return 0;
}

int MinimalPublisher(const char* url) {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, url) != NATS_OK) return 1;
  static const char payload[676] = {};
  natsConnection_Publish(nc, "cost.minimal", payload, sizeof payload);
  const natsStatus s = natsConnection_Flush(nc);
  natsConnection_Destroy(nc);
  return s == NATS_OK ? 0 : 1;
}

// ---- the parent ----------------------------------------------------------------

std::string Self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A started child whose standard output the parent reads line by line.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;
  bool Start(const std::vector<std::string>& args) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out = fdopen(fds[0], "r");
    return pid > 0;
  }
  std::string Line() {
    char buf[512];
    if (out == nullptr || std::fgets(buf, sizeof buf, out) == nullptr) return "";
    return buf;
  }
  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    if (out != nullptr) std::fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
};

// Wall time of one run of a command, in milliseconds; -1 when it failed.
double RunOnce(const std::vector<std::string>& args) {
  const auto t0 = Clock::now();
  Child c;
  if (!c.Start(args)) return -1;
  while (!c.Line().empty()) {
  }
  const int rc = c.Wait();
  return rc == 0 ? Seconds(t0, Clock::now()) * 1e3 : -1;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string MakeRepository(const std::string& dir, int port, int index) {
  const std::string path = dir + "/repository-" + std::to_string(index) + ".db";
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "c0570000-b0b0-4c4c-8d8d-%012d", index);
  if (!tqbbench::MakeRepository(path, uuid, port)) {
    std::fprintf(stderr, "cannot create the repository %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

struct Cost {
  double cpuPerMsg = 0;
  long rss0 = 0, rss = 0, hwm = 0;
  size_t used = 0, free = 0;
};

bool ParseDone(const std::string& line, Cost& c) {
  return std::sscanf(line.c_str(), "done cpu_us_per_msg=%lf rss0_kb=%ld rss_kb=%ld hwm_kb=%ld used_kb=%zu free_kb=%zu", &c.cpuPerMsg,
                     &c.rss0, &c.rss, &c.hwm, &c.used, &c.free) == 6;
}

// A sending tool in this process: a window that is never pumped (broadcasts
// to a name do not reach it) and a bound service.
class Sender {
 public:
  Sender(const std::string& repository, int records) : m_connection(repository.c_str()) {
    m_hWnd = CreateWindowExA(0, tqbbench::WindowClass("Cost.Sender", DefWindowProcA), "sender", 0,
                             0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    m_service = std::make_unique<CTQbBroadcastSvc>("cost-sender", m_hWnd);
    m_ok = m_service->SetSQLConnection(&m_connection, CSqlNumber(7), CSqlNumber(1), CSqlNumber(3), 1) == 1;
    m_records = records;
  }
  bool ok() const { return m_ok; }
  void Send(const char* target) {
    for (int i = 0; i < m_records; ++i) {
      CSqlNumber id(100000 + i);
      m_service->AddLogEntry(id, CSqlNumber(12), TQbOpType(1));
    }
    if (m_target != target) {
      m_service->AddTarget(target);
      m_target = target;
    }
    m_service->BroadcastLog(nullptr, 0, 0);  // to the targets only
  }
  bool Flush() { return TQbClientFlush(*TQbSvcClientOf(*m_service), 10000) == 1; }

 private:
  CSqlConnection m_connection;
  HWND m_hWnd = nullptr;
  std::unique_ptr<CTQbBroadcastSvc> m_service;
  bool m_ok = false;
  int m_records = 1;
  std::string m_target;
};

void Pace(bool paced) {
  if (paced) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

// One receiving child of the given mode taking `count` messages that send() makes.
template <typename SendFn>
bool Receive(const std::vector<std::string>& args, long count, bool paced, SendFn send, Cost& cost) {
  Child c;
  if (!c.Start(args) || c.Line().rfind("ready", 0) != 0) {
    std::fprintf(stderr, "receiver did not start: %s\n", args[1].c_str());
    return false;
  }
  for (long i = 0; i < count; ++i) {
    send();
    Pace(paced);
  }
  const std::string line = c.Line();
  const int rc = c.Wait();
  return rc == 0 && ParseDone(line, cost);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--bare-subscriber") == 0) return BareSubscriber(argv[2], argv[3], std::atol(argv[4]));
  if (argc == 5 && std::strcmp(argv[1], "--bare-hop") == 0) return BareHopSubscriber(argv[2], argv[3], std::atol(argv[4]));
  if (argc == 5 && std::strcmp(argv[1], "--tool") == 0) return ToolReceiver(argv[2], argv[3], std::atol(argv[4]));
  if (argc == 3 && std::strcmp(argv[1], "--minimal-publisher") == 0) return MinimalPublisher(argv[2]);
  const bool quick = argc == 2 && std::strcmp(argv[1], "--quick") == 0;
  const bool memoryOnly = argc >= 2 && std::strcmp(argv[1], "--memory") == 0;
  const long memoryCount = memoryOnly && argc == 3 ? std::atol(argv[2]) : 10;
  if ((argc > 1 && !quick && !memoryOnly) || argc > 3 || memoryCount < 1) {
    std::fprintf(stderr, "usage: %s [--quick | --memory [N]]\n", argv[0]);
    return 2;
  }

  char pattern[] = "/tmp/tqb-cost-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  ::setenv("TQB_MACHINE_HIVE", (dir + "/machine.reg").c_str(), 1);
  ::setenv("TQB_USER_HIVE", (dir + "/user.reg").c_str(), 1);
  tqbtest::NatsServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "cannot start nats-server: %s\n", server.Error().c_str());
    return 1;
  }
  std::printf("nats-server pid %d on %s; load average before: %s\n", static_cast<int>(server.Pid()),
              server.Url().c_str(), LoadAverage().c_str());
  const std::string self = Self();
  const std::string repository = MakeRepository(dir, server.Port(), 1);

  // 1. tqb send against the least a libnats program needs.
  const int runs = memoryOnly ? 0 : quick ? 7 : 25;
  std::vector<double> tool, minimal;
  for (int i = 0; i < runs; ++i) {
    const double a = RunOnce({TQB_TOOL_PATH, "send", "--repo", repository, "--name", "cost-cli", "--to", "nobody", "1:12"});
    const double b = RunOnce({self, "--minimal-publisher", server.Url()});
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "a sending process failed\n");
      return 1;
    }
    tool.push_back(a);
    minimal.push_back(b);
  }
  if (runs > 0)
    std::printf("process wall, median of %d: tqb send %.2f ms, minimal libnats publisher %.2f ms, ratio x%.2f\n",
                runs, Median(tool), Median(minimal), Median(tool) / Median(minimal));

  // 2. CPU per delivered 1-record message, and 3. memory after 9999-record messages.
  Sender one(repository, 1);
  natsConnection* raw = nullptr;
  if (!one.ok() || natsConnection_ConnectTo(&raw, server.Url().c_str()) != NATS_OK) {
    std::fprintf(stderr, "cannot set up the senders\n");
    return 1;
  }
  const long count = quick ? 400 : 2000;
  const std::string oneText(676, 'x');
  for (bool paced : {true, false}) {
    if (memoryOnly) break;
    Cost bare, hop, toolCost;
    const bool okBare = Receive({self, "--bare-subscriber", server.Url(), "cost.bare", std::to_string(count)}, count, paced,
                                [&] { natsConnection_Publish(raw, "cost.bare", oneText.data(), 676); }, bare);
    const bool okHop = Receive({self, "--bare-hop", server.Url(), "cost.hop", std::to_string(count)}, count, paced,
                               [&] { natsConnection_Publish(raw, "cost.hop", oneText.data(), 676); }, hop);
    const bool okTool = Receive({self, "--tool", repository, "cost-receiver", std::to_string(count)}, count, paced,
                                [&] { one.Send("cost-receiver"); }, toolCost);
    if (!okBare || !okHop || !okTool) {
      std::fprintf(stderr, "a receiver failed\n");
      return 1;
    }
    std::printf("CPU per delivered 1-record message (%s, %ld messages): tool %.2f us, bare subscriber %.2f us, ratio x%.2f; "
                "bare subscriber + window hand-off %.2f us, tool to it x%.2f\n",
                paced ? "paced 500 us" : "unpaced", count, toolCost.cpuPerMsg, bare.cpuPerMsg,
                toolCost.cpuPerMsg / bare.cpuPerMsg, hop.cpuPerMsg, toolCost.cpuPerMsg / hop.cpuPerMsg);
  }
  // Memory: through this 1 MB server, and through one with the maximum
  // payload tqb notifier gives its server (8 MB). A tool sends a text of
  // more than 1 MiB in parts either way; another libnats program would send
  // it whole through the second.
  tqbtest::NatsServer big8(8 << 20);
  if (!big8.Start()) {
    std::fprintf(stderr, "cannot start the second nats-server: %s\n", big8.Error().c_str());
    return 1;
  }
  const long bigCount = memoryOnly ? memoryCount : quick ? 3 : 10;
  const double textKb = static_cast<double>(MessageLength(9999)) / 1024.0;
  int index = 1;
  for (const tqbtest::NatsServer* s : {&server, &big8}) {
    const std::string repo = MakeRepository(dir, s->Port(), ++index);
    Sender big(repo, 9999);
    Cost mem;
    if (!big.ok() || !Receive({self, "--tool", repo, "cost-receiver", std::to_string(bigCount)}, bigCount, false,
                              [&] {
                                big.Send("cost-receiver");
                                big.Flush();  // one large message in flight at a time
                              },
                              mem)) {
      std::fprintf(stderr, "the memory receiver failed\n");
      return 1;
    }
    std::printf("receiving tool after %ld messages of 9999 records (%.0f KiB each, %s): resident %+ld KiB since ready "
                "(%.2f texts), peak %ld KiB (%.2f texts above the ready size)\n",
                bigCount, textKb, s == &server ? "through a 1 MB server" : "through an 8 MB server, as tqb notifier's",
                mem.rss - mem.rss0, static_cast<double>(mem.rss - mem.rss0) / textKb, mem.hwm,
                static_cast<double>(mem.hwm - mem.rss0) / textKb);
    std::printf("  its allocator then: %zu KiB in use (%.2f texts), %zu KiB freed but kept (%.2f texts)\n", mem.used,
                static_cast<double>(mem.used) / textKb, mem.free, static_cast<double>(mem.free) / textKb);
  }
  big8.Kill();

  natsConnection_Destroy(raw);
  std::printf("load average after: %s\n", LoadAverage().c_str());
  const pid_t pid = server.Pid();
  server.Kill();
  std::printf("nats-server %d killed\n", static_cast<int>(pid));
  std::filesystem::remove_all(dir);
  return 0;
}
