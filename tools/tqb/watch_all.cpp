// The repository monitor of tqb watch --all (watch_all.h). The handler runs
// on the subscription's delivery thread, one message at a time, so the
// reassembler and the recent message ids need no lock of their own beyond
// the one that keeps Stop from racing a delivery; Stop waits for the
// subscription's completion, after which libnats calls nothing of ours.
#include "watch_all.h"

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>

#include "broadcast/notifier_settings.h"
#include "platform/client/nats/nats_auth.h"
#include "platform/client/nats/nats_durable.h"
#include "platform/client/nats/nats_parts.h"
#include "platform/client/nats/nats_subjects.h"

struct TqbRepositoryMonitor::State {
  std::mutex mutex;  // held while a message is handled and while Stop runs
  bool stopped = false;
  bool complete = false;  // the subscription's handler will not run again
  std::condition_variable completed;
  Handler handler;
  std::string allPrefix, toPrefix;  // "tqb.<repos>.all." and "tqb.<repos>.to."
  TQbReassembler parts;
  std::set<std::string> recentIds;
  std::deque<std::string> recentOrder;
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;

  // The name a subject went to: none for a message to all, the name for
  // one to a name; false for a subject of no message.
  bool Target(const std::string& subject, natsMsg* msg, std::optional<std::string>* to) const {
    if (subject.rfind(allPrefix, 0) == 0) return true;
    if (subject.rfind(toPrefix, 0) != 0) return false;
    const std::string token = subject.substr(toPrefix.size(), subject.rfind('.') - toPrefix.size());
    std::optional<std::string> name;
    if (!token.empty() && token[0] == 'n') name = TQbNatsFromHex(token.substr(1));
    const char* header = nullptr;
    if (!token.empty() && token[0] == 'd' &&
        natsMsgHeader_Get(msg, kTQbNatsToHeader, &header) == NATS_OK && header != nullptr)
      name = TQbNatsFromHex(header);
    *to = name ? *name : token;
    return true;
  }

  static void OnComplete(void* closure) {
    auto* self = static_cast<State*>(closure);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->complete = true;
    self->completed.notify_all();
  }

  static void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<State*>(closure);
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->stopped) self->Handle(msg);
    natsMsg_Destroy(msg);
  }

  void Handle(natsMsg* msg) {
    const char* subjectText = natsMsg_GetSubject(msg);
    const int kind = TQbNatsKindOfSubject(subjectText);
    std::optional<std::string> to;
    if (kind < 0 || !Target(subjectText, msg, &to)) return;
    const char* id = nullptr;
    if (natsMsgHeader_Get(msg, kTQbDurableMsgIdHeader, &id) == NATS_OK && id != nullptr) {
      if (!recentIds.insert(id).second) return;
      recentOrder.emplace_back(id);
      if (recentOrder.size() > 4096) {
        recentIds.erase(recentOrder.front());
        recentOrder.pop_front();
      }
    }
    const char* data = natsMsg_GetData(msg);
    const auto length = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
    std::string text;
    const char* part = nullptr;
    if (natsMsgHeader_Get(msg, kTQbPartHeader, &part) == NATS_OK && part != nullptr) {
      if (!parts.Add(part, data, length, &text)) return;
    } else {
      text.assign(data != nullptr ? data : "", length);
    }
    handler(kind, to, std::move(text));
  }
};

TqbRepositoryMonitor::TqbRepositoryMonitor() : m_state(std::make_unique<State>()) {}

TqbRepositoryMonitor::~TqbRepositoryMonitor() {
  Stop();
}

std::string TqbRepositoryMonitor::Start(const std::string& server, int localPort,
                                        const std::string& reposUuid, Handler handler) {
  std::string why;
  const std::optional<std::string> url = TQbNatsServerUrl(server, localPort, &why);
  if (!url) return "no server to watch: " + why;
  const std::string repos = TQbNatsReposToken(reposUuid);
  m_state->handler = std::move(handler);
  m_state->allPrefix = "tqb." + repos + ".all.";
  m_state->toPrefix = "tqb." + repos + ".to.";
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return "cannot make the connection's options";
  natsOptions_SetURL(opts, url->c_str());
  std::string description;
  why = TQbNatsSecureOptions(opts, *url, TQbSvcReadNotifierCredentials(), &description);
  natsOptions_SetAllowReconnect(opts, true);
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, 500);
  natsStatus s = why.empty() ? natsConnection_Connect(&m_state->nc, opts) : NATS_ERR;
  natsOptions_Destroy(opts);
  if (!why.empty()) return why;
  if (s != NATS_OK) return "cannot connect to " + *url + ": " + natsStatus_GetText(s);
  const std::string subject = "tqb." + repos + ".>";
  s = natsConnection_Subscribe(&m_state->sub, m_state->nc, subject.c_str(), &State::OnMessage,
                               m_state.get());
  if (s == NATS_OK)
    s = natsSubscription_SetOnCompleteCB(m_state->sub, &State::OnComplete, m_state.get());
  if (s == NATS_OK) natsSubscription_SetPendingLimits(m_state->sub, -1, -1);
  if (s == NATS_OK) s = natsConnection_FlushTimeout(m_state->nc, 5000);
  if (s != NATS_OK) {
    Stop();
    return "cannot subscribe to " + subject + " at " + *url + ": " + natsStatus_GetText(s);
  }
  return {};
}

void TqbRepositoryMonitor::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stopped = true;
  }
  if (m_state->sub != nullptr) {
    // The state outlives the last call of the handler: libnats says when
    // that was (a handler that hangs is given up on after a while).
    if (natsSubscription_Unsubscribe(m_state->sub) == NATS_OK) {
      std::unique_lock<std::mutex> lock(m_state->mutex);
      m_state->completed.wait_for(lock, std::chrono::seconds(5),
                                  [this] { return m_state->complete; });
    }
    natsSubscription_Destroy(m_state->sub);
    m_state->sub = nullptr;
  }
  if (m_state->nc != nullptr) {
    natsConnection_Close(m_state->nc);
    natsConnection_Destroy(m_state->nc);
    m_state->nc = nullptr;
  }
}
