// One-way latency and throughput of broadcast messages over NATS, against a
// nats-server this driver starts on a free loopback port.
//
// Paths measured, each for a message of 1 record (206 + 470 bytes) and of
// 100 records (206 + 470 * 100 bytes):
//   raw-asap     libnats publish to a libnats subscriber, sending at once
//                (the baseline every ratio is taken against)
//   raw-default  the same with libnats' default buffering of publishes
//   client       CTQbClient::NotifyAll of one tool to another tool's
//                OnReceive (NATS transport)
// Latency: one message in flight at a time; the sender's steady-clock time
// travels in the first 8 bytes; p50 and p99 of receipt minus send.
// Throughput: messages back to back with at most a window in flight, until
// the receiver has them all.
//
// More paths (a tool-to-tool path from BroadcastLog on one window thread to
// the other window procedure returning from OnWmCopyData, and a fan-out to
// 50 tools) are added as further entries of Paths(): a path gets the
// server, the payload size and the sample counts and returns its figures.
//
// Usage: nats_bench [--quick]
#define TQB_BENCH_OWN_MAIN 1

#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/nats_server.h"
#include "platform/client/tqbclient.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sizes {
  std::size_t bytes;
  int latencySamples;
  int throughputMessages;
  int window;
};

struct Figures {
  bool ok = false;
  double p50us = 0, p99us = 0, msgsPerSec = 0, mbPerSec = 0;
  std::string note;
};

struct Path {
  const char* name;
  std::function<Figures(tqbtest::NatsServer&, const Sizes&)> run;
};

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string Payload(std::size_t bytes) {
  std::string text(bytes, 'r');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>('A' + i % 23);
  return text;
}

void Stamp(std::string* text) {
  const std::int64_t now = NowNs();
  std::memcpy(text->data(), &now, sizeof now);
}

std::int64_t StampOf(const char* data, std::size_t length) {
  std::int64_t t = 0;
  if (length >= sizeof t) std::memcpy(&t, data, sizeof t);
  return t;
}

// What a receiver collects: latencies and a count, with a wait.
class Sink {
 public:
  void Got(const char* data, std::size_t length) {
    const std::int64_t now = NowNs();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_recordLatency) m_latencies.push_back(static_cast<double>(now - StampOf(data, length)) / 1000.0);
    ++m_count;
    m_cv.notify_all();
  }
  bool WaitCount(long n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [&] { return m_count >= n; });
  }
  long Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
  }
  void Reset(bool recordLatency) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_latencies.clear();
    m_count = 0;
    m_recordLatency = recordLatency;
  }
  std::vector<double> Latencies() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_latencies;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<double> m_latencies;
  long m_count = 0;
  bool m_recordLatency = true;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Runs the two measurements over a send function and a sink.
Figures Measure(const Sizes& sizes, Sink& sink, const std::function<void(std::string&)>& send) {
  Figures f;
  std::string text = Payload(sizes.bytes);
  // Warm-up.
  sink.Reset(false);
  for (int i = 0; i < 50; ++i) {
    Stamp(&text);
    send(text);
    if (!sink.WaitCount(i + 1)) {
      f.note = "warm-up message lost";
      return f;
    }
  }
  sink.Reset(true);
  for (int i = 0; i < sizes.latencySamples; ++i) {
    Stamp(&text);
    send(text);
    if (!sink.WaitCount(i + 1)) {
      f.note = "latency message lost";
      return f;
    }
  }
  auto lat = sink.Latencies();
  f.p50us = Percentile(lat, 0.50);
  f.p99us = Percentile(lat, 0.99);

  sink.Reset(false);
  const auto start = Clock::now();
  for (int i = 0; i < sizes.throughputMessages; ++i) {
    while (i - sink.Count() >= sizes.window) sink.WaitCount(i - sizes.window + 1);
    Stamp(&text);
    send(text);
  }
  if (!sink.WaitCount(sizes.throughputMessages)) {
    f.note = "throughput messages lost";
    return f;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  f.msgsPerSec = sizes.throughputMessages / secs;
  f.mbPerSec = f.msgsPerSec * static_cast<double>(sizes.bytes) / 1e6;
  f.ok = true;
  return f;
}

void OnRawMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<Sink*>(closure)->Got(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  natsMsg_Destroy(msg);
}

Figures RunRaw(tqbtest::NatsServer& server, const Sizes& sizes, bool sendAsap) {
  Figures f;
  natsConnection* pub = nullptr;
  natsConnection* sub = nullptr;
  natsSubscription* s = nullptr;
  natsOptions* opts = nullptr;
  Sink sink;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, server.Url().c_str());
  natsOptions_SetSendAsap(opts, sendAsap);
  if (natsConnection_Connect(&pub, opts) != NATS_OK || natsConnection_Connect(&sub, opts) != NATS_OK) {
    f.note = "cannot connect";
  } else if (natsConnection_Subscribe(&s, sub, "bench.raw", OnRawMessage, &sink) != NATS_OK ||
             natsConnection_Flush(sub) != NATS_OK) {
    f.note = "cannot subscribe";
  } else {
    f = Measure(sizes, sink, [&](std::string& text) {
      natsConnection_Publish(pub, "bench.raw", text.data(), static_cast<int>(text.size()));
    });
  }
  if (s != nullptr) {
    natsSubscription_Unsubscribe(s);
    natsSubscription_Destroy(s);
  }
  natsConnection_Destroy(pub);
  natsConnection_Destroy(sub);
  natsOptions_Destroy(opts);
  return f;
}

class SinkCustomer final : public CTQbClientCustomer {
 public:
  explicit SinkCustomer(Sink* sink) : m_sink(sink) {}
  void OnReceive(CString& text) override {
    if (m_sink != nullptr) m_sink->Got(text.GetString(), static_cast<std::size_t>(text.GetLength()));
  }

 private:
  Sink* m_sink;
};

std::unique_ptr<CTQbClient> BoundClient(CTQbClientCustomer* customer, const char* name,
                                        tqbtest::NatsServer& server) {
  auto client = std::make_unique<CTQbClient>(customer, server.Port());
  CString uuid("bench"), app(name), repos("6b29fc40-ca47-1067-b31d-00dd010662da"), srv("0,0");
  client->Attach(uuid, app);
  client->SetRepos(repos);
  client->SelectServer(srv);  // the local notifier on the client's port
  client->SetState(0);
  return client;
}

Figures RunClient(tqbtest::NatsServer& server, const Sizes& sizes) {
  TQbClientUseTransport("nats");
  Sink sink;
  SinkCustomer sender(nullptr), receiver(&sink);
  auto a = BoundClient(&sender, "sender", server);
  auto b = BoundClient(&receiver, "receiver", server);
  Figures f;
  if (TQbClientFlush(*a, 10000) != 1 || TQbClientFlush(*b, 10000) != 1) {
    f.note = "clients not connected";
    return f;
  }
  CString text;
  return Measure(sizes, sink, [&](std::string& payload) {
    text = CString(std::string_view(payload));
    a->NotifyAll(text, 0);
  });
}

std::vector<Path>& Paths() {
  static std::vector<Path> paths = {
      {"raw-asap", [](tqbtest::NatsServer& s, const Sizes& z) { return RunRaw(s, z, true); }},
      {"raw-default", [](tqbtest::NatsServer& s, const Sizes& z) { return RunRaw(s, z, false); }},
      {"client", RunClient},
  };
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  tqbtest::NatsServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "nats_bench: %s\n", server.Error().c_str());
    return 1;
  }
  const Sizes sizes[] = {
      {206 + 470, quick ? 300 : 3000, quick ? 5000 : 50000, 256},
      {206 + 470 * 100, quick ? 200 : 1000, quick ? 1000 : 5000, 32},
  };
  std::printf("%-12s %8s %10s %10s %12s %10s %9s %9s %9s\n", "path", "bytes", "p50 us", "p99 us", "msgs/s", "MB/s",
              "p50/raw", "p99/raw", "tput/raw");
  int failures = 0;
  for (const auto& z : sizes) {
    Figures raw;
    for (const auto& path : Paths()) {
      Figures f = path.run(server, z);
      if (!f.ok) {
        std::printf("%-12s %8zu  failed: %s\n", path.name, z.bytes, f.note.c_str());
        ++failures;
        continue;
      }
      if (std::strcmp(path.name, "raw-asap") == 0) raw = f;
      auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      std::printf("%-12s %8zu %10.1f %10.1f %12.0f %10.1f %9.2f %9.2f %9.2f\n", path.name, z.bytes, f.p50us, f.p99us,
                  f.msgsPerSec, f.mbPerSec, ratio(f.p50us, raw.p50us), ratio(f.p99us, raw.p99us),
                  ratio(f.msgsPerSec, raw.msgsPerSec));
      std::fflush(stdout);
    }
  }
  return failures == 0 ? 0 : 1;
}
