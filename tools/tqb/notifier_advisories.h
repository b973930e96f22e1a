// The desktop-local notifier says in its log when a tool finds no room for
// its stream.
//
// Why: there the tools make their streams themselves (a stream as large as
// the store still holds, nats_durable.h), and the server answers a stream
// that does not fit only to the tool that asked. So the notifier listens, on
// a connection of its own, to JetStream's audit of its API
// ($JS.EVENT.ADVISORY.API) and says, once per stream, when even the smallest
// size was refused for want of storage, with the store's limit and what a
// stream needs.
//
// Contract callers rely on:
//  - Start returns at once; the connection is made, and made again after a
//    server restart, in the background, with authToken when one is given
//    (the desktop-local notifier's). A server that does not admit the
//    notifier's connection leaves the log without these lines and nothing
//    else changes.
//  - Stop (and the destructor) close the connection; no line follows it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class StoreAdvisories {
 public:
  StoreAdvisories();
  ~StoreAdvisories();
  StoreAdvisories(const StoreAdvisories&) = delete;
  StoreAdvisories& operator=(const StoreAdvisories&) = delete;

  void Start(const std::string& url, const std::string& storeDir, std::int64_t storeLimit,
             const std::string& authToken = "");
  void Stop();

  struct State;

 private:
  std::unique_ptr<State> m_state;
};
