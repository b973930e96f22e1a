// Load driver: many tools, several senders, to-all and to-name broadcasts
// mixed, and an account of what each receiver got.
//
// How to run: build the target broadcast_load_bench (and tqb for
// --processes) and start
// BUILD/bench/broadcast_load_bench [--tools N] [--senders M] [--count K]
// [--records R] [--durable] [--restart term|kill] [--pace-us U]
// [--processes] [--stop S] [--stop-ms T] [--disk MIB [--fill LEAVE]] [--keep] [--shared].
// The driver starts its own nats-server on a free 127.0.0.1 port (the
// binary TQB_NATS_SERVER names, else the Debian package's; with JetStream
// when --durable), keeps its registry hives, repository and server store in
// a temporary directory (left in place with --keep, with the watchers'
// standard error and the server's log), and stops the server by its
// process id at the end. With --shared the server is a shared notifier
// instead (`tqb notifier --shared`, TLS, the repository admitted with its
// own key; load_server.h).
//
// Full disk (--disk MIB, root only, durable): the notifier is `tqb
// notifier` of this build tree with its JetStream store on a tmpfs of MIB
// MiB in a mount namespace of the driver's own (full_disk.h), so its store
// limit and stream sizing are what the tools meet; --fill LEAVE writes a
// file beside the store when half the messages are out, until LEAVE MiB
// are free, and removes it --fill-ms later (5000 by default). The report adds the notifier's own log lines (warnings,
// restarts), the space left and the notifier's exit status at SIGTERM.
//
// Senders: M tools in this process, each a service with a window on a
// thread of its own, as a host tool would have. Each broadcasts K messages
// from its window thread, unpaced unless --pace-us (one message every U
// microseconds per sender): even-numbered ones to all as a change log,
// odd-numbered ones as a selection list to one receiver by name (round
// robin, shifted per sender). Each message carries R records (1 unless
// --records; 100 make a message of about 47 KB), all with element id = the
// sender's sequence number, type id = the sender's index + 1, second id =
// the send time (steady clock, microseconds) and aux number = the record's
// index. Every BroadcastLog / BroadcastSelectList call is timed: that is
// how long the host's thread was held.
//
// Receivers: N tools, by default in this process as the senders are, a
// window thread each whose WM_COPYDATA handler notes (OnWmCopyData) per
// sender every sequence number accepted and the one-way latency. With
// --processes each receiver is a `tqb watch` process instead (the tqb of
// this build tree) with the driver's environment (hives, durable mode) and
// the same repository, hence the same notifier; a reader thread per process
// takes the JSON lines it prints, and the latency runs to the moment the
// driver read the line (so it includes the watcher's printing and the
// pipe). Each process dies with the driver (PR_SET_PDEATHSIG) and is
// stopped by its process id at the end.
//
// Events when half the messages are out: --restart stops the server
// (SIGTERM) or kills it (SIGKILL) and starts it again on the same port (and
// the same JetStream store); --stop S stops receivers 0..S-1 for T ms
// (--stop-ms, 3000 by default). With --processes that is SIGSTOP and
// SIGCONT, so the stopped tool takes nothing from its socket and the server
// cuts it off once its write deadline passes. In one process a stopped
// receiver is its window thread blocked for that while: its connection
// still reads, so that is only a host that does not pump its queue.
//
// It reports, per receiver that saw a fault, how many messages were lost
// (expected and never accepted), duplicated (accepted twice), out of order
// (accepted after a later one of the same sender) and refused (not
// accepted, or not of R records), with the first runs of lost numbers and
// the first numbers out of order, then the totals, latency percentiles
// (with --stop also of the receivers that were not stopped, apart), and the
// longest broadcast call. The exit status is 0 when nothing was lost,
// duplicated, out of order or refused, 1 otherwise, 2 when it could not
// run. What a stopped receiver lost does not count, except for a durable
// watch process: core delivery is at most once and the server cut that tool
// off, and a window that does not answer within 2 s loses that message.
//
// TQB_BENCH_OWN_MAIN: this driver has its own main.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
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
#include <string_view>
#include <thread>
#include <vector>

#include "../tests/support/nats_server.h"
#include "bench_support.h"
#include "bench_tool.h"
#include "load_server.h"
#include "full_disk.h"
#include "broadcast/message_format.h"
#include "platform/repos/schema.h"
#include "platform/repos/sqlconnection.h"
#include "platform/win/wnd.h"
#include "tqbsvc/tqbsvc.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Options {
  int tools = 10;
  int senders = 3;
  int count = 200;
  int records = 1;
  bool durable = false;
  std::string restart;  // "", "term" or "kill"
  int paceUs = 0;
  bool processes = false;
  bool keep = false;  // leave the temporary directory (hives, repository, watchers' standard error)
  bool shared = false;  // through a shared notifier (load_server.h)
  int stop = 0;
  int stopMs = 3000;
  int diskMiB = 0;     // --disk: the store on a tmpfs of this size, under tqb notifier
  int fillLeave = -1;  // --fill: MiB left free by a filler at half time
  int fillMs = 5000;   // --fill-ms: how long the filler stays
};

// What one receiver accepted.
struct Account {
  std::mutex mutex;
  std::vector<std::vector<int64_t>> seqs;  // per sender, in the order accepted
  std::vector<double> latencyUs;
  std::atomic<int64_t> accepted{0};
  int64_t refused = 0;
  int records = 1;

  Account(int senders, int recordsPerMessage)
      : seqs(static_cast<std::size_t>(senders)), records(recordsPerMessage) {}

  // One accepted message: its first record's fields and how many it had.
  void Note(int64_t sender, int64_t seq, int64_t sentAt, int64_t count, int64_t now) {
    std::lock_guard<std::mutex> lock(mutex);
    if (count != records || sender < 0 || static_cast<std::size_t>(sender) >= seqs.size()) {
      ++refused;
    } else {
      seqs[static_cast<std::size_t>(sender)].push_back(seq);
      latencyUs.push_back(static_cast<double>(now - sentAt));
    }
    accepted.fetch_add(1);
  }
  void Refused() {
    std::lock_guard<std::mutex> lock(mutex);
    ++refused;
  }
};

constexpr UINT kSend = WM_APP + 1;
constexpr UINT kBlock = WM_APP + 3;  // wParam: milliseconds the window thread sleeps

std::string ReceiverName(int i) {
  return "load-recv-" + std::to_string(i);
}

// A tool in this process: a window on a thread of its own and a bound
// service. A receiver (account not null) notes what it accepts; a sender
// broadcasts when told to.
class Tool : public tqbbench::HostTool {
 public:
  Tool(const std::string& repository, const std::string& name, Account* account)
      : m_account(account) {
    Start("Load.Tool", repository, name, CSqlNumber(1), CSqlNumber(1), CSqlNumber(1));
  }
  ~Tool() override { Stop(); }

  bool Ready(int ms) { return TQbBroadcastSvcFlush(*service(), ms) == 1; }
  // The window thread does nothing else for ms milliseconds.
  void Block(int ms) { PostMessageA(hwnd(), kBlock, static_cast<WPARAM>(ms), 0); }

  // Sends count messages of records records on the window thread; returns
  // when all were handed to the service. The time of every broadcast call
  // goes to callUs.
  void Send(int index, int count, int records, int tools, int paceUs, std::atomic<int64_t>* sent,
            std::vector<double>* callUs) {
    m_job = [=, this] {
      CTQbBroadcastSvc* svc = service();
      CSqlNumber type(index + 1);
      CString empty("");
      callUs->reserve(static_cast<std::size_t>(count));
      for (int n = 0; n < count; ++n) {
        const auto start = Clock::now();
        CSqlNumber seq(n);
        CSqlNumber stamp(std::to_string(NowUs()).c_str());
        const bool toAll = n % 2 == 0;
        const std::string target = ReceiverName((n / 2 + index) % tools);
        if (!toAll) svc->AddTarget(target.c_str());
        for (int k = 0; k < records; ++k) {
          CSqlNumber aux(k);
          if (toAll) {
            svc->AddLogEntry(seq, &stamp, &aux, type, empty, nullptr, nullptr,
                             static_cast<TQbOpType>(1));
          } else {
            svc->AddSelectListEntry(seq, &stamp, &aux, type, empty, nullptr, nullptr);
          }
        }
        const auto call = Clock::now();
        if (toAll) {
          svc->BroadcastLog(nullptr, 1, 0);
        } else {
          svc->BroadcastSelectList(nullptr, 0, 0);
        }
        callUs->push_back(std::chrono::duration<double, std::micro>(Clock::now() - call).count());
        if (!toAll) svc->DelTarget(target.c_str());
        sent->fetch_add(1);
        if (paceUs > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(paceUs));
      }
    };
    SendMessageA(hwnd(), kSend, 0, 0);
  }

 private:
  LRESULT OnMessage(CTQbBroadcastSvc& service, UINT m, WPARAM w, LPARAM l) override {
    switch (m) {
      case WM_COPYDATA: {
        if (m_account == nullptr) return 1;  // a sender: what it gets is not counted
        if (service.OnWmCopyData(static_cast<unsigned int>(w), static_cast<long>(l), 0, 1) != 1) {
          m_account->Refused();
          return 1;
        }
        const int64_t now = NowUs();
        int64_t count = 0, sender = -1, seq = -1, sentAt = 0;
        for (POSITION pos = service.GetFirstElementPosition(); pos != nullptr; ++count) {
          CTQbElementDefn e;
          service.GetNextElement(pos, e);
          if (count > 0) continue;
          sender = static_cast<long>(*e.GetTypeId()) - 1;
          seq = std::atoll(CStringOf(*e.GetElementId()).c_str());
          sentAt = std::atoll(CStringOf(*e.GetSecondId()).c_str());
        }
        m_account->Note(sender, seq, sentAt, count, now);
        return 1;
      }
      case kSend:
        m_job();
        return 0;
      case kBlock:
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(w)));
        return 0;
      default:
        return DefWindowProcA(hwnd(), m, w, l);
    }
  }

  static std::string CStringOf(const CSqlNumber& n) {
    char buf[64] = {};
    n.to_char(buf, sizeof buf, nullptr);
    return buf;
  }

  Account* m_account;  // null for a sender
  std::function<void()> m_job;
};

// The number after "key": at or after from in a JSON line of tqb watch
// (numbers of records print as quoted texts, the header's as numbers);
// false when the key is missing or its value is not an integer. *end is
// where the value ended.
bool IntField(std::string_view line, std::size_t from, std::string_view key, int64_t* value,
              std::size_t* end = nullptr) {
  std::string pattern;
  pattern.reserve(key.size() + 3);
  pattern.append("\"").append(key).append("\":");
  std::size_t at = line.find(pattern, from);
  if (at == std::string_view::npos) return false;
  at += pattern.size();
  if (at < line.size() && line[at] == '"') ++at;
  const auto [p, ec] = std::from_chars(line.data() + at, line.data() + line.size(), *value);
  if (ec != std::errc()) return false;
  if (end != nullptr) *end = static_cast<std::size_t>(p - line.data());
  return true;
}

// A receiver that is a `tqb watch` process, its standard output read by a
// thread of the driver's.
class WatchProcess {
 public:
  explicit WatchProcess(Account* account) : m_account(account) {}
  ~WatchProcess() { Stop(); }
  WatchProcess(const WatchProcess&) = delete;
  WatchProcess& operator=(const WatchProcess&) = delete;

  // Starts it; call from the thread that lives as long as the driver (the
  // process dies when the thread that forked it ends).
  bool Start(const std::string& tqb, const std::string& repository, const std::string& name,
             const std::string& errPath) {
    m_errPath = errPath;
    std::vector<std::string> args = {tqb, "watch", "--repo", repository, "--name", name};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec: the driver has threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the driver is gone already
      ::dup2(fds[1], 1);
      if (err >= 0) ::dup2(err, 2);
      if (in >= 0) ::dup2(in, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    if (err >= 0) ::close(err);
    if (in >= 0) ::close(in);
    if (pid < 0) {
      ::close(fds[0]);
      return false;
    }
    m_pid = pid;
    m_fd = fds[0];
    m_reader = std::thread([this] { Read(); });
    return true;
  }

  // Until it printed its ready line (false after ms or when it ended).
  bool WaitReady(int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_ready || m_ended; });
    return m_ready;
  }

  void Signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
  }

  // SIGTERM (tqb watch then ends as at Ctrl-C), SIGKILL after 5 s; its exit
  // status, 128 + the signal when one ended it, -1 when never started.
  int Stop() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGCONT);
      ::kill(m_pid, SIGTERM);
      int status = 0;
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      pid_t r = 0;
      while ((r = ::waitpid(m_pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (r == 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
      }
      m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      m_pid = -1;
    }
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
    return m_status;
  }

  // The end of what it wrote on standard error.
  std::string ErrorTail() const {
    std::ifstream in(m_errPath);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 400 ? text.substr(text.size() - 400) : text;
  }

 private:
  void Read() {
    std::string pending;
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(m_fd, buf.data(), buf.size());
      if (n <= 0) break;
      const int64_t now = NowUs();
      pending.append(buf.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
        Line(std::string_view(pending).substr(start, nl - start), now);
      pending.erase(0, start);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ended = true;
    m_cv.notify_all();
  }

  // {"ready":true,...} once; then {"accepted":true,"header":{...,"count":N},
  // "records":[{"element":"SEQ","second":"SENT","aux":...,"type":"SENDER+1",...},...],...}
  void Line(std::string_view line, int64_t now) {
    if (line.rfind("{\"ready\":true", 0) == 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_ready = true;
      m_cv.notify_all();
      return;
    }
    int64_t count = 0, seq = 0, sentAt = 0, type = 0;
    const std::size_t records = line.find("\"records\":[");
    if (line.rfind("{\"accepted\":true", 0) != 0 || records == std::string_view::npos ||
        !IntField(line, 0, "count", &count) ||
        (count > 0 && (!IntField(line, records, "element", &seq) ||
                       !IntField(line, records, "second", &sentAt) ||
                       !IntField(line, records, "type", &type)))) {
      m_account->Refused();
      return;
    }
    m_account->Note(type - 1, seq, sentAt, count, now);
  }

  Account* m_account;
  pid_t m_pid = -1;
  int m_fd = -1;
  int m_status = -1;
  std::string m_errPath;
  std::thread m_reader;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_ready = false;
  bool m_ended = false;
};

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size()) + 0.999999);
  return v[std::min(v.size(), std::max<std::size_t>(k, 1)) - 1];
}

using tqbbench::LoadAverage;

// The tqb of this build tree.
std::string TqbPath() {
#ifdef TQB_TOOL_PATH
  return TQB_TOOL_PATH;
#else
  return "";
#endif
}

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
    if (a == "--records" && next(&o->records) && o->records > 0 && o->records <= 9999) continue;
    if (a == "--pace-us" && next(&o->paceUs)) continue;
    if (a == "--stop" && next(&o->stop)) continue;
    if (a == "--stop-ms" && next(&o->stopMs)) continue;
    if (a == "--disk" && next(&o->diskMiB) && o->diskMiB > 0) {
      o->durable = true;
      continue;
    }
    if (a == "--fill" && next(&o->fillLeave)) continue;
    if (a == "--fill-ms" && next(&o->fillMs)) continue;
    if (a == "--durable") {
      o->durable = true;
      continue;
    }
    if (a == "--processes") {
      o->processes = true;
      continue;
    }
    if (a == "--keep") {
      o->keep = true;
      continue;
    }
    if (a == "--shared") {
      o->shared = true;
      continue;
    }
    if (a == "--restart" && i + 1 < argc) {
      o->restart = argv[++i];
      if (o->restart == "term" || o->restart == "kill") continue;
    }
    std::fprintf(
        stderr,
        "usage: broadcast_load_bench [--tools N] [--senders M] [--count K] [--records R] "
        "[--durable] "
        "[--restart term|kill] [--pace-us U] [--processes] [--stop S] [--stop-ms T] "
        "[--disk MIB [--fill LEAVE [--fill-ms T]]] [--keep] [--shared]\n");
    return false;
  }
  if ((o->fillLeave >= 0 && o->diskMiB == 0) || (o->diskMiB > 0 && (!o->restart.empty() || o->shared))) {
    std::fprintf(stderr, "broadcast_load_bench: --fill needs --disk, and --disk excludes --restart and --shared\n");
    return false;
  }
  if (o->stop > o->tools) {
    std::fprintf(stderr, "broadcast_load_bench: --stop %d is more than the %d receivers\n", o->stop,
                 o->tools);
    return false;
  }
  return true;
}

struct Faults {
  int64_t lost = 0, duplicated = 0, late = 0, refused = 0, got = 0;
  std::string lostRanges;  // the first few runs of lost numbers, "sender:first-last"
  std::string lateOnes;    // the first few out of order, "sender:number after highest"
  void Add(const Faults& f) {
    lost += f.lost;
    duplicated += f.duplicated;
    late += f.late;
    refused += f.refused;
    got += f.got;
  }
  bool Any() const { return lost != 0 || duplicated != 0 || late != 0 || refused != 0; }
};

// What one receiver got against what it should have.
Faults Check(Account& a, const std::vector<std::vector<int64_t>>& expected) {
  Faults f;
  std::lock_guard<std::mutex> lock(a.mutex);
  for (std::size_t s = 0; s < a.seqs.size(); ++s) {
    std::map<int64_t, int> counts;
    int64_t highest = -1;
    for (int64_t q : a.seqs[s]) {
      if (++counts[q] > 1) ++f.duplicated;
      if (q < highest && ++f.late <= 4)
        f.lateOnes +=
            " " + std::to_string(s) + ":" + std::to_string(q) + " after " + std::to_string(highest);
      highest = std::max(highest, q);
    }
    int64_t runStart = -1, runEnd = -1, runs = 0;
    auto endRun = [&] {
      if (runStart < 0) return;
      if (++runs <= 4)
        f.lostRanges += " " + std::to_string(s) + ":" + std::to_string(runStart) +
                        (runEnd > runStart ? "-" + std::to_string(runEnd) : "");
      runStart = -1;
    };
    for (int64_t q : expected[s]) {
      if (counts.find(q) != counts.end()) {
        endRun();
        continue;
      }
      ++f.lost;
      if (runStart < 0) runStart = q;
      runEnd = q;
    }
    endRun();
    if (runs > 4) f.lostRanges += " ...";
    f.got += static_cast<int64_t>(a.seqs[s].size());
  }
  f.refused = a.refused;
  return f;
}

void PrintLatency(const char* what, std::vector<double> v) {
  std::printf("latency (us)%s: p50 %.0f, p90 %.0f, p99 %.0f, max %.0f (%zu deliveries)\n", what,
              Percentile(v, 0.50), Percentile(v, 0.90), Percentile(v, 0.99), Percentile(v, 1.0),
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) return 2;
  const std::string tqb = TqbPath();
  if ((o.processes || o.diskMiB > 0) && (tqb.empty() || ::access(tqb.c_str(), X_OK) != 0)) {
    std::fprintf(stderr,
                 "broadcast_load_bench: --processes and --disk need the tqb of this build tree (%s)\n",
                 tqb.empty() ? "not built" : tqb.c_str());
    return 2;
  }
  char pattern[] = "/tmp/tqb-load-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 2;
  const std::string dir = pattern;
  std::ofstream(dir + "/vorkel.key") << "SOFTWARE\\VORKEL\\TOOLS\n";
  // The watch processes inherit these.
  ::setenv("TQB_MACHINE_HIVE", (dir + "/machine.reg").c_str(), 1);
  ::setenv("TQB_USER_HIVE", (dir + "/user.reg").c_str(), 1);
  if (o.durable) ::setenv("TQB_BROADCAST_DURABLE", "1", 1);

  const char* const uuid = "10ad0000-b0b0-4c4c-8d8d-000000000001";
  LoadServer server(o.shared, uuid, dir);
  tqbbench::FullDisk disk;
  int port = 0;
  if (o.diskMiB > 0) {
    // Before any thread: a mount namespace is the process's own only then.
    std::string why;
    port = tqbtest::FreeLoopbackPort();
    ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    if (!disk.Mount(dir + "/disk", o.diskMiB, &why) ||
        !disk.StartNotifier(tqb, port, dir + "/notifier.log")) {
      std::fprintf(stderr, "broadcast_load_bench: %s\n%s", why.empty() ? "tqb notifier did not start" : why.c_str(),
                   disk.NotifierLines().c_str());
      return 2;
    }
  } else {
    if (o.durable) server.EnableJetStream();
    if (!server.Start()) {
      std::fprintf(stderr, "broadcast_load_bench: %s\n", server.Error().c_str());
      return 2;
    }
    port = server.Port();
  }
  const std::string repository = dir + "/repository.db";
  if (!tqbbench::MakeRepository(repository, uuid, port)) {
    std::fprintf(stderr, "broadcast_load_bench: cannot create %s\n", repository.c_str());
    return 2;
  }
  std::string events;
  if (!o.restart.empty())
    events += o.restart == "kill" ? ", server killed (SIGKILL) and restarted"
                                  : ", server restarted (SIGTERM)";
  if (o.stop > 0)
    events += ", " + std::to_string(o.stop) + " receiver(s) stopped for " +
              std::to_string(o.stopMs) + " ms" +
              (o.processes ? " (SIGSTOP)" : " (window thread blocked)");
  const std::string mode =
      std::string(o.durable ? ", durable" : "") + (o.shared ? ", shared notifier" : "");
  if (o.diskMiB > 0)
    events += ", store on a " + std::to_string(o.diskMiB) + " MiB tmpfs under tqb notifier" +
              (o.fillLeave >= 0 ? ", filled at half time to " + std::to_string(o.fillLeave) + " MiB free for " +
                                      std::to_string(o.fillMs) + " ms"
                                : "");
  const std::string pace =
      o.paceUs > 0 ? ", one every " + std::to_string(o.paceUs) + " us per sender" : "";
  std::printf(
      "%d receivers%s, %d senders x %d broadcasts of %d record(s), %ld bytes (to all and by name "
      "alternately)%s%s%s; "
      "load average %s\n",
      o.tools, o.processes ? " as tqb watch processes" : "", o.senders, o.count, o.records,
      MessageLength(o.records), mode.c_str(), pace.c_str(), events.c_str(),
      LoadAverage().c_str());
  std::fflush(stdout);

  // Receivers first: the watch processes are forked before this process
  // has the senders' threads.
  std::vector<std::unique_ptr<Account>> accounts;
  std::vector<std::unique_ptr<Tool>> receivers, senders;
  std::vector<std::unique_ptr<WatchProcess>> watchers;
  for (int i = 0; i < o.tools; ++i) {
    accounts.push_back(std::make_unique<Account>(o.senders, o.records));
    if (o.processes) {
      watchers.push_back(std::make_unique<WatchProcess>(accounts.back().get()));
      if (!watchers.back()->Start(tqb, repository, ReceiverName(i),
                                  dir + "/watch-" + std::to_string(i) + ".err")) {
        std::fprintf(stderr, "broadcast_load_bench: cannot start %s\n", tqb.c_str());
        return 2;
      }
    } else {
      receivers.push_back(
          std::make_unique<Tool>(repository, ReceiverName(i), accounts.back().get()));
    }
  }
  for (int s = 0; s < o.senders; ++s)
    senders.push_back(
        std::make_unique<Tool>(repository, "load-send-" + std::to_string(s), nullptr));
  for (std::size_t i = 0; i < watchers.size(); ++i)
    if (!watchers[i]->WaitReady(30000)) {
      std::fprintf(stderr, "broadcast_load_bench: %s did not get ready: %s\n",
                   ReceiverName(static_cast<int>(i)).c_str(), watchers[i]->ErrorTail().c_str());
      return 2;
    }
  for (auto* group : {&receivers, &senders})
    for (auto& t : *group)
      if (!t->Bound() || !t->Ready(15000)) {
        std::fprintf(stderr, "broadcast_load_bench: a tool did not get ready\n");
        return 2;
      }

  // What each receiver should accept: every broadcast to all, and the
  // selection lists addressed to it.
  std::vector<std::vector<std::vector<int64_t>>> expected(
      static_cast<std::size_t>(o.tools),
      std::vector<std::vector<int64_t>>(static_cast<std::size_t>(o.senders)));
  int64_t expectedTotal = 0;
  for (int s = 0; s < o.senders; ++s)
    for (int n = 0; n < o.count; ++n)
      for (int r = 0; r < o.tools; ++r)
        if (n % 2 == 0 || (n / 2 + s) % o.tools == r) {
          expected[static_cast<std::size_t>(r)][static_cast<std::size_t>(s)].push_back(n);
          ++expectedTotal;
        }

  std::atomic<int64_t> sent{0};
  std::vector<std::vector<double>> callUs(static_cast<std::size_t>(o.senders));
  const int64_t totalSends = static_cast<int64_t>(o.senders) * o.count;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int s = 0; s < o.senders; ++s)
    threads.emplace_back([&, s] {
      senders[static_cast<std::size_t>(s)]->Send(s, o.count, o.records, o.tools, o.paceUs, &sent,
                                                 &callUs[static_cast<std::size_t>(s)]);
    });
  int64_t sentAtStopEnd = -1;
  if (!o.restart.empty() || o.stop > 0 || o.fillLeave >= 0) {
    while (sent.load() < totalSends / 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (o.fillLeave >= 0) {
      const std::int64_t took = disk.Fill(o.fillLeave);
      std::printf("filler took %.1f MiB; %.1f MiB free\n", static_cast<double>(took) / (1 << 20),
                  static_cast<double>(disk.Free()) / (1 << 20));
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(o.fillMs));
      disk.Unfill();
      std::printf("filler removed after %d ms; %.1f MiB free\n", o.fillMs,
                  static_cast<double>(disk.Free()) / (1 << 20));
      std::fflush(stdout);
    }
    if (!o.restart.empty()) {
      if (o.restart == "kill") {
        server.Kill();
      } else {
        server.Stop();
      }
      if (!server.Restart()) {
        std::fprintf(stderr, "broadcast_load_bench: the server did not start again: %s\n",
                     server.Error().c_str());
        for (auto& t : threads) t.join();
        return 2;
      }
    }
    if (o.stop > 0) {
      for (int i = 0; i < o.stop; ++i) {
        if (o.processes) {
          watchers[static_cast<std::size_t>(i)]->Signal(SIGSTOP);
        } else {
          receivers[static_cast<std::size_t>(i)]->Block(o.stopMs);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(o.stopMs));
      if (o.processes)
        for (int i = 0; i < o.stop; ++i) watchers[static_cast<std::size_t>(i)]->Signal(SIGCONT);
      sentAtStopEnd = sent.load();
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
  // Until the last delivery that came (not the wait for stragglers).
  const double allSeconds =
      std::chrono::duration<double>((acceptedTotal() >= expectedTotal ? Clock::now() : lastChange) -
                                    start)
          .count();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // duplicates would come now

  Faults all, running, stopped;
  std::vector<double> latencies, runningLatencies;
  for (int r = 0; r < o.tools; ++r) {
    Account& a = *accounts[static_cast<std::size_t>(r)];
    const Faults f = Check(a, expected[static_cast<std::size_t>(r)]);
    const bool wasStopped = r < o.stop;
    if (f.Any())
      std::printf("receiver %d%s: lost %lld, duplicated %lld, out of order %lld, refused %lld\n", r,
                  wasStopped ? " (stopped)" : "", static_cast<long long>(f.lost),
                  static_cast<long long>(f.duplicated), static_cast<long long>(f.late),
                  static_cast<long long>(f.refused));
    if (f.lost > 0) std::printf("  lost (sender:numbers):%s\n", f.lostRanges.c_str());
    if (f.late > 0)
      std::printf("  out of order (sender:number):%s%s\n", f.lateOnes.c_str(),
                  f.late > 4 ? " ..." : "");
    if (f.Any() && o.processes)
      std::printf("  its standard error ends: %s\n",
                  watchers[static_cast<std::size_t>(r)]->ErrorTail().c_str());
    all.Add(f);
    (wasStopped ? stopped : running).Add(f);
    std::lock_guard<std::mutex> lock(a.mutex);
    latencies.insert(latencies.end(), a.latencyUs.begin(), a.latencyUs.end());
    if (!wasStopped)
      runningLatencies.insert(runningLatencies.end(), a.latencyUs.begin(), a.latencyUs.end());
  }
  std::printf(
      "expected %lld deliveries, accepted %lld: lost %lld, duplicated %lld, out of order %lld, "
      "refused %lld\n",
      static_cast<long long>(expectedTotal), static_cast<long long>(all.got),
      static_cast<long long>(all.lost), static_cast<long long>(all.duplicated),
      static_cast<long long>(all.late), static_cast<long long>(all.refused));
  if (o.stop > 0)
    std::printf(
        "  of which at the %d stopped receiver(s): lost %lld, duplicated %lld, out of order %lld, "
        "refused %lld%s\n",
        o.stop, static_cast<long long>(stopped.lost), static_cast<long long>(stopped.duplicated),
        static_cast<long long>(stopped.late), static_cast<long long>(stopped.refused),
        sentAtStopEnd >= totalSends ? " (the senders had finished before the stop ended)" : "");
  const double mb =
      static_cast<double>(totalSends) * static_cast<double>(MessageLength(o.records)) / 1e6;
  std::printf(
      "sending took %.2f s (%.0f broadcasts/s, %.2f MB/s sent), all deliveries %.2f s (%.0f "
      "deliveries/s)\n",
      sendSeconds, static_cast<double>(totalSends) / sendSeconds, mb / sendSeconds, allSeconds,
      static_cast<double>(all.got) / allSeconds);
  std::vector<double> calls;
  for (auto& c : callUs) calls.insert(calls.end(), c.begin(), c.end());
  std::printf("broadcast call (us): p50 %.0f, p99 %.0f, longest %.0f\n", Percentile(calls, 0.50),
              Percentile(calls, 0.99), Percentile(calls, 1.0));
  PrintLatency("", latencies);
  if (o.stop > 0) PrintLatency(" of the receivers not stopped", runningLatencies);
  std::printf("load average %s\n", LoadAverage().c_str());
  std::fflush(stdout);

  senders.clear();
  receivers.clear();
  int unclean = 0;
  for (auto& w : watchers)
    if (w->Stop() != 0) ++unclean;
  if (unclean > 0)
    std::printf("%d tqb watch process(es) did not end cleanly at SIGTERM\n", unclean);
  server.Stop();
  std::error_code ec;
  if (o.diskMiB > 0) {
    const double freeMiB = static_cast<double>(disk.Free()) / (1 << 20);
    const int status = disk.StopNotifier();
    std::printf("tqb notifier: exit status %d at SIGTERM; %.1f MiB free on the store's disk; its log:\n%s",
                status, freeMiB, disk.NotifierLines().c_str());
    disk.Unmount();
  }
  if (o.keep) std::filesystem::copy_file(server.LogFile(), dir + "/server.log", ec);
  if (o.keep) {
    std::printf("kept %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir, ec);
  }
  // A stopped receiver may lose what came while the server had cut it off
  // in core mode, and a blocked window what it did not answer within 2 s;
  // a stopped durable process must lose nothing.
  const bool stoppedOk = o.durable && o.processes
                             ? !stopped.Any()
                             : stopped.duplicated == 0 && stopped.late == 0 && stopped.refused == 0;
  return !running.Any() && stoppedOk && unclean == 0 ? 0 : 1;
}
