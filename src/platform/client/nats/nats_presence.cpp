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

#include "platform/client/nats/nats_auth.h"
#include "platform/client/nats/nats_durable.h"
#include "platform/client/nats/nats_subjects.h"
#include "platform/diag/diagnostics.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::optional<std::string> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    out.push_back(static_cast<char>(value));
  }
  return out;
}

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
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(geteuid());
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string TQbPresenceEncode(const TQbPresentTool& tool) {
  return "tqbp1\nid=" + tool.id + "\nname=" + Hex(tool.name) + "\napp=" + tool.appUuid + "\nhost=" + Hex(tool.host) +
         "\nuser=" + Hex(tool.user) + "\npid=" + std::to_string(tool.pid) + "\nsince=" + std::to_string(tool.sinceMs) +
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
      if (value.empty() || value.size() > 32 || !AllOf(value, "0123456789abcdef")) return std::nullopt;
      tool.id = value;
      haveId = true;
    } else if (key == "name" || key == "host" || key == "user") {
      auto bytes = FromHex(value);
      if (!bytes) return std::nullopt;
      (key == "name" ? tool.name : key == "host" ? tool.host : tool.user) = *bytes;
      haveName = haveName || key == "name";
    } else if (key == "app") {
      if (value.size() > 64 || !AllOf(value, "0123456789abcdefABCDEF-")) return std::nullopt;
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
  explicit State(int port, bool announcing) : localPort(port), announce(announcing) {
    self.id = RandomHex();
    self.pid = static_cast<long long>(getpid());
    self.host = HostName();
    self.user = UserName();
    self.self = true;
    self.durable = TQbDurableChosen();
  }

  const int localPort;
  std::uintptr_t number = 0;

  std::mutex mutex;  // everything below but what the thread alone uses
  std::condition_variable cv;
  bool announce;
  bool haveIdentity = false;
  TQbPresentTool self;
  std::string reposText;
  std::string server;
  TQbNotifierCredentials credentials;
  std::uint64_t connectionGeneration = 0;  // a new server or new credentials
  bool stopping = false;
  bool stopped = false;
  bool beatNow = false;     // asked for, or (re)connected
  bool dirty = false;       // something the thread acts on changed
  bool askNow = false;      // the others are to announce themselves (joined, or (re)connected)
  std::string token;        // the repository the subscription is for ("" none)
  struct Heard {
    TQbPresentTool tool;
    Clock::time_point seen;
  };
  std::map<std::string, Heard> others;  // by id
  std::deque<std::pair<TQbPresentTool, bool>> events;
  Counters counters;

  std::mutex fireMutex;  // one listener call at a time
  std::shared_ptr<const Listener> listener;

  // The thread's own.
  std::thread thread;
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  std::uint64_t appliedGeneration = 0;
  bool announced = false;  // a beat went out for token

  void Loop();
  void Publish(const std::string& subject, const std::string& text);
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
  static auto* presences = new std::unordered_map<std::uintptr_t, std::weak_ptr<TQbNatsPresence::State>>;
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

// Connected at last, or again: the others may have let this tool lapse
// meanwhile, and this one them.
void OnPresenceConnected(natsConnection*, void* closure) {
  if (auto state = FindPresence(closure)) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->beatNow = true;
    state->askNow = true;
    state->dirty = true;
    state->cv.notify_all();
  }
}

}  // namespace

void TQbNatsPresence::State::Publish(const std::string& subject, const std::string& text) {
  if (nc == nullptr || natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) return;
  if (natsConnection_Publish(nc, subject.c_str(), text.data(), static_cast<int>(text.size())) != NATS_OK) return;
  std::lock_guard<std::mutex> lock(mutex);
  counters.sent += 1;
  counters.sentBytes += subject.size() + text.size();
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
    auto tool = TQbPresenceDecode(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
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

void TQbNatsPresence::State::Loop() {
  Clock::time_point nextBeat = Clock::now();
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    dirty = false;
    // What is wanted now.
    const bool leaving = stopping;
    const std::string wantToken = leaving || reposText.empty() ? std::string() : TQbNatsReposToken(reposText);
    const bool reconnect = !leaving && connectionGeneration != appliedGeneration;
    const std::string serverText = server;
    const TQbNotifierCredentials creds = credentials;
    const std::uint64_t generation = connectionGeneration;
    const bool announcing = announce && haveIdentity;
    const std::string selfText = TQbPresenceEncode(self);
    const std::string oldToken = token;

    // Leave the repository (another one, another server, or none).
    if (!oldToken.empty() && (wantToken != oldToken || reconnect || leaving || !announcing)) {
      lock.unlock();
      if (announced) Publish(TQbPresenceSubject(oldToken, "bye"), selfText);
      announced = false;
      lock.lock();
      if (wantToken != oldToken || reconnect || leaving) {
        token.clear();
        ForgetAll();
        lock.unlock();
        if (sub != nullptr) {
          natsSubscription_Unsubscribe(sub);
          natsSubscription_Destroy(sub);
          sub = nullptr;
        }
        lock.lock();
      }
    }
    if (leaving || reconnect) {
      lock.unlock();
      Fire();
      if (nc != nullptr) {
        if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) natsConnection_FlushTimeout(nc, 500);
        natsConnection_Close(nc);
        natsConnection_Destroy(nc);
        nc = nullptr;
      }
      lock.lock();
      if (leaving) break;
    }
    if (reconnect) {
      appliedGeneration = generation;
      std::string why;
      const auto url = serverText.empty() ? std::nullopt : TQbNatsServerUrl(serverText, localPort, &why);
      lock.unlock();
      natsOptions* opts = nullptr;
      if (url && natsOptions_Create(&opts) == NATS_OK) {
        natsOptions_SetURL(opts, url->c_str());
        std::string description;
        const std::string refused = TQbNatsSecureOptions(opts, *url, creds, &description);
        void* closure = reinterpret_cast<void*>(number);
        natsOptions_SetAllowReconnect(opts, true);
        natsOptions_SetMaxReconnect(opts, -1);
        natsOptions_SetReconnectWait(opts, 500);
        natsOptions_SetTimeout(opts, 2000);
        natsOptions_SetNoEcho(opts, true);
        natsOptions_SetName(opts, "tqb presence");
        natsOptions_SetReconnectedCB(opts, OnPresenceConnected, closure);
        natsOptions_SetRetryOnFailedConnect(opts, true, OnPresenceConnected, closure);
        if (refused.empty()) {
          const natsStatus s = natsConnection_Connect(&nc, opts);
          if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
            DxdgTrace("tqb presence: cannot connect to %s: %s\n", url->c_str(), natsStatus_GetText(s));
            nc = nullptr;
          }
        } else {
          DxdgTrace("tqb presence: %s\n", refused.c_str());
        }
        natsOptions_Destroy(opts);
      }
      lock.lock();
      continue;  // look again: the host may have changed more meanwhile
    }

    // Join the repository.
    if (!wantToken.empty() && token.empty() && nc != nullptr) {
      token = wantToken;
      lock.unlock();
      const std::string subject = TQbPresenceSubject(wantToken, "*");
      if (natsConnection_Subscribe(&sub, nc, subject.c_str(), OnPresenceMessage, reinterpret_cast<void*>(number)) !=
          NATS_OK)
        sub = nullptr;
      else
        natsSubscription_SetPendingLimits(sub, -1, -1);
      lock.lock();
      beatNow = true;
      askNow = true;
    }
    if (askNow && !token.empty() && nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) {
      askNow = false;
      const std::string ask = TQbPresenceSubject(token, "ask");
      lock.unlock();
      Publish(ask, std::string());
      lock.lock();
    }

    // Announce.
    const auto now = Clock::now();
    if (announcing && !token.empty() && (beatNow || now >= nextBeat)) {
      beatNow = false;
      nextBeat = now + std::chrono::milliseconds(kTQbPresenceBeatMs);
      const std::string beat = TQbPresenceSubject(token, "beat");
      lock.unlock();
      Publish(beat, selfText);
      lock.lock();
      announced = announced || (nc != nullptr && natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED);
    }
    beatNow = beatNow && announcing;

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
    if (!events.empty()) {
      lock.unlock();
      Fire();
      lock.lock();
    }
    cv.wait_until(lock, wake, [&] { return dirty; });
    dirty = false;
  }
  stopped = true;
}

TQbNatsPresence::TQbNatsPresence(int localPort, bool announce)
    : m_state(std::make_shared<State>(localPort, announce)) {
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
  if (TQbNatsReposToken(reposText) != TQbNatsReposToken(m_state->reposText) || reposText.empty() !=
      m_state->reposText.empty())
    m_state->self.sinceMs = NowMs();
  m_state->reposText = reposText;
  m_state->dirty = true;
  m_state->cv.notify_all();
}

void TQbNatsPresence::SetServer(const std::string& server) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (server == m_state->server && m_state->connectionGeneration != 0) return;
  m_state->server = server;
  ++m_state->connectionGeneration;
  m_state->dirty = true;
  m_state->cv.notify_all();
}

void TQbNatsPresence::SetCredentials(const TQbNotifierCredentials& credentials) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->credentials = credentials;
  // Taken by the next connection, as the client's own are (SelectServer).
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
  std::stable_sort(tools.begin(), tools.end(), [](const TQbPresentTool& a, const TQbPresentTool& b) {
    return a.name != b.name ? a.name < b.name : a.sinceMs < b.sinceMs;
  });
  if (m_state->announce && m_state->haveIdentity && !m_state->token.empty()) tools.insert(tools.begin(), m_state->self);
  return tools;
}

void TQbNatsPresence::SetListener(Listener listener) {
  auto next = std::make_shared<const Listener>(std::move(listener));
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->listener = std::move(next);
}

void TQbNatsPresence::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stopping = true;
    m_state->listener.reset();
    m_state->dirty = true;
    m_state->cv.notify_all();
  }
  if (m_state->thread.joinable()) m_state->thread.join();
}

TQbNatsPresence::Counters TQbNatsPresence::Sent() {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->counters;
}
