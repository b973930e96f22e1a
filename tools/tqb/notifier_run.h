// Pieces of a running notifier besides starting its server: the server's
// log read back (what a reload came to), the result of each reload kept for
// `tqb notifier reload`, and the shared mode's state read afresh at each
// start and reload.
//
// Why the log: nats-server answers SIGHUP only in its log ("Reloaded server
// configuration" or "Failed to reload server configuration: ..."), and a
// refused reload leaves the server running with its old configuration, in
// which a key revoked meanwhile is still admitted. So the notifier reads the
// server's output (passing every line on to its own standard error), waits
// for the one answer after each SIGHUP, and says which; `tqb notifier
// reload` waits for that answer and exits non-zero when it was a refusal.
//
// Contract callers rely on:
//  - ServerLog::Start takes the read end of the server's output; lines go on
//    to standard error as they come. WaitReload gives the answer to the
//    reload asked after the count `before` (Reloads()), or a timeout text.
//  - PrepareShared re-reads the state directory into config (warnings on
//    standard error), keeps each repository's own notifier key across
//    reloads, and gives the streams to make.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notifier_config.h"
#include "notifier_streams.h"

class ServerLog {
 public:
  ~ServerLog() { Join(); }
  void Start(int fd);
  void Join();  // after the server has gone (its output closed)
  std::uint64_t Reloads();
  // "" when the reload after `before` succeeded, else what the server said
  // (or that it said nothing within the time).
  std::string WaitReload(std::uint64_t before, int timeoutMs);

 private:
  void Run(int fd);
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::uint64_t m_answers = 0;
  std::string m_last;  // the last answer: "" success, else the failure
};

// The file in the notifier's temporary directory with the last reload's
// result: "<count> ok" or "<count> failed <why>".
inline constexpr const char* kReloadResultFile = "reload-result";

// `tqb notifier reload --pid PID`: SIGHUP to that notifier, then its
// result; 0 reloaded, 1 refused or no answer, 2 no such notifier.
int ReloadRunningNotifier(long pid, const std::string& tempDir, const char* dirPrefix);

class SharedState {
 public:
  // Fills config.repositories and adminKeys; the warnings go to stderr.
  void Prepare(NotifierServerConfig* config);
  // The streams to make once the configuration rendered from config is in
  // force (info: what rendering gave).
  std::vector<NotifierStreamTarget> Targets(const NotifierRenderInfo& info) const;

 private:
  std::map<std::string, std::string> m_seeds;  // UUID -> seed of the notifier's own user
};

// How the notifier reaches its own server (see notifier_streams.cpp).
NotifierSelfConnection SelfConnection(const NotifierServerConfig& config);
