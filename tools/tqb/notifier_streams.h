// The shared notifier makes each repository's stream itself.
//
// Why: whoever makes a stream first chooses its whole configuration, and a
// stream can re-publish, mirror or source past every permission. So the
// repositories' users may not make streams at all (notifier_config.h), and
// the notifier, as a user of its own in each account (an NKey made at every
// start, whose seed never leaves this process), makes the stream with the
// fixed configuration (nats_durable.h) right after the server starts and
// after each reload. A stream found with another configuration (made by an
// older version's tool, or by hand) is removed and made anew.
//
// Contract callers rely on:
//  - Start runs in the background and returns at once; a call while an
//    earlier run is under way stops that one first. It keeps trying (the
//    server's JetStream comes up a moment after its port, a cluster needs
//    its members) until every stream is in place or Stop is called, and
//    says once per repository what is in the way.
//  - Stop returns once the background work has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct NotifierStreamTarget {
  std::string uuid;
  std::string adminSeed;  // the seed of the notifier's own user in that account
};

// How the notifier reaches its own server.
struct NotifierSelfConnection {
  std::string url;           // nats://host:port, a loopback host for a wildcard listen
  std::string cert, key;     // with cert: TLS; shown as a client certificate too, for --tls-ca
  bool clientCert = false;   // the server demands client certificates
};

// Whether JetStream answers the notifier's own user of target's account
// within timeoutMs (about that long each for the connection and the
// request). False only when the connection was made and the API did not
// answer in time: a server whose file store hangs (a full disk) still
// takes connections and sends its INFO. True when it answered, or when no
// connection could be made, which the INFO check judges.
bool NotifierJetStreamAnswers(const NotifierSelfConnection& self, const NotifierStreamTarget& target,
                              int timeoutMs);

class NotifierStreamMaker {
 public:
  NotifierStreamMaker() = default;
  NotifierStreamMaker(const NotifierStreamMaker&) = delete;
  NotifierStreamMaker& operator=(const NotifierStreamMaker&) = delete;
  ~NotifierStreamMaker() { Stop(); }

  void Start(const NotifierSelfConnection& self, std::vector<NotifierStreamTarget> targets,
             std::int64_t streamBytes, std::int64_t replicas);
  void Stop();

 private:
  void Run(NotifierSelfConnection self, std::vector<NotifierStreamTarget> targets,
           std::int64_t streamBytes, std::int64_t replicas);

  std::thread m_thread;
  std::atomic<bool> m_stop{false};
};
