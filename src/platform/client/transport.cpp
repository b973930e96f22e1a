// The transport factory, the target set and the delivery gate.
#include "platform/client/transport.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Picks the transport for a new client and supplies the delivery gate, target set and repository
// key that transports use. The choice is process-wide state under g_factoryMutex: an installed
// factory wins, then a name set by the host, then the environment. The state of a delivery or of a
// given-up text is per thread instead, so calls such as TQbClientCurrentKind answer only for the
// thread that asks.
std::mutex g_factoryMutex;
TQbTransportFactory g_factory;  // guarded by g_factoryMutex
bool g_useName = false;         // a name chosen by TQbClientUseTransport
std::string g_name;

thread_local int t_currentKind = -1;
thread_local const CString* t_deliveredText = nullptr;
thread_local CString* t_givenText = nullptr;

TQbTransportKind KindOfName(const std::string& name) {
  if (name.empty() || name == "nats") return kTQbNats;
  if (name == "inproc") return kTQbInproc;
  if (name == "record") return kTQbRecord;
  return kTQbNoTransport;
}

}  // namespace

void TQbClientSetTransportFactory(TQbTransportFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

int TQbClientUseTransport(const char* name) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  if (name == nullptr) {
    g_useName = false;
    g_name.clear();
    return 1;
  }
  // Set even for an unknown name, so that later clients fail to get a transport rather than fall
  // back to the environment.
  g_useName = true;
  g_name = name;
  // An empty name would silently mean NATS; a caller naming a transport
  // means one of the three.
  return (!g_name.empty() && KindOfName(g_name) != kTQbNoTransport) ? 1 : 0;
}

int TQbClientCurrentKind() { return t_currentKind; }

// Compares addresses, not contents: an equal copy of the delivered text gives 0.
int TQbClientMayTakeText(const CString& text) { return &text == t_deliveredText ? 1 : 0; }

// Remembers the enclosing mark, so nested objects on one thread must end in reverse order.
TQbClientGivenText::TQbClientGivenText(CString& text) : m_outer(t_givenText) { t_givenText = &text; }

TQbClientGivenText::~TQbClientGivenText() { t_givenText = m_outer; }

CString* TQbClientTakeGivenText(const CString& text) {
  if (t_givenText == nullptr || t_givenText != &text) return nullptr;
  CString* given = t_givenText;
  // Clearing the mark lets a text be taken once; a second call for it gets null.
  t_givenText = nullptr;
  return given;
}

std::unique_ptr<TQbTransport> TQbMakeTransport(CTQbClientCustomer* customer, int port,
                                               TQbTransportKind* kind) {
  TQbTransportFactory factory;
  std::string name;
  bool named = false;
  {
    // Copies the choice and unlocks before calling the factory, which may then use the functions
    // that lock g_factoryMutex.
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = g_factory;
    named = g_useName;
    name = g_name;
  }
  if (factory) {
    *kind = kTQbCustom;
    return factory(customer, port);
  }
  // Read at each construction. An unset and an empty variable both mean NATS, while an empty name
  // set by the host gives no transport.
  if (!named) {
    const char* env = std::getenv("TQB_TRANSPORT");
    name = env != nullptr ? env : "";
  } else if (name.empty()) {
    *kind = kTQbNoTransport;
    return nullptr;
  }
  *kind = KindOfName(name);
  switch (*kind) {
    case kTQbNats:
      return TQbMakeNatsTransport(customer, port);
    case kTQbInproc:
      return TQbMakeInprocTransport(customer, port);
    case kTQbRecord:
      return TQbMakeRecordTransport(customer, port);
    default:
      return nullptr;
  }
}

void TQbTargetSet::Add(const std::string& name) {
  if (std::find(m_names.begin(), m_names.end(), name) == m_names.end()) m_names.push_back(name);
}

void TQbTargetSet::Del(const std::string& name) {
  m_names.erase(std::remove(m_names.begin(), m_names.end(), name), m_names.end());
}

// Call with m_mutex held. True also when no delivery is running.
bool TQbDeliveryGate::OnlyThisThreadActive() const {
  const auto self = std::this_thread::get_id();
  return std::all_of(m_active.begin(), m_active.end(), [&](std::thread::id id) { return id == self; });
}

bool TQbDeliveryGate::Enter(bool queue) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // While thread A delivers, A may enter again but B waits. Closing wakes B too, which is then
  // refused.
  if (m_serialize && queue) m_cv.wait(lock, [&] { return m_closed || OnlyThisThreadActive(); });
  if (m_closed) return false;
  m_active.push_back(std::this_thread::get_id());
  return true;
}

void TQbDeliveryGate::Leave() {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = std::find(m_active.begin(), m_active.end(), std::this_thread::get_id());
  // Removes one entry only: a thread nested two deep is listed twice and stays active until its
  // outer Leave.
  if (it != m_active.end()) m_active.erase(it);
  m_cv.notify_all();
}

void TQbDeliveryGate::Close() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_closed = true;
  m_cv.notify_all();
  // With A, A and B active, a Close on A waits for B alone; waiting for its own entries would
  // never end.
  m_cv.wait(lock, [&] { return OnlyThisThreadActive(); });
}

bool TQbDeliveryGate::OnDeliveryThread() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::find(m_active.begin(), m_active.end(), std::this_thread::get_id()) != m_active.end();
}

bool TQbDeliveryGate::Deliver(CTQbClientCustomer* customer, CString text, int kind, bool queue) {
  if (customer == nullptr || !Enter(queue)) return false;
  // Restores the outer kind and leaves the gate even when OnReceive throws,
  // or a later Close() would wait for ever.
  struct Scope {
    // Used after OnReceive returns, so the gate must outlive the call even when OnReceive destroys
    // the client.
    TQbDeliveryGate* gate;
    // A kind 1 delivery nested in a kind 0 one puts 0 back when it ends.
    int outerKind;
    const CString* outerText;
    ~Scope() {
      t_currentKind = outerKind;
      t_deliveredText = outerText;
      gate->Leave();
    }
  } scope{this, t_currentKind, t_deliveredText};
  t_currentKind = kind;
  // text is this delivery's own and is dropped afterwards (TQbClientMayTakeText).
  t_deliveredText = &text;
  customer->OnReceive(text);
  return true;
}

std::string TQbReposKey(const std::string& reposUuidText) {
  std::string key = reposUuidText;
  // The cast keeps bytes above 127 from reaching tolower as negative values, for which it is
  // undefined.
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}
