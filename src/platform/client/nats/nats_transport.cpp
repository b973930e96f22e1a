// The NATS transport: the production default.
//
// Each live client has one connection. It subscribes to its repository's
// "all" subjects and to its own name's (nats_subjects.h); received texts are
// delivered on the subscriptions' delivery threads, straight from the
// library's callback, so the only further hand-off on the way to a window is
// the window's own (SendMessageTimeoutA). The server does not echo a
// tool's own messages; the sender's copy is handed over in Send.
//
// Connecting happens on a short-lived thread of its own, so a host thread
// never waits for a name lookup or an unreachable host. Until the first
// connection is up, what the tool publishes waits here (up to kMaxQueued
// bytes); from then on the library itself buffers during a reconnect (its
// reconnect buffer) and retries for ever. Waiting here first matters because
// the server's maximum payload, which decides how a large text is cut into
// parts, is known only once connected.
//
// Callbacks find their client through a registry by number, never by a
// pointer the library keeps: a callback that comes late after the client has
// gone finds nothing.
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "platform/client/nats/nats_auth.h"
#include "platform/client/nats/nats_parts.h"
#include "platform/client/nats/nats_subjects.h"
#include "platform/client/transport.h"

namespace {

constexpr std::size_t kMaxQueued = 32u << 20;
constexpr int kReconnectBufSize = 64 << 20;
constexpr int64_t kReconnectWaitMs = 250;
constexpr int64_t kConnectTimeoutMs = 2000;

class NatsCore;

std::mutex g_registryMutex;
std::unordered_map<std::uintptr_t, std::weak_ptr<NatsCore>>& Registry() {
  // Never destroyed: libnats calls a connection's closed handler on its own
  // thread after the connection is gone, also while the process exits.
  static auto* registry = new std::unordered_map<std::uintptr_t, std::weak_ptr<NatsCore>>;
  return *registry;
}
std::uintptr_t g_nextId = 1;  // guarded by g_registryMutex

std::shared_ptr<NatsCore> FindCore(void* closure) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  auto it = Registry().find(reinterpret_cast<std::uintptr_t>(closure));
  return it == Registry().end() ? nullptr : it->second.lock();
}

void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
void OnConnected(natsConnection* nc, void* closure);
void OnClosed(natsConnection* nc, void* closure);
void OnError(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure);

natsStatus LastStatus(natsConnection* nc) {
  const char* text = nullptr;
  return natsConnection_GetLastError(nc, &text);
}

// Releases a connection and its subscriptions.
void DestroyConnection(natsConnection* nc, std::vector<natsSubscription*> subs) {
  for (natsSubscription* sub : subs) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  if (nc != nullptr) natsConnection_Destroy(nc);
}

class NatsCore : public std::enable_shared_from_this<NatsCore> {
 public:
  NatsCore(CTQbClientCustomer* customer, int port) : m_customer(customer), m_port(port), m_gate(true) {
    std::random_device rd;
    std::uniform_int_distribution<std::uint64_t> dist;
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(dist(rd)));
    m_senderId = buf;
    m_reposToken = TQbNatsReposToken("");
  }

  void Register() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    m_id = g_nextId++;
    Registry()[m_id] = weak_from_this();
  }

  void* Closure() const { return reinterpret_cast<void*>(m_id); }

  void Attach(const std::string& appName) {
    std::vector<natsSubscription*> old;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_nameToken = TQbNatsNameToken(appName);
      m_attached = true;
      old = Resubscribe();
    }
    DestroySubscriptions(std::move(old));
  }

  void AddTarget(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_targets.Add(name);
  }

  void DelTarget(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_targets.Del(name);
  }

  void SetRepos(const std::string& repos) {
    std::vector<natsSubscription*> old;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_reposToken = TQbNatsReposToken(repos);
      old = Resubscribe();
    }
    DestroySubscriptions(std::move(old));
  }

  void SetState(int state) { m_state.store(state); }

  void SelectServer(const std::string& server) {
    auto url = TQbNatsServerUrl(server, m_port);
    natsConnection* oldNc = nullptr;
    std::vector<natsSubscription*> oldSubs;
    std::uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closed) return;
      if (url == m_url && (m_nc != nullptr || m_connecting) && !m_refused) return;
      m_refused = false;
      oldNc = m_nc;
      oldSubs = TakeSubscriptions();
      m_nc = nullptr;
      m_ready = false;
      m_url = url;
      generation = ++m_serverGeneration;
      m_connecting = url.has_value();
    }
    Dispose(oldNc, std::move(oldSubs));
    if (!url) return;
    {
      std::lock_guard<std::mutex> lock(m_connectMutex);
      ++m_connectThreads;
    }
    std::thread(&NatsCore::Connect, shared_from_this(), *url, generation).detach();
  }

  void Send(const CString& text, int kind, bool toAll) {
    if (m_state.load() != 0) return;
    bool toSelf = toAll;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closed || m_refused) return;
      if (toAll) {
        Publish(TQbNatsAllSubject(m_reposToken, kind), text.str());
      } else {
        for (const auto& name : m_targets.Names()) {
          const std::string token = TQbNatsNameToken(name);
          Publish(TQbNatsToSubject(m_reposToken, token, kind), text.str());
          if (m_attached && token == m_nameToken) toSelf = true;
        }
      }
    }
    // The server does not echo a connection's own messages (NoEcho): the
    // sender's copy is handed over here, after the others' copies are on
    // their way. That spares the server a second delivery per broadcast,
    // which cost the receivers latency.
    if (toSelf) m_gate.Deliver(m_customer, text, kind, false);
  }

  int Flush(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      if (left <= 0) return 0;
      natsConnection* refused = nullptr;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed || m_refused) return 0;
        if (!m_url) return 0;
        if (m_nc != nullptr && m_ready && m_queue.empty()) {
          // A PING after the SUBs and PUBs: its PONG means the server has
          // handled all of them.
          natsStatus s = natsConnection_FlushTimeout(m_nc, left);
          // A refused publish or subscription is answered before the PONG,
          // but reported to OnError only later, on another thread: a tool
          // that leaves now would never say why.
          if (s == NATS_OK && LastStatus(m_nc) == NATS_NOT_PERMITTED) refused = m_nc;
          else if (s == NATS_OK) return 1;
          else if (s == NATS_TIMEOUT) return 0;
        }
      }
      if (refused != nullptr) {
        Refused(refused, NATS_NOT_PERMITTED);
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void Shutdown() {
    m_gate.Close();
    natsConnection* nc;
    std::vector<natsSubscription*> subs;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closed = true;
      nc = m_nc;
      m_nc = nullptr;
      subs = TakeSubscriptions();
      m_queue.clear();
      m_queuedBytes = 0;
    }
    {
      std::lock_guard<std::mutex> lock(g_registryMutex);
      Registry().erase(m_id);
    }
    Dispose(nc, std::move(subs));
    // A connect still under way would otherwise outlive the client, and a
    // host that returns from main right after destroying its service would
    // tear the process down under that thread. Connecting with retry returns
    // at once when the server is not up, so this waits long only for a host
    // that is slow to answer, and never longer than one connect attempt.
    std::unique_lock<std::mutex> lock(m_connectMutex);
    m_connectDone.wait_for(lock, std::chrono::milliseconds(kConnectTimeoutMs + 500),
                           [this] { return m_connectThreads == 0; });
  }

  void HandleMessage(natsMsg* msg) {
    if (m_state.load() != 0) {
      natsMsg_Destroy(msg);
      return;
    }
    const int kind = TQbNatsKindOfSubject(natsMsg_GetSubject(msg));
    const char* data = natsMsg_GetData(msg);
    const int length = natsMsg_GetDataLength(msg);
    const char* partValue = nullptr;
    CString text;
    std::unique_ptr<natsMsg, void (*)(natsMsg*)> held(nullptr, natsMsg_Destroy);
    if (natsMsgHeader_Get(msg, kTQbPartHeader, &partValue) == NATS_OK && partValue != nullptr) {
      std::string whole;
      bool complete;
      {
        std::lock_guard<std::mutex> lock(m_partsMutex);
        complete = m_parts.Add(partValue, data, static_cast<std::size_t>(length), &whole);
      }
      natsMsg_Destroy(msg);
      if (!complete) return;
      text = CString(std::string_view(whole));
    } else {
      text = CString(data != nullptr ? data : "", length);
      // Freed once delivered: natsMsg_Destroy hands the message to libnats's
      // collector thread and wakes it, which, done first, cost a receiver
      // about a tenth of its latency.
      held.reset(msg);
    }
    m_gate.Deliver(m_customer, std::move(text), kind);
  }

  void Connected(natsConnection* nc) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (nc == m_nc) MarkReady();
  }

  // Closed by the library, not by us: with reconnects for ever, that is
  // every server refusing this tool (libnats gives up on a server after an
  // authorization violation or a failed TLS handshake). The client then stays
  // inactive, with one message, until its server is selected again.
  void Closed(natsConnection* nc) {
    std::string url, security;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (nc != m_nc || m_closed || m_refused) return;
      m_refused = true;
      url = m_url.value_or("");
      security = m_security;
    }
    TQbNatsReport(TQbNatsRefusedText(url, security));
  }

  // The server refused a subscription or a publish: credentials of another
  // repository. Going on would report broadcasts as sent that no one gets.
  void Refused(natsConnection* nc, natsStatus status) {
    if (status != NATS_NOT_PERMITTED) return;
    std::string url;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (nc != m_nc || m_closed || m_refused) return;
      m_refused = true;
      url = m_url.value_or("");
    }
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    TQbNatsReport("the notifier " + url + " does not let this tool's credentials use its repository's subjects (" +
                  (text != nullptr ? text : "permissions violation") +
                  "): they belong to another repository; no broadcast goes out or comes in until the server is "
                  "selected again");
  }

 private:
  // Runs on its own thread; nothing of the host waits for it.
  static void Connect(std::shared_ptr<NatsCore> self, std::string url, std::uint64_t generation) {
    struct Done {
      NatsCore* core;
      ~Done() {
        std::lock_guard<std::mutex> lock(core->m_connectMutex);
        if (--core->m_connectThreads == 0) core->m_connectDone.notify_all();
      }
    } done{self.get()};
    natsOptions* opts = nullptr;
    natsConnection* nc = nullptr;
    std::string refused, security;
    if (natsOptions_Create(&opts) == NATS_OK) {
      natsOptions_SetURL(opts, url.c_str());
      refused = TQbNatsSecureOptions(opts, url, &security);
      natsOptions_SetClosedCB(opts, OnClosed, self->Closure());
      natsOptions_SetErrorHandler(opts, OnError, self->Closure());
      natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, self->Closure());
      natsOptions_SetAllowReconnect(opts, true);
      natsOptions_SetMaxReconnect(opts, -1);
      natsOptions_SetReconnectWait(opts, kReconnectWaitMs);
      natsOptions_SetReconnectJitter(opts, 100, 1000);
      natsOptions_SetReconnectBufSize(opts, kReconnectBufSize);
      natsOptions_SetTimeout(opts, kConnectTimeoutMs);
      // Without this the library holds a publish back for about a
      // millisecond to gather more; a broadcast is one message.
      natsOptions_SetSendAsap(opts, true);
      natsOptions_SetNoEcho(opts, true);
      natsStatus s = refused.empty() ? natsConnection_Connect(&nc, opts) : NATS_ERR;
      if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
        nc = nullptr;
        // Retrying for ever, only what no retry can mend ends here.
        if (refused.empty()) {
          const char* last = nats_GetLastError(nullptr);
          refused = std::string(natsStatus_GetText(s)) + (last != nullptr && *last != '\0' ? std::string(" (") + last + ")" : "");
        }
      }
      natsOptions_Destroy(opts);
    }
    bool stale, closed = false;
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      stale = self->m_closed || generation != self->m_serverGeneration;
      if (!stale) {
        self->m_connecting = false;
        self->m_nc = nc;
        self->m_refused = !refused.empty();
        self->m_security = security;
        if (nc != nullptr) {
          // No subscription is left from an earlier connection: SelectServer
          // took them.
          self->Resubscribe();
          if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) self->MarkReady();
          // Refused before OnClosed could find it ours.
          closed = natsConnection_IsClosed(nc);
        }
      }
    }
    if (!stale) {
      if (!refused.empty()) TQbNatsReport("cannot connect to the notifier " + url + ": " + refused);
      if (closed) self->Closed(nc);
      return;
    }
    // Superseded by a later SelectServer, or the client has gone.
    DestroyConnection(nc, {});
  }

  // REQUIRES: m_mutex held.
  void MarkReady() {
    if (m_ready || m_nc == nullptr) return;
    if (natsConnection_GetMaxPayload(m_nc) <= 0) return;
    m_ready = true;
    std::deque<std::pair<std::string, std::string>> queue;
    queue.swap(m_queue);
    m_queuedBytes = 0;
    for (auto& [subject, text] : queue) Publish(subject, text);
  }

  // REQUIRES: m_mutex held.
  void Publish(const std::string& subject, const std::string& text) {
    if (m_nc == nullptr || !m_ready) {
      if (m_queuedBytes + text.size() > kMaxQueued) return;  // dropped: nowhere to keep it
      m_queuedBytes += text.size();
      m_queue.emplace_back(subject, text);
      return;
    }
    const int64_t maxPayload = natsConnection_GetMaxPayload(m_nc);
    if (static_cast<int64_t>(text.size()) <= maxPayload) {
      natsConnection_Publish(m_nc, subject.c_str(), text.data(), static_cast<int>(text.size()));
      return;
    }
    TQbPartHeader h;
    h.id = m_senderId + "-" + std::to_string(++m_sequence);
    h.total = text.size();
    h.partSize = TQbPartSizeFor(maxPayload);
    h.count = (h.total + h.partSize - 1) / h.partSize;
    for (h.index = 0; h.index < h.count; ++h.index) {
      const std::size_t offset = static_cast<std::size_t>(h.index * h.partSize);
      const std::size_t length = std::min<std::size_t>(h.partSize, text.size() - offset);
      natsMsg* msg = nullptr;
      if (natsMsg_Create(&msg, subject.c_str(), nullptr, text.data() + offset, static_cast<int>(length)) !=
          NATS_OK)
        return;
      natsMsgHeader_Set(msg, kTQbPartHeader, TQbFormatPartHeader(h).c_str());
      natsStatus s = natsConnection_PublishMsg(m_nc, msg);
      natsMsg_Destroy(msg);
      if (s != NATS_OK) return;  // the rest could not complete the text either
    }
  }

  // Subscribes to the subjects of the current repository and name. Returns
  // the subscriptions it replaced, for the caller to destroy once it has
  // let go of m_mutex (a delivery thread may be waiting for that mutex).
  // REQUIRES: m_mutex held.
  std::vector<natsSubscription*> Resubscribe() {
    std::vector<natsSubscription*> old;
    if (m_nc == nullptr) return old;
    const std::string all = TQbNatsAllWildcard(m_reposToken);
    const std::string to = m_attached ? TQbNatsToWildcard(m_reposToken, m_nameToken) : std::string();
    Subscribe(&m_subAll, &m_subAllSubject, all, &old);
    Subscribe(&m_subTo, &m_subToSubject, to, &old);
    return old;
  }

  // REQUIRES: m_mutex held.
  void Subscribe(natsSubscription** sub, std::string* current, const std::string& subject,
                 std::vector<natsSubscription*>* old) {
    if (*sub != nullptr && *current == subject) return;
    if (*sub != nullptr) old->push_back(*sub);
    *sub = nullptr;
    current->clear();
    if (subject.empty()) return;
    if (natsConnection_Subscribe(sub, m_nc, subject.c_str(), OnMessage, Closure()) == NATS_OK) {
      *current = subject;
    } else {
      *sub = nullptr;
    }
  }

  // REQUIRES: m_mutex held.
  std::vector<natsSubscription*> TakeSubscriptions() {
    std::vector<natsSubscription*> subs;
    if (m_subAll != nullptr) subs.push_back(m_subAll);
    if (m_subTo != nullptr) subs.push_back(m_subTo);
    m_subAll = m_subTo = nullptr;
    m_subAllSubject.clear();
    m_subToSubject.clear();
    return subs;
  }

  static void DestroySubscriptions(std::vector<natsSubscription*> subs) { DestroyConnection(nullptr, std::move(subs)); }

  void Dispose(natsConnection* nc, std::vector<natsSubscription*> subs) {
    if (nc == nullptr && subs.empty()) return;
    // On a delivery thread (OnReceive destroying its own client) the
    // connection is taken down elsewhere: its delivery thread is the one
    // running here.
    if (m_gate.OnDeliveryThread()) {
      std::thread(DestroyConnection, nc, std::move(subs)).detach();
    } else {
      DestroyConnection(nc, std::move(subs));
    }
  }

  CTQbClientCustomer* const m_customer;
  const int m_port;
  TQbDeliveryGate m_gate;
  std::atomic<int> m_state{1};
  std::uintptr_t m_id = 0;
  std::string m_senderId;

  std::mutex m_mutex;  // everything below, but the parts
  bool m_closed = false;
  bool m_attached = false;
  std::string m_nameToken;
  std::string m_reposToken;
  TQbTargetSet m_targets;
  std::optional<std::string> m_url;
  std::uint64_t m_serverGeneration = 0;
  bool m_connecting = false;
  bool m_refused = false;  // the server refused us, or our credentials are unusable: no connection
  std::string m_security;  // what the connection authenticates with, for messages
  natsConnection* m_nc = nullptr;
  bool m_ready = false;  // connected once: the maximum payload is known
  natsSubscription* m_subAll = nullptr;
  natsSubscription* m_subTo = nullptr;
  std::string m_subAllSubject;
  std::string m_subToSubject;
  std::deque<std::pair<std::string, std::string>> m_queue;
  std::size_t m_queuedBytes = 0;
  std::uint64_t m_sequence = 0;

  std::mutex m_partsMutex;
  TQbReassembler m_parts;

  // Connect threads still running (they hold a reference to this core).
  std::mutex m_connectMutex;
  std::condition_variable m_connectDone;
  int m_connectThreads = 0;
};

void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  if (auto core = FindCore(closure)) {
    core->HandleMessage(msg);
  } else {
    natsMsg_Destroy(msg);
  }
}

void OnConnected(natsConnection* nc, void* closure) {
  if (auto core = FindCore(closure)) core->Connected(nc);
}

void OnClosed(natsConnection* nc, void* closure) {
  if (auto core = FindCore(closure)) core->Closed(nc);
}

void OnError(natsConnection* nc, natsSubscription*, natsStatus status, void* closure) {
  if (auto core = FindCore(closure)) core->Refused(nc, status);
}

class NatsTransport final : public TQbTransport {
 public:
  explicit NatsTransport(std::shared_ptr<NatsCore> core) : m_core(std::move(core)) {}

  void Attach(const std::string&, const std::string& appName) override { m_core->Attach(appName); }
  void AddTarget(const std::string& name) override { m_core->AddTarget(name); }
  void DelTarget(const std::string& name) override { m_core->DelTarget(name); }
  void SetRepos(const std::string& repos) override { m_core->SetRepos(repos); }
  void SelectServer(const std::string& server) override { m_core->SelectServer(server); }
  void SetState(int state) override { m_core->SetState(state); }
  void Notify(const CString& text, int kind) override { m_core->Send(text, kind, false); }
  void NotifyAll(const CString& text, int kind) override { m_core->Send(text, kind, true); }
  int Flush(int timeoutMs) override { return m_core->Flush(timeoutMs); }
  void Shutdown() override { m_core->Shutdown(); }

 private:
  std::shared_ptr<NatsCore> m_core;
};

}  // namespace

std::unique_ptr<TQbTransport> TQbMakeNatsTransport(CTQbClientCustomer* customer, int port) {
  // The library opens itself on first use, and that first use would
  // otherwise be the connect thread's natsOptions_Create: opening seeds its
  // identifiers from libcrypto, which a process exiting meanwhile tears down
  // under it. Opened here, on the host's thread, before any connect starts.
  static const natsStatus opened = nats_Open(-1);
  if (opened != NATS_OK) return nullptr;
  auto core = std::make_shared<NatsCore>(customer, port);
  core->Register();
  return std::make_unique<NatsTransport>(std::move(core));
}
