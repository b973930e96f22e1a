// Presence over NATS (nats_presence.h).
//
// The host's calls only record what they were given and wake the
// presence's thread; that thread alone connects, subscribes, announces and
// lets lapsed tools go, so a host never waits on the network here, and a
// repository or server changed twice in a row is acted on once. Received
// announcements are handled on libnats's delivery thread under the state's
// lock; what came and went is queued there and handed to the listener
// after the lock is let go, under a lock of its own that keeps the
// listener's calls one at a time and in order. libnats finds the state
// through a registry by number, never by a pointer it keeps: a callback
// that comes after the presence has gone finds nothing.
#include "platform/client/nats/nats_presence.h"

#include <nats/nats.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/client/nats/nats_durable.h"
#include "platform/client/nats/nats_subjects.h"
#include "platform/diag/diagnostics.h"

namespace {

using Clock = std::chrono::steady_clock;

std::optional<long long> Number(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool AllOf(const std::string& text, const char* allowed) {
  return text.find_first_not_of(allowed) == std::string::npos;
}

std::string RandomHex() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> dist;
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(dist(rd)));
  return buf;
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string UserName() {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(geteuid());
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string TQbPresenceEncode(const TQbPresentTool& tool) {
  return "tqbp1\nid=" + tool.id + "\nname=" + TQbNatsHex(tool.name) + "\napp=" + tool.appUuid +
         "\nhost=" + TQbNatsHex(tool.host) + "\nuser=" + TQbNatsHex(tool.user) +
         "\npid=" + std::to_string(tool.pid) + "\nsince=" + std::to_string(tool.sinceMs) +
         "\ndurable=" + (tool.durable ? "1" : "0") + "\n";
}

std::optional<TQbPresentTool> TQbPresenceDecode(const char* data, std::size_t length) {
  static const std::string magic = "tqbp1\n";
  if (data == nullptr || length > kTQbPresenceMaxText || length < magic.size()) return std::nullopt;
  const std::string text(data, length);
  if (text.compare(0, magic.size(), magic) != 0 || text.back() != '\n') return std::nullopt;
  TQbPresentTool tool;
  bool haveId = false, haveName = false, havePid = false, haveSince = false;
  for (std::size_t at = magic.size(); at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "id") {
      if (value.empty() || value.size() > 32 || !AllOf(value, "0123456789abcdef"))
        return std::nullopt;
      tool.id = value;
      haveId = true;
    } else if (key == "name" || key == "host" || key == "user") {
      auto bytes = TQbNatsFromHex(value);
      if (!bytes) return std::nullopt;
      (key == "name" ? tool.name : key == "host" ? tool.host : tool.user) = *bytes;
      haveName = haveName || key == "name";
    } else if (key == "app") {
      // As the host wrote it (the service takes only UUID texts; a client
      // may be given any word).
      if (value.size() > 64 ||
          !AllOf(value, "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-{}_"))
        return std::nullopt;
      tool.appUuid = value;
    } else if (key == "pid" || key == "since") {
      auto number = Number(value);
      if (!number) return std::nullopt;
      (key == "pid" ? tool.pid : tool.sinceMs) = *number;
      (key == "pid" ? havePid : haveSince) = true;
    } else if (key == "durable") {
      if (value != "0" && value != "1") return std::nullopt;
      tool.durable = value == "1";
    }
  }
  if (!haveId || !haveName || !havePid || !haveSince) return std::nullopt;
  return tool;
}

std::string TQbPresenceSubject(const std::string& reposToken, const char* what) {
  return "tqbp." + reposToken + "." + what;
}

struct TQbNatsPresence::State {
  State(ConnectionSource from, bool announcing) : source(std::move(from)), announce(announcing) {
    self.id = RandomHex();
    self.pid = static_cast<long long>(getpid());
    self.host = HostName();
    self.user = UserName();
    self.self = true;
    self.durable = TQbDurableChosen();
  }

  const ConnectionSource source;
  std::uintptr_t number = 0;

  std::mutex mutex;  // everything below but what the thread alone uses
  std::condition_variable cv;
  bool announce;
  bool haveIdentity = false;
  TQbPresentTool self;
  std::string reposText;
  std::uint64_t connectionGeneration = 0;  // counts ConnectionChanged
  bool stopping = false;
  bool beatNow = false;  // asked for, or (re)connected
  bool dirty = false;    // something the thread acts on changed
  bool askNow = false;   // the others are to announce themselves (joined, or (re)connected)
  std::string token;     // the repository the subscription is for ("" none)
  bool joined = false;   // the ask for token went out and the server has it
  std::condition_variable joinedCv;
  struct Heard {
    TQbPresentTool tool;
    Clock::time_point seen;
  };
  std::map<std::string, Heard> others;  // by id
  std::deque<std::pair<TQbPresentTool, bool>> events;

  std::mutex fireMutex;  // one listener call at a time
  std::shared_ptr<const Listener> listener;

  // The thread's own.
  std::thread thread;
  natsSubscription* sub = nullptr;
  std::uint64_t subGeneration = 0;  // the connection sub was made on
  bool announced = false;           // a beat went out for token
  bool down = false;                // the connection was seen lost since
  bool mute = false;                // the server refused presence on this connection

  void Loop();
  void Publish(natsConnection* nc, const std::string& subject, const std::string& text);
  // REQUIRES: mutex held (it is let go meanwhile).
  void Leave(std::unique_lock<std::mutex>& lock);
  void Handle(natsMsg* msg);
  // REQUIRES: mutex held.
  void ForgetAll();
  // REQUIRES: mutex not held.
  void Fire();
};

namespace {

std::mutex g_presenceMutex;
std::uintptr_t g_nextPresence = 1;  // guarded by g_presenceMutex
std::unordered_map<std::uintptr_t, std::weak_ptr<TQbNatsPresence::State>>& Presences() {
  // Never destroyed: libnats may call back while the process exits.
  static auto* presences =
      new std::unordered_map<std::uintptr_t, std::weak_ptr<TQbNatsPresence::State>>;
  return *presences;
}

std::shared_ptr<TQbNatsPresence::State> FindPresence(void* closure) {
  std::lock_guard<std::mutex> lock(g_presenceMutex);
  auto it = Presences().find(reinterpret_cast<std::uintptr_t>(closure));
  return it == Presences().end() ? nullptr : it->second.lock();
}

void OnPresenceMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  if (auto state = FindPresence(closure)) state->Handle(msg);
  natsMsg_Destroy(msg);
}

}  // namespace

void TQbNatsPresence::State::Publish(natsConnection* nc, const std::string& subject,
                                     const std::string& text) {
  if (nc == nullptr || natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) return;
  natsConnection_Publish(nc, subject.c_str(), text.data(), static_cast<int>(text.size()));
}

void TQbNatsPresence::State::Handle(natsMsg* msg) {
  const std::string subject = natsMsg_GetSubject(msg);
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping || token.empty()) return;
    const std::string prefix = TQbPresenceSubject(token, "");
    if (subject.rfind(prefix, 0) != 0) return;  // an earlier repository's
    const std::string what = subject.substr(prefix.size());
    if (what == "ask") {
      beatNow = true;
      dirty = true;
      cv.notify_all();
      return;
    }
    if (what != "beat" && what != "bye") return;
    auto tool = TQbPresenceDecode(natsMsg_GetData(msg),
                                  static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
    if (!tool || tool->id == self.id) return;
    auto it = others.find(tool->id);
    if (what == "bye") {
      if (it == others.end()) return;
      events.emplace_back(it->second.tool, false);
      others.erase(it);
    } else if (it == others.end()) {
      events.emplace_back(*tool, true);
      others.emplace(tool->id, Heard{*tool, Clock::now()});
      dirty = true;
      cv.notify_all();  // its lapse is the earliest now, perhaps
    } else {
      it->second = Heard{*tool, Clock::now()};
    }
  }
  Fire();
}

void TQbNatsPresence::State::ForgetAll() {
  for (auto& [id, heard] : others) events.emplace_back(heard.tool, false);
  others.clear();
}

void TQbNatsPresence::State::Fire() {
  std::lock_guard<std::mutex> fire(fireMutex);
  for (;;) {
    std::pair<TQbPresentTool, bool> event;
    std::shared_ptr<const Listener> call;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (events.empty()) return;
      event = std::move(events.front());
      events.pop_front();
      call = listener;
    }
    if (call && *call) (*call)(event.first, event.second);
  }
}

void TQbNatsPresence::State::Leave(std::unique_lock<std::mutex>& lock) {
  token.clear();
  joined = false;
  announced = false;
  ForgetAll();
  natsSubscription* old = sub;
  sub = nullptr;
  lock.unlock();
  if (old != nullptr) {
    natsSubscription_Unsubscribe(old);
    natsSubscription_Destroy(old);
  }
  Fire();
  lock.lock();
}

void TQbNatsPresence::State::Loop() {
  Clock::time_point nextBeat = Clock::now();
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    dirty = false;
    // The client's connection, held only for this round: the client takes
    // it down when it replaces it.
    const std::uint64_t generation = connectionGeneration;
    lock.unlock();
    std::shared_ptr<void> keep;
    natsConnection* nc = source ? source(&keep) : nullptr;
    lock.lock();
    const bool leaving = stopping;
    const std::string wantToken =
        leaving || reposText.empty() ? std::string() : TQbNatsReposToken(reposText);
    const bool announcing = announce && haveIdentity;
    const std::string selfText = TQbPresenceEncode(self);
    const bool connected = nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED;

    // Another connection, or none: what was heard on the last one goes.
    if (sub != nullptr && (nc == nullptr || subGeneration != generation)) Leave(lock);
    if (subGeneration != generation) mute = false;
    // Another repository, none, or the end: goodbye to the one left.
    if (sub != nullptr && (wantToken != token || !announcing) && announced) {
      const std::string bye = TQbPresenceSubject(token, "bye");
      lock.unlock();
      Publish(nc, bye, selfText);
      lock.lock();
      announced = false;
    }
    if (sub != nullptr && wantToken != token) Leave(lock);
    // The client's connection sends each publish at once (it gathers
    // none), so the goodbye is on its way before the client goes, and the
    // host waits for no round trip when it destroys its service.
    if (leaving) break;

    // Join the repository.
    if (sub == nullptr && !wantToken.empty() && connected && !mute) {
      const std::string subject = TQbPresenceSubject(wantToken, "*");
      lock.unlock();
      natsSubscription* made = nullptr;
      // Only beside broadcasts the server allows: the client tells a
      // refusal of its own subjects by the connection's last error, which a
      // refusal of presence's would overwrite (nats_connection.cpp).
      const char* last = nullptr;
      // A server that does not answer in time is tried again at the next beat.
      const bool flushed = natsConnection_FlushTimeout(nc, 2000) == NATS_OK;
      const bool refused = flushed &&
                           natsConnection_GetLastError(nc, &last) == NATS_NOT_PERMITTED &&
                           last != nullptr &&
                           std::string(last).find("\"tqb." + wantToken + ".") != std::string::npos;
      if (!flushed) {
      } else if (refused) {
        lock.lock();
        mute = true;
        subGeneration = generation;
        lock.unlock();
      } else if (natsConnection_Subscribe(&made, nc, subject.c_str(), OnPresenceMessage,
                                          reinterpret_cast<void*>(number)) == NATS_OK)
        natsSubscription_SetPendingLimits(made, -1, -1);
      else
        made = nullptr;
      lock.lock();
      if (made != nullptr) {
        sub = made;
        subGeneration = generation;
        token = wantToken;
        beatNow = askNow = true;
        down = false;
      }
    }
    // Back after a loss: the others may have let this tool lapse, and it them.
    if (mute && sub != nullptr) Leave(lock);
    if (sub != nullptr && !connected) down = true;
    if (sub != nullptr && connected && down) {
      down = false;
      beatNow = askNow = true;
    }
    if (askNow && sub != nullptr && connected) {
      askNow = false;
      const std::string asked = token;
      const std::string ask = TQbPresenceSubject(asked, "ask");
      lock.unlock();
      Publish(nc, ask, std::string());
      bool held = natsConnection_FlushTimeout(nc, 2000) == NATS_OK;
      // A notifier that does not allow presence answers the subscription
      // with a refusal before the PONG: presence is then mute on this
      // connection, and the broadcasts go on as they were.
      const char* last = nullptr;
      if (held && natsConnection_GetLastError(nc, &last) == NATS_NOT_PERMITTED && last != nullptr &&
          std::string(last).find(kTQbPresencePrefix) != std::string::npos) {
        DxdgTrace(
            "tqb presence: the notifier does not allow presence (%s); this tool is not listed\n",
            last);
        held = false;
        mute = true;
      }
      lock.lock();
      if (held && token == asked) {
        joined = true;
        joinedCv.notify_all();
      }
    }

    // Announce.
    const auto now = Clock::now();
    if (announcing && sub != nullptr && (beatNow || now >= nextBeat)) {
      beatNow = false;
      nextBeat = now + std::chrono::milliseconds(kTQbPresenceBeatMs);
      const std::string beat = TQbPresenceSubject(token, "beat");
      lock.unlock();
      Publish(nc, beat, selfText);
      lock.lock();
      announced = announced || connected;
    }
    if (!announcing) beatNow = false;
    if (now >= nextBeat) nextBeat = now + std::chrono::milliseconds(kTQbPresenceBeatMs);

    // Let the lapsed go.
    const auto lapse = std::chrono::milliseconds(kTQbPresenceLapseMs);
    Clock::time_point wake = nextBeat;
    for (auto it = others.begin(); it != others.end();) {
      if (now - it->second.seen >= lapse) {
        events.emplace_back(it->second.tool, false);
        it = others.erase(it);
      } else {
        wake = std::min(wake, it->second.seen + lapse);
        ++it;
      }
    }
    lock.unlock();
    Fire();
    keep.reset();
    lock.lock();
    cv.wait_until(lock, wake, [&] { return dirty; });
  }
}

TQbNatsPresence::TQbNatsPresence(ConnectionSource source, bool announce)
    : m_state(std::make_shared<State>(std::move(source), announce)) {
  {
    std::lock_guard<std::mutex> lock(g_presenceMutex);
    m_state->number = g_nextPresence++;
    Presences()[m_state->number] = m_state;
  }
  m_state->thread = std::thread([state = m_state.get()] { state->Loop(); });
}

TQbNatsPresence::~TQbNatsPresence() {
  Stop();
  std::lock_guard<std::mutex> lock(g_presenceMutex);
  Presences().erase(m_state->number);
}

void TQbNatsPresence::SetIdentity(const std::string& appUuid, const std::string& appName) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->self.appUuid = appUuid;
  m_state->self.name = appName;
  m_state->haveIdentity = true;
  m_state->beatNow = true;
  m_state->dirty = true;
  m_state->cv.notify_all();
}

void TQbNatsPresence::SetRepos(const std::string& reposText) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (TQbNatsReposToken(reposText) != TQbNatsReposToken(m_state->reposText) ||
      reposText.empty() != m_state->reposText.empty())
    m_state->self.sinceMs = NowMs();
  m_state->reposText = reposText;
  m_state->dirty = true;
  m_state->cv.notify_all();
}

void TQbNatsPresence::ConnectionChanged() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  ++m_state->connectionGeneration;
  m_state->dirty = true;
  m_state->cv.notify_all();
}

void TQbNatsPresence::SetAnnounce(bool announce) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->announce = announce;
  m_state->dirty = true;
  m_state->cv.notify_all();
}

std::vector<TQbPresentTool> TQbNatsPresence::List() {
  std::vector<TQbPresentTool> tools;
  std::lock_guard<std::mutex> lock(m_state->mutex);
  for (const auto& [id, heard] : m_state->others) tools.push_back(heard.tool);
  std::stable_sort(tools.begin(), tools.end(),
                   [](const TQbPresentTool& a, const TQbPresentTool& b) {
                     return a.name != b.name ? a.name < b.name : a.sinceMs < b.sinceMs;
                   });
  if (m_state->announce && m_state->haveIdentity && !m_state->reposText.empty())
    tools.insert(tools.begin(), m_state->self);
  return tools;
}

bool TQbNatsPresence::Joined(int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_state->mutex);
  return m_state->joinedCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return m_state->joined || m_state->stopping;
  }) && m_state->joined;
}

void TQbNatsPresence::SetListener(Listener listener) {
  auto next = std::make_shared<const Listener>(std::move(listener));
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->listener = std::move(next);
  }
  // A call of the one replaced that is running on another thread ends first.
  std::lock_guard<std::mutex> fire(m_state->fireMutex);
}

void TQbNatsPresence::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stopping = true;
    m_state->listener.reset();
    m_state->joinedCv.notify_all();
    m_state->dirty = true;
    m_state->cv.notify_all();
  }
  // A listener call running on a delivery thread ends first.
  { std::lock_guard<std::mutex> fire(m_state->fireMutex); }
  if (m_state->thread.joinable()) m_state->thread.join();
}
