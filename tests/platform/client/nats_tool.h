// A client of the NATS transport with a recording customer, for the tests
// that run against a nats-server of their own.
#pragma once

#include <memory>
#include <string>

#include "platform/client/notifier_credentials.h"
#include "platform/client/test_customer.h"
#include "platform/client/tqbclient.h"

namespace tqbtest {
// What the clients made below authenticate with (none unless a fixture says
// so), as the service would hand it over.
inline TQbNotifierCredentials& ToolCredentials() {
  static TQbNotifierCredentials credentials;
  return credentials;
}
}  // namespace tqbtest

inline std::unique_ptr<CTQbClient> MakeNatsClient(CTQbClientCustomer* customer, const std::string& name,
                                                  const char* repos, const std::string& server,
                                                  int localPort = 53927) {
  auto client = std::make_unique<CTQbClient>(customer, localPort);
  CString uuid("uuid"), app{std::string_view(name)}, r(repos), s{std::string_view(server)};
  client->Attach(uuid, app);
  client->SetRepos(r);
  TQbClientSetCredentials(*client, tqbtest::ToolCredentials());
  client->SelectServer(s);
  client->SetState(0);
  return client;
}

struct NatsTool {
  NatsTool(const std::string& name, const char* repos, const std::string& server, int localPort = 53927)
      : client(MakeNatsClient(&customer, name, repos, server, localPort)) {}
  bool Ready(int ms = 10000) { return TQbClientFlush(*client, ms) == 1; }
  void Target(const std::string& name) {
    CString n{std::string_view(name)};
    client->AddTarget(n);
  }
  void All(const std::string& text, int kind = 0) {
    CString t{std::string_view(text)};
    client->NotifyAll(t, kind);
  }
  void ToTargets(const std::string& text, int kind = 0) {
    CString t{std::string_view(text)};
    client->Notify(t, kind);
  }
  // Text "#i" of a mixed run: to all as a change log when i is even, to the
  // targets as a selection list when odd. Returns the text.
  std::string SendMixed(int i) {
    const std::string text = "#" + std::to_string(i);
    if (i % 2 == 0) {
      All(text);
    } else {
      ToTargets(text, 1);
    }
    return text;
  }
  TestCustomer customer;
  std::unique_ptr<CTQbClient> client;
};
