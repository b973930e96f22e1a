// Waiting for what a client's presence lists (nats_presence.h), for the
// tests of the notifier setups: polls the list, with a generous cap, until
// it holds exactly the names wanted.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/nats/nats_presence.h"
#include "platform/client/tqbclient.h"

namespace tqbtest {

// The names client's presence lists, "*" after its own, the others sorted.
inline std::vector<std::string> ListedNames(CTQbClient& client) {
  std::vector<std::string> names;
  if (auto presence = TQbClientPresence(client))
    for (const auto& t : presence->List()) names.push_back(t.name + (t.self ? "*" : ""));
  return names;
}

// Waits, at most cap, until the list is want; the list as it is then.
inline std::vector<std::string> WaitListed(CTQbClient& client, const std::vector<std::string>& want,
                                           std::chrono::milliseconds cap = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + cap;
  std::vector<std::string> names = ListedNames(client);
  while (names != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    names = ListedNames(client);
  }
  return names;
}

}  // namespace tqbtest
