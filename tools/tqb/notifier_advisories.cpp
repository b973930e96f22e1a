// The notifier's log of streams that found no room (see
// notifier_advisories.h).
#include "notifier_advisories.h"

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "notifier_state.h"
#include "platform/client/nats/nats_durable.h"

// Shared by the caller's thread, the connecting thread and the NATS callbacks. The last two hold a
// plain pointer to it, so it must outlive them; Stop's order of steps serves that.
struct StoreAdvisories::State {
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  std::string storeDir;
  std::int64_t storeLimit = 0;
  // Guards stop, complete and said, and also nc and sub while the thread runs. Stop reads those
  // two without it, but only after the join.
  std::mutex mutex;
  // Serves two waits: the pause between connection tries, ended by stop, and Stop's own wait for
  // complete.
  std::condition_variable cv;
  bool complete = false;       // the subscription delivers no more
  bool stop = false;
  std::string url;
  std::string token;  // empty: none
  std::thread thread;          // connects, then leaves
  std::set<std::string> said;  // streams said already
};

namespace {

// A STREAM.CREATE refused for want of storage at the smallest size: said.
void OnAdvisory(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* state = static_cast<StoreAdvisories::State*>(closure);
  const std::string data(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  // data is a copy, so the message can go at once and the early returns below have nothing to
  // free.
  natsMsg_Destroy(msg);
  // With exceptions turned off, text that is not JSON gives a discarded value, which the is_object
  // test drops.
  const auto audit = nlohmann::json::parse(data, nullptr, false);
  if (!audit.is_object()) return;
  const std::string subject = audit.value("subject", "");
  static const std::string kCreate = "$JS.API.STREAM.CREATE.";
  if (subject.rfind(kCreate, 0) != 0) return;
  // The audit carries the request and the response as strings that themselves hold JSON, so each
  // is parsed a second time.
  const auto response = nlohmann::json::parse(audit.value("response", ""), nullptr, false);
  const auto request = nlohmann::json::parse(audit.value("request", ""), nullptr, false);
  if (!response.is_object() || !request.is_object() || !response.contains("error")) return;
  const auto code = response["error"].value("err_code", 0);
  if (code != JSStorageResourcesExceededErr && code != JSInsufficientResourcesErr) return;
  const std::int64_t asked = request.value("max_bytes", std::int64_t{0});
  // The tools try smaller sizes down to the smallest: only that one counts.
  if (asked <= 0 || asked > kTQbStreamMinBytes) return;
  // The rest of the subject is the stream's name: "$JS.API.STREAM.CREATE.orders" gives "orders".
  const std::string stream = subject.substr(kCreate.size());
  std::lock_guard<std::mutex> lock(state->mutex);
  // insert reports false for a name already there. The set belongs to the State, so a new Start
  // may say the same stream again.
  if (!state->said.insert(stream).second) return;
  std::fprintf(stderr,
               "tqb notifier: warning: a tool could not make the stream %s: the JetStream store %s "
               "may take %s, and the streams there reserve all of it already; a stream needs at "
               "least %s more (each stream reserves its whole size): free space there and start "
               "the notifier again, or remove the streams of repositories no longer used\n",
               stream.c_str(), state->storeDir.c_str(), ByteText(state->storeLimit).c_str(),
               ByteText(kTQbStreamMinBytes).c_str());
}

// Runs when the subscription has made its last delivery. Setting the flag under the mutex keeps
// Stop from missing the wake-up between its test and its wait.
void OnComplete(void* closure) {
  auto* state = static_cast<StoreAdvisories::State*>(closure);
  std::lock_guard<std::mutex> lock(state->mutex);
  state->complete = true;
  state->cv.notify_all();
}

}  // namespace

StoreAdvisories::StoreAdvisories() = default;

StoreAdvisories::~StoreAdvisories() {
  Stop();
}

void StoreAdvisories::Start(const std::string& url, const std::string& storeDir,
                            std::int64_t storeLimit, const std::string& authToken) {
  // A second Start first ends the earlier thread and connection, so the object has one State at a
  // time.
  Stop();
  auto state = std::make_unique<State>();
  state->storeDir = storeDir;
  state->storeLimit = storeLimit;
  state->url = url;
  state->token = authToken;
  // Never on the caller's thread: a server that takes the connection and
  // does not answer (stopped, still starting) would hold it up.
  State* raw = state.get();
  // Moving state into m_state below does not move the State itself, so raw stays valid in the
  // thread.
  state->thread = std::thread([raw] {
    natsOptions* opts = nullptr;
    if (natsOptions_Create(&opts) != NATS_OK) return;
    natsOptions_SetURL(opts, raw->url.c_str());
    if (!raw->token.empty()) natsOptions_SetToken(opts, raw->token.c_str());
    natsOptions_SetTimeout(opts, 500);
    natsOptions_SetAllowReconnect(opts, true);
    // -1 sets no limit on reconnecting. That covers a connection once made; the first one is left
    // to the loop below.
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, 250);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(raw->mutex);
        if (raw->stop) break;
      }
      natsConnection* nc = nullptr;
      const natsStatus s = natsConnection_Connect(&nc, opts);
      if (s == NATS_OK) {
        natsSubscription* sub = nullptr;
        if (natsConnection_Subscribe(&sub, nc, "$JS.EVENT.ADVISORY.API", OnAdvisory, raw) == NATS_OK)
          natsSubscription_SetOnCompleteCB(sub, OnComplete, raw);
        // Both are published together. If subscribing failed, sub stays null, and Stop then closes
        // just the connection.
        std::lock_guard<std::mutex> lock(raw->mutex);
        raw->nc = nc;
        raw->sub = sub;
        break;
      }
      // Refused (credentials this notifier does not have) ends the tries.
      if (s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED) break;
      std::unique_lock<std::mutex> lock(raw->mutex);
      // A wait rather than a sleep, so Stop can cut the pause short. It returns false when the
      // time runs out, and the next try follows.
      if (raw->cv.wait_for(lock, std::chrono::milliseconds(500), [raw] { return raw->stop; })) break;
    }
    natsOptions_Destroy(opts);
  });
  m_state = std::move(state);
}

void StoreAdvisories::Stop() {
  if (!m_state) return;
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stop = true;
  }
  m_state->cv.notify_all();
  // The join comes before sub and nc are read, because a try already under way may still connect
  // after stop is set and store them.
  if (m_state->thread.joinable()) m_state->thread.join();
  if (m_state->sub != nullptr) {
    // A delivery under way ends before the state goes.
    if (natsSubscription_Unsubscribe(m_state->sub) == NATS_OK) {
      std::unique_lock<std::mutex> lock(m_state->mutex);
      // The predicate also covers an OnComplete that ran before this wait began. The wait lasts
      // two seconds at most.
      m_state->cv.wait_for(lock, std::chrono::seconds(2), [this] { return m_state->complete; });
    }
    natsSubscription_Destroy(m_state->sub);
  }
  if (m_state->nc != nullptr) {
    natsConnection_Close(m_state->nc);
    natsConnection_Destroy(m_state->nc);
  }
  // With m_state empty, a further Stop, such as the destructor's, returns at its first line.
  m_state.reset();
}
