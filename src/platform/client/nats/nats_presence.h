// Presence: which tools are bound to a repository, over NATS.
//
// Contract:
//  - Each bound NATS client owns one TQbNatsPresence (nats_transport.cpp
//    hands it the client's name, repository, server and credentials). Once
//    it has a repository, a server and a name, it announces the tool on the
//    repository's presence subjects, repeats that every kTQbPresenceBeatMs,
//    and says goodbye when it leaves the repository or is stopped. A tool
//    not heard for kTQbPresenceLapseMs is taken for gone (killed, or its
//    host cut off).
//  - Subjects: tqbp.<repository token>.beat (an announcement; the first one
//    heard from a tool is its coming), .bye (its going) and .ask (a
//    newcomer's request: every tool announces itself at once). They lie
//    outside tqb.<repository>.>, so the repository's durable stream, the
//    tools' own subscriptions and tqb watch --all never see them; a shared
//    notifier allows them to the repository's own account only.
//  - The presence uses a connection of its own to the client's server, with
//    the client's credentials: the broadcast connection's subscriptions,
//    order and durable state stay exactly as they are, and a slow presence
//    peer can hold nothing of the broadcasts up.
//  - Threads: every member may be called from any thread. The network work
//    (connect, announce, expiry) happens on the presence's own thread; the
//    listener is called on that thread or on a libnats delivery thread, one
//    call at a time, without a lock of the presence held.
//  - Stop (also called by the destructor) says goodbye, ends the thread and
//    the connection; no listener runs once it has returned, except one
//    already running on another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/client/notifier_credentials.h"

inline constexpr int kTQbPresenceBeatMs = 3000;
inline constexpr int kTQbPresenceLapseMs = 10000;
// The largest announcement taken; anything longer is not one of ours.
inline constexpr std::size_t kTQbPresenceMaxText = 4096;

// One tool bound to the repository.
struct TQbPresentTool {
  std::string id;       // the announcing presence's own random id (one per client)
  std::string name;     // the tool's application name (any bytes)
  std::string appUuid;  // its application UUID text
  std::string host;     // the host name it runs on
  std::string user;     // the user it runs as
  long long pid = 0;
  long long sinceMs = 0;  // when it came to the repository (ms since the epoch)
  bool durable = false;   // durable delivery chosen
  bool self = false;      // this process's own client (never sent)
};

// The announcement's bytes: "tqbp1\n" and one "key=value\n" line per field,
// names, hosts and users as lower-case hex of their bytes.
std::string TQbPresenceEncode(const TQbPresentTool& tool);
// The tool an announcement names; none for anything that is not a whole,
// well-formed announcement (unknown keys are passed over).
std::optional<TQbPresentTool> TQbPresenceDecode(const char* data, std::size_t length);
// "tqbp.<reposToken>.<what>".
std::string TQbPresenceSubject(const std::string& reposToken, const char* what);

class TQbNatsPresence {
 public:
  // came: true when the tool came, false when it went.
  using Listener = std::function<void(const TQbPresentTool& tool, bool came)>;

  // localPort: the desktop-local notifier's port ("0,0"); announce: false for
  // a presence that only listens (tqb tools).
  TQbNatsPresence(int localPort, bool announce);
  ~TQbNatsPresence();
  TQbNatsPresence(const TQbNatsPresence&) = delete;
  TQbNatsPresence& operator=(const TQbNatsPresence&) = delete;

  void SetIdentity(const std::string& appUuid, const std::string& appName);
  void SetRepos(const std::string& reposText);  // "" leaves the repository
  void SetServer(const std::string& server);    // "host,port" or "0,0"
  void SetCredentials(const TQbNotifierCredentials& credentials);
  void SetAnnounce(bool announce);
  // The tools of the repository heard within the lapse, this one first
  // (when it announces itself and is bound), the others by name.
  std::vector<TQbPresentTool> List();
  // Replaces the listener (an empty one: none).
  void SetListener(Listener listener);
  void Stop();

  // What the presence's connection has seen: for tests and measurements.
  struct Counters {
    std::uint64_t sentBytes = 0;  // payload and subject bytes published
    std::uint64_t sent = 0;       // messages published
  };
  Counters Sent();

  struct State;  // nats_presence.cpp

 private:
  std::shared_ptr<State> m_state;
};
