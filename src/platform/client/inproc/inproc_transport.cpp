// The in-process hub: the tools of one process reach one another without a
// server. Delivery is synchronous, on the sender's thread, inside Notify or
// NotifyAll, so a test that broadcasts knows every receiver has been called
// when the call returns.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/client/transport.h"

namespace {

struct HubMember {
  explicit HubMember(CTQbClientCustomer* c) : customer(c), gate(false) {}

  CTQbClientCustomer* const customer;
  TQbDeliveryGate gate;
  // Guarded by the hub mutex.
  std::string name;
  std::string reposKey;
  TQbTargetSet targets;
  std::atomic<int> state{1};
};

std::mutex g_hubMutex;
std::vector<std::shared_ptr<HubMember>>& Members() {
  static std::vector<std::shared_ptr<HubMember>> members;
  return members;
}

class InprocTransport final : public TQbTransport {
 public:
  explicit InprocTransport(CTQbClientCustomer* customer) : m_self(std::make_shared<HubMember>(customer)) {
    std::lock_guard<std::mutex> lock(g_hubMutex);
    Members().push_back(m_self);
  }

  void Attach(const std::string&, const std::string& appName) override {
    std::lock_guard<std::mutex> lock(g_hubMutex);
    m_self->name = appName;
  }
  void AddTarget(const std::string& name) override {
    std::lock_guard<std::mutex> lock(g_hubMutex);
    m_self->targets.Add(name);
  }
  void DelTarget(const std::string& name) override {
    std::lock_guard<std::mutex> lock(g_hubMutex);
    m_self->targets.Del(name);
  }
  void SetRepos(const std::string& reposUuidText) override {
    std::lock_guard<std::mutex> lock(g_hubMutex);
    m_self->reposKey = TQbReposKey(reposUuidText);
  }
  void SelectServer(const std::string&) override {}
  void SetCredentials(const TQbNotifierCredentials&) override {}
  void SetState(int state) override { m_self->state.store(state); }

  void Notify(const CString& text, int kind) override { Send(text, kind, false); }
  void NotifyAll(const CString& text, int kind) override { Send(text, kind, true); }

  int Flush(int) override { return 1; }

  void Shutdown() override {
    {
      std::lock_guard<std::mutex> lock(g_hubMutex);
      auto& members = Members();
      members.erase(std::remove(members.begin(), members.end(), m_self), members.end());
    }
    m_self->gate.Close();
  }

 private:
  void Send(const CString& text, int kind, bool toAll) {
    if (m_self->state.load() != 0) return;
    // The receivers are chosen under the hub lock and called without it:
    // OnReceive may broadcast again, or destroy a client.
    std::vector<std::shared_ptr<HubMember>> receivers;
    {
      std::lock_guard<std::mutex> lock(g_hubMutex);
      const auto& targets = m_self->targets.Names();
      for (const auto& member : Members()) {
        if (member->reposKey != m_self->reposKey || member->state.load() != 0) continue;
        if (toAll || std::find(targets.begin(), targets.end(), member->name) != targets.end())
          receivers.push_back(member);
      }
    }
    for (const auto& member : receivers) {
      // A receiver that went inactive after it was chosen is skipped.
      if (member->state.load() == 0) member->gate.Deliver(member->customer, text, kind);
    }
  }

  std::shared_ptr<HubMember> m_self;
};

}  // namespace

std::unique_ptr<TQbTransport> TQbMakeInprocTransport(CTQbClientCustomer* customer, int) {
  return std::make_unique<InprocTransport>(customer);
}
