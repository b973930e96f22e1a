// The recording transport: remembers every call, sends nothing.
#include "platform/client/record/record_transport.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/client/transport.h"

namespace {

// Shared by the transport, the client list and a delivery under way, so a delivery that has copied
// the pointer can still use the gate and customer after the transport is gone.
struct Recorded {
  explicit Recorded(CTQbClientCustomer* c) : customer(c), gate(false) {}
  CTQbClientCustomer* const customer;
  TQbDeliveryGate gate;
};

// Guards both lists below. It is not recursive, so it must not be held while a customer's
// OnReceive runs: a call back into a client would end in Record, which locks it again.
std::mutex g_recordMutex;
std::vector<TQbRecordedCall>& Calls() {
  static std::vector<TQbRecordedCall> calls;
  return calls;
}
std::vector<std::shared_ptr<Recorded>>& Clients() {
  static std::vector<std::shared_ptr<Recorded>> clients;
  return clients;
}

class RecordTransport final : public TQbTransport {
 public:
  RecordTransport(CTQbClientCustomer* customer, int port) : m_self(std::make_shared<Recorded>(customer)) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    Clients().push_back(m_self);
    Calls().push_back({customer, "construct", "", "", port});
  }

  void Attach(const std::string& uuid, const std::string& name) override { Record("attach", uuid, name, 0); }
  void AddTarget(const std::string& name) override { Record("addTarget", name, "", 0); }
  void DelTarget(const std::string& name) override { Record("delTarget", name, "", 0); }
  void SetRepos(const std::string& repos) override { Record("setRepos", repos, "", 0); }
  void SelectServer(const std::string& server) override { Record("selectServer", server, "", 0); }
  // Not recorded: no server is reached, and the calls the tests compare are
  // the service's calls of the client's interface.
  void SetCredentials(const TQbNotifierCredentials&) override {}
  void SetState(int state) override { Record("setState", "", "", state); }
  void Notify(const CString& text, int kind) override { Record("notify", text.str(), "", kind); }
  void NotifyAll(const CString& text, int kind) override { Record("notifyAll", text.str(), "", kind); }
  int Flush(int) override { return 1; }

  void Shutdown() override {
    {
      std::lock_guard<std::mutex> lock(g_recordMutex);
      auto& clients = Clients();
      // Compares pointers, not customers, so another live client of the same customer stays
      // listed.
      clients.erase(std::remove(clients.begin(), clients.end(), m_self), clients.end());
      Calls().push_back({m_self->customer, "shutdown", "", "", 0});
    }
    // Closed after the lock is released, because a delivery in progress may need that lock to
    // record a call. A delivery that copied the pointer before the erase meets the closed gate.
    m_self->gate.Close();
  }

 private:
  void Record(const char* call, const std::string& text, const std::string& text2, int number) {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    Calls().push_back({m_self->customer, call, text, text2, number});
  }

  std::shared_ptr<Recorded> m_self;
};

}  // namespace

std::unique_ptr<TQbTransport> TQbMakeRecordTransport(CTQbClientCustomer* customer, int port) {
  return std::make_unique<RecordTransport>(customer, port);
}

std::vector<TQbRecordedCall> TQbRecordCalls() {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  return Calls();
}

// The customer is only compared by address, never dereferenced, so calls of a destroyed customer
// can still be asked for.
std::vector<TQbRecordedCall> TQbRecordCallsOf(const CTQbClientCustomer* customer) {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  std::vector<TQbRecordedCall> out;
  for (const auto& c : Calls())
    if (c.customer == customer) out.push_back(c);
  return out;
}

// Forgets the calls but not the live clients: they still receive from TQbRecordDeliver, and their
// "construct" entries do not come back.
void TQbRecordClear() {
  std::lock_guard<std::mutex> lock(g_recordMutex);
  Calls().clear();
}

// Collects the receivers under the lock, then delivers without it. With two live clients of one
// customer the text is delivered twice and the result is 2; if one gate closes in between, it is
// 1.
int TQbRecordDeliver(const CTQbClientCustomer* customer, const CString& text, int kind) {
  std::vector<std::shared_ptr<Recorded>> receivers;
  {
    std::lock_guard<std::mutex> lock(g_recordMutex);
    for (const auto& c : Clients())
      if (c->customer == customer) receivers.push_back(c);
  }
  int delivered = 0;
  for (const auto& r : receivers)
    if (r->gate.Deliver(r->customer, text, kind)) ++delivered;
  return delivered;
}
