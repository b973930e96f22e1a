// Failover of a shared notifier's cluster: three members on loopback ports
// (tqb notifier --shared --cluster, TLS, NKeys), a tool broadcasting every
// 5 ms on member 2, and on member 1 a receiving tool beside a bare libnats
// subscriber with the transport's reconnect settings. Each round kills
// member 1 outright (SIGKILL of its tqb notifier; its server dies with it)
// and times, for both receivers, the kill to the first broadcast received
// that was sent after the member's server had gone; then member 1 is
// started again.
//
//   failover_bench [ROUNDS]        (default 7)
//
// Prints each round, the medians, and the tool's median as a ratio to the
// bare subscriber's, with the load average.
#define TQB_BENCH_OWN_MAIN
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/notifier_settings.h"
#include "platform/client/nats/nats_auth.h"
#include "platform/client/tqbclient.h"
#include "support/notifier_process.h"
#include "support/test_pki.h"

namespace {

using Clock = std::chrono::steady_clock;
const char* const kRepo = "6b29fc40-ca47-1067-b31d-00dd010662da";

// Remembers when the first text numbered at or above a threshold came.
class FirstAfter {
 public:
  void Arm(long threshold) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threshold = threshold;
    m_seen = false;
  }
  void Seen(long seq) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (seq > m_last) m_last = seq;
    if (m_threshold >= 0 && seq >= m_threshold && !m_seen) {
      m_seen = true;
      m_at = Clock::now();
      m_cv.notify_all();
    }
  }
  bool Wait(std::chrono::milliseconds timeout, Clock::time_point* at) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cv.wait_for(lock, timeout, [&] { return m_seen; })) return false;
    *at = m_at;
    return true;
  }
  long Last() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_last;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  long m_threshold = -1;
  long m_last = -1;
  bool m_seen = false;
  Clock::time_point m_at;
};

long SeqOf(const char* data, int length) {
  return std::strtol(std::string(data, static_cast<std::size_t>(length)).c_str(), nullptr, 10);
}

class ToolReceiver final : public CTQbClientCustomer {
 public:
  void OnReceive(CString& text) override {
    first.Seen(SeqOf(text.str().data(), static_cast<int>(text.str().size())));
  }
  FirstAfter first;
};

void OnRawMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<FirstAfter*>(closure)->Seen(SeqOf(natsMsg_GetData(msg), natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
}

std::unique_ptr<CTQbClient> Client(CTQbClientCustomer* customer, const std::string& name,
                                   int port) {
  auto c = std::make_unique<CTQbClient>(customer, 53927);
  CString uuid("uuid"), app{std::string_view(name)}, r(kRepo),
      s{std::string_view("127.0.0.1," + std::to_string(port))};
  c->Attach(uuid, app);
  c->SetRepos(r);
  TQbClientSetCredentials(*c, TQbSvcReadNotifierCredentials());
  c->SelectServer(s);
  c->SetState(0);
  return c;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/failover_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  setenv("TMPDIR", dir.c_str(), 1);
  tqbtest::TestPki pki;
  if (!pki.Make(dir)) {
    std::fprintf(stderr, "%s\n", pki.Error().c_str());
    return 1;
  }
  const std::string state = dir + "/state";
  std::string out;
  if (tqbtest::RunProgram({TQB_TOOL_PATH, "notifier", "add-repo", "--dir", state, kRepo}, &out,
                          dir + "/add.log") != 0) {
    std::fprintf(stderr, "add-repo: %s\n", out.c_str());
    return 1;
  }
  const std::string seed = state + "/repos/" + kRepo + "/tools.nk";
  setenv("TQB_NOTIFIER_NKEY", seed.c_str(), 1);
  setenv("TQB_NOTIFIER_CA", pki.Ca().c_str(), 1);

  // Picked together, so that no two are the same.
  const std::vector<int> picked = tqbtest::FreeLoopbackPorts(6);
  if (picked.empty()) {
    std::fprintf(stderr, "no free ports\n");
    return 1;
  }
  int ports[3], routes[3];
  for (int i = 0; i < 3; ++i) {
    ports[i] = picked[static_cast<std::size_t>(i)];
    routes[i] = picked[static_cast<std::size_t>(3 + i)];
  }
  std::unique_ptr<tqbtest::Process> members[3];
  auto start = [&](int i) {
    std::string r;
    for (int j = 0; j < 3; ++j)
      if (j != i)
        r += (r.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(routes[j]);
    members[i] = std::make_unique<tqbtest::Process>();
    return members[i]->Start({TQB_TOOL_PATH, "notifier", "--shared", state, "--listen",
                              "127.0.0.1:" + std::to_string(ports[i]), "--tls-cert",
                              pki.Cert("server"), "--tls-key", pki.Key("server"), "--cluster",
                              "127.0.0.1:" + std::to_string(routes[i]), "--routes", r},
                             dir + "/member" + std::to_string(i) + ".log") &&
           members[i]->WaitForPort(ports[i]);
  };
  for (int i = 0; i < 3; ++i)
    if (!start(i)) {
      std::fprintf(stderr, "member %d did not start\n", i);
      return 1;
    }
  if (TQbClientUseTransport("nats") != 1) return 1;
  ToolReceiver senderCustomer;
  auto sender = Client(&senderCustomer, "sender", ports[2]);
  if (TQbClientFlush(*sender, 10000) != 1) return 1;

  std::vector<double> toolMs, rawMs;
  long seq = 0;
  for (int round = 0; round < rounds; ++round) {
    ToolReceiver tool;
    auto receiver = Client(&tool, "receiver", ports[1]);
    FirstAfter raw;
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, ("nats://127.0.0.1:" + std::to_string(ports[1])).c_str());
    natsOptions_SetSecure(opts, true);
    natsOptions_LoadCATrustedCertificates(opts, pki.Ca().c_str());
    // Signed as the tools sign: libnats's own signing drops 1 signature in 256.
    if (const std::string e = TQbNatsUseSeedFile(opts, seed, "seed file"); !e.empty()) {
      std::fprintf(stderr, "%s\n", e.c_str());
      return 1;
    }
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 250);
    natsOptions_SetReconnectJitter(opts, 100, 1000);
    natsConnection* nc = nullptr;
    natsSubscription* sub = nullptr;
    if (natsConnection_Connect(&nc, opts) != NATS_OK ||
        natsConnection_Subscribe(&sub, nc, (std::string("tqb.") + kRepo + ".all.>").c_str(),
                                 OnRawMsg, &raw) != NATS_OK ||
        TQbClientFlush(*receiver, 10000) != 1) {
      std::fprintf(stderr, "round %d: receivers did not connect\n", round);
      return 1;
    }
    natsOptions_Destroy(opts);
    natsConnection_Flush(nc);

    // Until both receivers hear the sender across the routes.
    std::atomic<bool> stop{false};
    std::atomic<long> sent{seq};
    std::thread pacer([&] {
      while (!stop) {
        CString t{std::string_view(std::to_string(sent.load()))};
        sender->NotifyAll(t, 0);
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    const auto meshDeadline = Clock::now() + std::chrono::seconds(10);
    while ((tool.first.Last() < seq || raw.Last() < seq) && Clock::now() < meshDeadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const auto killed = Clock::now();
    members[1]->Signal(SIGKILL);
    members[1]->Wait();
    // The server dies a moment after its notifier and may still pass on
    // what it took until then: only broadcasts sent once its port is closed
    // show the failover.
    while (tqbnotifier::LoopbackPortAccepts(ports[1])) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long threshold = sent.load() + 1;
    tool.first.Arm(threshold);
    raw.Arm(threshold);
    Clock::time_point toolAt, rawAt;
    const bool toolOk = tool.first.Wait(std::chrono::seconds(10), &toolAt);
    const bool rawOk = raw.Wait(std::chrono::seconds(10), &rawAt);
    stop = true;
    pacer.join();
    seq = sent.load() + 1000;
    if (!toolOk || !rawOk) {
      std::fprintf(stderr, "round %d: no broadcast within 10 s of the kill (tool %d, raw %d)\n",
                   round, toolOk, rawOk);
      return 1;
    }
    toolMs.push_back(std::chrono::duration<double, std::milli>(toolAt - killed).count());
    rawMs.push_back(std::chrono::duration<double, std::milli>(rawAt - killed).count());
    std::printf("round %d: tool %.1f ms, bare subscriber %.1f ms\n", round, toolMs.back(),
                rawMs.back());
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(nc);
    receiver.reset();
    if (!start(1)) {
      std::fprintf(stderr, "member 1 did not start again\n");
      return 1;
    }
  }
  const double t = Median(toolMs), r = Median(rawMs);
  std::printf(
      "failover, kill -> first broadcast sent after it received (median of %d, one every 5 ms):\n",
      rounds);
  std::printf("  tool %.1f ms, bare subscriber %.1f ms, ratio %.2f\n", t, r, r > 0 ? t / r : 0.0);
  std::ifstream load("/proc/loadavg");
  std::string l1;
  load >> l1;
  std::printf("  load average %s\n", l1.c_str());
  sender.reset();
  TQbClientUseTransport(nullptr);
  for (auto& m : members) m.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
