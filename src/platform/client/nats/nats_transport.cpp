// The NATS transport: the production default.
//
// Each live client has one connection. It subscribes to its repository's
// "all" subjects and to its own name's (nats_subjects.h); received texts are
// delivered on the subscriptions' delivery threads (nats_receive.cpp). The
// host's thread never waits on the network: a text goes out from the
// client's outgoing queue on a writer thread of its own, or, when that
// cannot block, on the host's thread (nats_send.cpp). Connecting happens on
// a short-lived thread (nats_connection.cpp), and a client that goes hands
// over what it published first (nats_handover.cpp). nats_core.h holds the
// client these files share.
//
// This file holds what ties the client to the library and to the client
// layer. Callbacks find their client through a registry by number, never by
// a pointer the library keeps: a callback that comes late after the client
// has gone finds nothing. A subscription's messages, the only frequent ones,
// go through a weak reference of their own that the library frees after the
// subscription's last delivery.
#include <nats/nats.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "platform/client/nats/nats_core.h"
#include "platform/client/nats/nats_library.h"
#include "platform/client/nats/nats_presence.h"

namespace tqbnats {

std::mutex g_registryMutex;
std::unordered_map<std::uintptr_t, std::weak_ptr<NatsCore>>& Registry() {
  // Never destroyed: libnats calls a connection's closed handler on its own
  // thread after the connection is gone, also while the process exits.
  static auto* registry = new std::unordered_map<std::uintptr_t, std::weak_ptr<NatsCore>>;
  return *registry;
}
namespace {
std::uintptr_t g_nextId = 1;  // guarded by g_registryMutex
}  // namespace

std::shared_ptr<NatsCore> FindCore(void* closure) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  auto it = Registry().find(reinterpret_cast<std::uintptr_t>(closure));
  return it == Registry().end() ? nullptr : it->second.lock();
}

void OnSubscriptionComplete(void* closure) { delete static_cast<SubscriptionRef*>(closure); }

void OnSubscriptionMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  if (auto core = static_cast<const SubscriptionRef*>(closure)->core.lock()) {
    core->HandleMessage(msg);
  } else {
    natsMsg_Destroy(msg);
  }
}

void OnConsumerComplete(void* closure) { delete static_cast<ConsumerRef*>(closure); }

void OnConsumerMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  const auto* ref = static_cast<const ConsumerRef*>(closure);
  if (auto core = ref->core.lock()) {
    if (const std::uint64_t seq = TQbDurableSequence(msg)) {
      core->HandleStreamMessage(msg, seq, ref->number);
    } else {
      core->HandleMessage(msg);
    }
  } else {
    natsMsg_Destroy(msg);
  }
}

void OnDisconnected(natsConnection* nc, void* closure) {
  if (auto core = FindCore(closure)) core->Disconnected(nc);
}

void OnReconnected(natsConnection* nc, void* closure) {
  if (auto core = FindCore(closure)) core->Reconnected(nc);
}

void OnClosed(natsConnection* nc, void* closure) {
  if (auto core = FindCore(closure)) core->Closed(nc);
}

void OnError(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure) {
  auto core = FindCore(closure);
  if (!core) return;
  if (status == NATS_MISSED_HEARTBEAT)
    core->HeartbeatsMissed(nc, sub);
  else
    core->Refused(nc, status);
}

natsStatus LastStatus(natsConnection* nc) {
  const char* text = nullptr;
  return natsConnection_GetLastError(nc, &text);
}

std::string RandomId() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> dist;
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(dist(rd)));
  return buf;
}

void NatsCore::Register() {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  m_id = g_nextId++;
  Registry()[m_id] = weak_from_this();
}

void NatsCore::Start() { m_writer = std::thread(&NatsCore::WriterLoop, shared_from_this()); }

void NatsCore::Attach(const std::string& appName) {
  std::shared_ptr<Link> old;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identity = std::make_shared<const Identity>(Identity{
        TQbNatsNameToken(appName), TQbNatsNameIsDigest(appName) ? TQbNatsToHeaderValue(appName) : std::string()});
    m_attached = true;
    old = Resubscribe();
  }
  Dispose(std::move(old));
}

void NatsCore::AddTarget(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (std::any_of(m_routes.begin(), m_routes.end(), [&](const Route& r) { return r.name == name; })) return;
  m_routes.push_back({name, TQbNatsNameToken(name),
                      TQbNatsNameIsDigest(name) ? TQbNatsToHeaderValue(name) : std::string(), {}});
  m_routes.back().subjects.Set(TQbNatsToSubject(m_reposToken, m_routes.back().token, 0));
}

void NatsCore::DelTarget(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_routes.erase(std::remove_if(m_routes.begin(), m_routes.end(), [&](const Route& r) { return r.name == name; }),
                 m_routes.end());
}

void NatsCore::SetRepos(const std::string& repos) {
  std::shared_ptr<Link> old;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string token = TQbNatsReposToken(repos);
    if (token != m_reposToken) {
      // Another repository's tools never heard of this sender's earlier
      // texts: they must not wait for them.
      m_senderId = RandomId();
      m_sequencer.Reset(m_senderId);
    }
    m_reposToken = token;
    m_allSubjects.Set(TQbNatsAllSubject(m_reposToken, 0));
    for (Route& route : m_routes) route.subjects.Set(TQbNatsToSubject(m_reposToken, route.token, 0));
    old = Resubscribe();
  }
  Dispose(std::move(old));
}

std::shared_ptr<Link> NatsCore::ReadyLink() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ready ? m_link : nullptr;
}

void NatsCore::SetState(int state) { m_state.store(state); }

void NatsCore::SetCredentials(const TQbNotifierCredentials& credentials) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_credentials = credentials;
}

}  // namespace tqbnats

namespace {

using tqbnats::NatsCore;

// The client's presence (nats_presence.h) is told the client's name and
// repository, uses the client's connection once it is ready, and says
// goodbye when the client goes.
class NatsTransport final : public TQbTransport {
 public:
  explicit NatsTransport(std::shared_ptr<NatsCore> core)
      : m_core(std::move(core)),
        m_presence(std::make_shared<TQbNatsPresence>(
            [weak = std::weak_ptr<NatsCore>(m_core)](std::shared_ptr<void>* keep) -> natsConnection* {
              auto core = weak.lock();
              auto link = core ? core->ReadyLink() : nullptr;
              if (!link) return nullptr;
              natsConnection* nc = link->nc;
              *keep = std::move(link);
              return nc;
            },
            true)) {
    m_core->SetLinkListener([weak = std::weak_ptr<TQbNatsPresence>(m_presence)] {
      if (auto presence = weak.lock()) presence->ConnectionChanged();
    });
  }

  void Attach(const std::string& appUuid, const std::string& appName) override {
    m_core->Attach(appName);
    m_presence->SetIdentity(appUuid, appName);
  }
  void AddTarget(const std::string& name) override { m_core->AddTarget(name); }
  void DelTarget(const std::string& name) override { m_core->DelTarget(name); }
  void SetRepos(const std::string& repos) override {
    m_core->SetRepos(repos);
    m_presence->SetRepos(repos);
  }
  void SelectServer(const std::string& server) override { m_core->SelectServer(server); }
  void SetState(int state) override { m_core->SetState(state); }
  void SetCredentials(const TQbNotifierCredentials& c) override { m_core->SetCredentials(c); }
  void Notify(const CString& text, int kind) override { m_core->Send(text, kind, false); }
  void NotifyAll(const CString& text, int kind) override { m_core->Send(text, kind, true); }
  int Flush(int timeoutMs) override { return m_core->Flush(timeoutMs); }
  void HandOver(int timeoutMs) override { m_core->HandOver(timeoutMs); }
  std::string FlushProblem() override { return m_core->FlushProblem(); }
  void Shutdown() override {
    m_presence->Stop();
    m_core->Shutdown();
  }
  std::shared_ptr<TQbNatsPresence> Presence() override { return m_presence; }

 private:
  std::shared_ptr<NatsCore> m_core;
  std::shared_ptr<TQbNatsPresence> m_presence;
};

}  // namespace

std::unique_ptr<TQbTransport> TQbMakeNatsTransport(CTQbClientCustomer* customer, int port) {
  // Opened on the host's thread before any connect starts, and closed at
  // exit once every client has gone (nats_library.h).
  const natsStatus opened = TQbNatsOpenLibrary([] {
    std::lock_guard<std::mutex> lock(tqbnats::g_registryMutex);
    return tqbnats::Registry().empty();
  });
  if (opened != NATS_OK) return nullptr;
  auto core = std::make_shared<NatsCore>(customer, port);
  core->Register();
  core->Start();
  return std::make_unique<NatsTransport>(std::move(core));
}
