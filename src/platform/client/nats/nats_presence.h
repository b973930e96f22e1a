// Presence: which tools are bound to a repository, over NATS.
//
// Contract:
//  - Each bound NATS client owns one TQbNatsPresence (nats_transport.cpp
//    hands it the client's name and repository, and tells it when the
//    client's connection is ready or replaced). Once it has a repository, a
//    connection and a name, it announces the tool on the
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
//  - The presence publishes and subscribes on the client's own connection
//    (no second connection per tool, and the same credentials and account),
//    with a subscription of its own beside the client's: the broadcasts'
//    subscriptions, order and durable state are not touched. It holds the
//    connection only while it uses it.
//  - Threads: every member may be called from any thread. The network work
//    (connect, announce, expiry) happens on the presence's own thread; the
//    listener is called on that thread or on a libnats delivery thread, one
//    call at a time, without a lock of the presence held.
//  - Stop (also called by the destructor) says goodbye and ends the thread;
//    no listener runs once it, or SetListener, has returned (a call running
//    on another thread is waited for). Neither may be called from inside
//    the listener.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct __natsConnection;

// What every presence subject starts with.
inline constexpr const char* kTQbPresencePrefix = "\"tqbp.";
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

class CTQbClient;

// A client's presence; null for a client in state 3 and for transports
// that cannot tell (transport.h). Defined in tqbclient.cpp.
std::shared_ptr<class TQbNatsPresence> TQbClientPresence(CTQbClient& client);

class TQbNatsPresence {
 public:
  // came: true when the tool came, false when it went.
  using Listener = std::function<void(const TQbPresentTool& tool, bool came)>;

  // The client's connection once it is ready, with what keeps it alive in
  // *keep meanwhile; null when there is none. Called on the presence's
  // thread without a lock of the presence held.
  using ConnectionSource = std::function<__natsConnection*(std::shared_ptr<void>* keep)>;

  // announce: false for a presence that only listens (tqb tools).
  TQbNatsPresence(ConnectionSource source, bool announce);
  ~TQbNatsPresence();
  TQbNatsPresence(const TQbNatsPresence&) = delete;
  TQbNatsPresence& operator=(const TQbNatsPresence&) = delete;

  void SetIdentity(const std::string& appUuid, const std::string& appName);
  void SetRepos(const std::string& reposText);  // "" leaves the repository
  // The client's connection became ready, or was replaced or let go.
  void ConnectionChanged();
  void SetAnnounce(bool announce);
  // The tools of the repository heard within the lapse, this one first
  // (when it announces itself and is bound), the others by name.
  std::vector<TQbPresentTool> List();
  // Waits, at most timeoutMs, until the presence has joined its repository
  // and the server holds its request that every tool announce itself: the
  // answers are then on their way. false on timeout or when not bound.
  bool Joined(int timeoutMs);
  // Replaces the listener (an empty one: none).
  void SetListener(Listener listener);
  void Stop();

  struct State;  // nats_presence.cpp

 private:
  std::shared_ptr<State> m_state;
};
