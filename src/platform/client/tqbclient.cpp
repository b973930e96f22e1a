// CTQbClient: five members over a process table of live clients.
#include "platform/client/tqbclient.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/client/nats/nats_presence.h"
#include "platform/client/nats/nats_subjects.h"
#include "platform/client/notifier_credentials.h"
#include "platform/client/transport.h"

// The object layout is part of what the service relies on: a vtable pointer
// and five 32-bit members.
static_assert(sizeof(int) == 4);
static_assert(sizeof(CTQbClient) == ((sizeof(void*) + 5 * sizeof(int) + alignof(void*) - 1) /
                                     alignof(void*)) * alignof(void*));

namespace {

struct LiveClient {
  std::unique_ptr<TQbTransport> transport;
  std::atomic<int> state{1};
};

struct Slot {
  int generation = 0;
  int refs = 0;
  std::shared_ptr<LiveClient> live;
};

// The process table. Slots are reused; the generation tells a reused slot
// from the one a copy was made of.
std::mutex g_tableMutex;
std::vector<Slot>& Table() {
  static std::vector<Slot> table;
  return table;
}
std::vector<int>& FreeSlots() {
  static std::vector<int> freeSlots;
  return freeSlots;
}

std::shared_ptr<LiveClient> Lookup(int slot, int generation) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto& table = Table();
  if (slot < 0 || slot >= static_cast<int>(table.size())) return nullptr;
  Slot& s = table[slot];
  if (s.generation != generation || s.refs == 0) return nullptr;
  return s.live;
}

// Takes one more reference on a slot; false when the slot is no longer the
// one the caller knew.
bool AddRef(int slot, int generation) {
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto& table = Table();
  if (slot < 0 || slot >= static_cast<int>(table.size())) return false;
  Slot& s = table[slot];
  if (s.generation != generation || s.refs == 0) return false;
  ++s.refs;
  return true;
}

// A copy's member catches up with the shared state. Written only when it
// differs, so that a client used from a delivery thread and read on the host
// thread is not written behind the host's back.
void CatchUp(int& member, const LiveClient& live) {
  const int shared = live.state.load();
  if (member != shared) member = shared;
}

}  // namespace

CTQbClient::CTQbClient(CTQbClientCustomer* customer, int port)
    : m_nState(3), m_nSlot(-1), m_nGeneration(0), m_nPort(port), m_nTransport(kTQbNoTransport) {
  TQbTransportKind kind = kTQbNoTransport;
  std::unique_ptr<TQbTransport> transport = TQbMakeTransport(customer, port, &kind);
  if (!transport) return;
  auto live = std::make_shared<LiveClient>();
  live->transport = std::move(transport);
  std::lock_guard<std::mutex> lock(g_tableMutex);
  auto& table = Table();
  auto& freeSlots = FreeSlots();
  int slot;
  if (!freeSlots.empty()) {
    slot = freeSlots.back();
    freeSlots.pop_back();
  } else {
    slot = static_cast<int>(table.size());
    table.emplace_back();
  }
  Slot& s = table[slot];
  s.refs = 1;
  s.live = std::move(live);
  m_nSlot = slot;
  m_nGeneration = s.generation;
  m_nTransport = kind;
  m_nState = s.live->state.load();
}

CTQbClient::CTQbClient(const CTQbClient& other)
    : m_nState(other.m_nState),
      m_nSlot(other.m_nSlot),
      m_nGeneration(other.m_nGeneration),
      m_nPort(other.m_nPort),
      m_nTransport(other.m_nTransport) {
  if (m_nSlot >= 0 && !AddRef(m_nSlot, m_nGeneration)) m_nSlot = -1;
}

CTQbClient& CTQbClient::operator=(const CTQbClient& other) {
  if (this == &other) return *this;
  // Take the new reference before dropping the old one: both may be the
  // same live client.
  int slot = other.m_nSlot;
  if (slot >= 0 && !AddRef(slot, other.m_nGeneration)) slot = -1;
  Release();
  m_nState = other.m_nState;
  m_nSlot = slot;
  m_nGeneration = other.m_nGeneration;
  m_nPort = other.m_nPort;
  m_nTransport = other.m_nTransport;
  return *this;
}

CTQbClient::~CTQbClient() { Release(); }

void CTQbClient::Release() {
  if (m_nSlot < 0) return;
  std::shared_ptr<LiveClient> last;
  {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    auto& table = Table();
    if (m_nSlot < static_cast<int>(table.size())) {
      Slot& s = table[m_nSlot];
      if (s.generation == m_nGeneration && s.refs > 0 && --s.refs == 0) {
        last = std::move(s.live);
        ++s.generation;
        FreeSlots().push_back(m_nSlot);
      }
    }
  }
  m_nSlot = -1;
  // Outside the table lock: shutting down waits for deliveries, and a
  // delivery may call into other clients.
  if (last) last->transport->Shutdown();
}

void CTQbClient::Attach(CString& appUuidText, CString& appName) {
  auto live = Lookup(m_nSlot, m_nGeneration);
  if (!live) return;
  CatchUp(m_nState, *live);
  live->transport->Attach(appUuidText.str(), appName.str());
}

void CTQbClient::AddTarget(CString& name) {
  auto live = Lookup(m_nSlot, m_nGeneration);
  if (!live) return;
  CatchUp(m_nState, *live);
  live->transport->AddTarget(name.str());
}

void CTQbClient::DelTarget(CString& name) {
  auto live = Lookup(m_nSlot, m_nGeneration);
  if (!live) return;
  CatchUp(m_nState, *live);
  live->transport->DelTarget(name.str());
}

void CTQbClient::SetRepos(CString& reposUuidText) {
  auto live = Lookup(m_nSlot, m_nGeneration);
  if (!live) return;
  CatchUp(m_nState, *live);
  live->transport->SetRepos(reposUuidText.str());
}

void CTQbClient::SelectServer(CString& server) {
  auto live = Lookup(m_nSlot, m_nGeneration);
  if (!live) return;
  CatchUp(m_nState, *live);
  live->transport->SelectServer(server.str());
}

void CTQbClient::SetState(int state) {
  auto live = Lookup(m_nSlot, m_nGeneration);
  if (!live) return;
  live->state.store(state);
  m_nState = state;
  live->transport->SetState(state);
}

void CTQbClient::Notify(CString& text, int kind) {
  auto live = Lookup(m_nSlot, m_nGeneration);
  if (!live) return;
  CatchUp(m_nState, *live);
  live->transport->Notify(text, kind);
}

void CTQbClient::NotifyAll(CString& text, int kind) {
  auto live = Lookup(m_nSlot, m_nGeneration);
  if (!live) return;
  CatchUp(m_nState, *live);
  live->transport->NotifyAll(text, kind);
}

int TQbClientFlush(CTQbClient& client, int timeoutMs) {
  auto live = Lookup(client.m_nSlot, client.m_nGeneration);
  if (!live) return 0;
  CatchUp(client.m_nState, *live);
  return live->transport->Flush(timeoutMs);
}

void TQbClientSetCredentials(CTQbClient& client, const TQbNotifierCredentials& credentials) {
  auto live = Lookup(client.m_nSlot, client.m_nGeneration);
  if (!live) return;
  live->transport->SetCredentials(credentials);
}

std::string TQbClientFlushProblem(CTQbClient& client) {
  auto live = Lookup(client.m_nSlot, client.m_nGeneration);
  if (!live) return "the broadcast client cannot be used";
  return live->transport->FlushProblem();
}

void TQbClientHandOver(CTQbClient& client, int timeoutMs) {
  auto live = Lookup(client.m_nSlot, client.m_nGeneration);
  if (!live) return;
  CatchUp(client.m_nState, *live);
  live->transport->HandOver(timeoutMs);
}

std::shared_ptr<TQbNatsPresence> TQbClientPresence(CTQbClient& client) {
  auto live = Lookup(client.m_nSlot, client.m_nGeneration);
  if (!live) return nullptr;
  return live->transport->Presence();
}

int TQbClientServerUsable(const char* server, std::string* why) {
  if (server == nullptr) {
    if (why != nullptr) *why = "no notifier is named";
    return 0;
  }
  // Any local port will do: "0,0" is usable whichever the client has.
  return TQbNatsServerUrl(server, 1, why).has_value() ? 1 : 0;
}
