// Keeping a notifier's server alive and within bounds: its start, its end on
// a signal, its health and the space under its store.
//
// Why: nats-server 2.9 has been seen to wedge for good (its file store
// deadlocked on a full disk, every broadcast of the repository stopped, core
// delivery included, and SIGTERM went unanswered), and a notifier that only
// waited on its child then hung with it. So the notifier watches its server
// from outside, by what a tool would meet:
//  - health: every interval a connection to the server's client port must
//    bring the server's INFO within the interval and, where the server
//    admits such a connection (no credentials, no TLS: the desktop-local
//    notifier), an answer of JetStream's API (a file store deadlocked on a
//    full disk still sends INFO, but JetStream and the publishes its streams
//    take hang); a server that missed
//    kHealthMisses of these in a row (a stopped or wedged process) is killed
//    (SIGKILL to its process group) and started again from the same
//    configuration. Misses count from the first connection its port took
//    (a server recovering a large store listens only afterwards); a server
//    whose port took none gets kHealthStartGraceSeconds to come up;
//  - stop: SIGINT and SIGTERM are passed on to the server, which gets the
//    grace period to end; after it, or at a second signal, it is killed. The
//    notifier exits with 128 + the first signal;
//  - space: the store limit the server was given (max_file_store: what the
//    file system can hold at the start) is measured against what is free at
//    every health tick, and a warning is said once when the file system no
//    longer holds what the store may still take (said again once space is
//    back). JetStream refuses durable publishes beyond that limit, so with
//    the space it had at the start the disk never fills under it.
// The server is the child of the thread that calls Run, which must be the
// thread that lives until the server has been waited for (the server's death
// signal, PR_SET_PDEATHSIG, follows the thread that forked it).
//
// Contract callers rely on:
//  - Run installs its own SIGINT/SIGTERM/SIGHUP handlers for its duration
//    (the previous ones back on return) and returns the exit status: 128 +
//    signal when it was interrupted, the server's own status (128 + signal
//    when it was killed) when it ended by itself, 1 when it cannot be
//    started. Hooks run on the calling thread: started after every start
//    (with the new pid and the read end of the server's output, which the
//    hook owns), reload at each SIGHUP while the server runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

inline constexpr int kHealthMisses = 3;
inline constexpr int kHealthStartGraceSeconds = 30;

struct NotifierSupervision {
  std::string binary, conf;  // nats-server and its configuration file
  std::string host;          // where the server takes clients (a loopback address for a wildcard)
  int port = 0;
  double healthSeconds = 2;  // the health interval; 0: no health watch
  double stopSeconds = 10;   // the grace period after SIGINT/SIGTERM
  std::string storeDir;      // JetStream's store; empty: no space watch
  std::int64_t storeLimit = 0;  // the max_file_store given; 0: none
  std::string authToken;        // the desktop-local notifier's token, for the health check
  // Where the server admits no connection of the probe's own (the shared
  // notifier: TLS and keys), whether JetStream answers within the time
  // given, asked on the probe's thread after the INFO came; empty: not
  // asked.
  std::function<bool(int timeoutMs)> jetStreamAnswers;
};

struct NotifierHooks {
  std::function<void(pid_t pid, int logFd)> started;
  std::function<void(pid_t pid)> reload;
};

int SuperviseNotifier(const NotifierSupervision& s, const NotifierHooks& hooks);

// Whether a server answers at host:port within timeoutMs: its INFO line
// arrives on a new connection, and JetStream's API answers where the
// connection is admitted as it is. The host is a numeric address. *reached:
// the port took the connection (a stopped server's still does).
bool NotifierAnswers(const std::string& host, int port, int timeoutMs, bool* reached = nullptr,
                     const std::string& authToken = "");

// What the store in dir holds now (its regular files), and what is free to
// this user on its file system. False with the reason.
bool MeasureStore(const std::string& dir, std::int64_t* used, std::int64_t* free, std::string* why);
