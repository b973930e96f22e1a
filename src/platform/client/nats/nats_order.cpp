// Order stamps and the receiver's gate (see nats_order.h).
#include "platform/client/nats/nats_order.h"
#include "platform/client/nats/nats_parts.h"

#include <algorithm>

namespace {

constexpr std::size_t kMaxPeers = 4096;
constexpr auto kForgetAfter = std::chrono::minutes(2);


std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t space = text.find(' ', pos);
    if (space == std::string_view::npos) space = text.size();
    if (space > pos) words.push_back(text.substr(pos, space - pos));
    pos = space + 1;
  }
  return words;
}

}  // namespace

void TQbSequencer::Reset(std::string senderId) {
  m_senderId = std::move(senderId);
  m_all = 0;
  m_toName.clear();
  m_sinceAll.clear();
  m_sinceAllSet.clear();
}

std::string TQbSequencer::NextToAll() {
  std::string stamp = m_senderId + " a " + std::to_string(++m_all);
  for (const std::string& token : m_sinceAll) stamp += " " + token + "=" + std::to_string(m_toName[token]);
  m_sinceAll.clear();
  m_sinceAllSet.clear();
  return stamp;
}

std::string TQbSequencer::NextToName(const std::string& token) {
  const std::uint64_t count = ++m_toName[token];
  if (m_sinceAllSet.insert(token).second) m_sinceAll.push_back(token);
  return m_senderId + " t " + std::to_string(count) + " " + std::to_string(m_all);
}

bool TQbParseSeqStamp(std::string_view value, TQbSeqStamp* stamp) {
  const auto words = Words(value);
  if (words.size() < 3 || words[0].size() > 64) return false;
  TQbSeqStamp s;
  s.sender = std::string(words[0]);
  if (!TQbNatsParseCount(words[2], &s.count) || s.count == 0) return false;
  if (words[1] == "t") {
    if (words.size() != 4 || !TQbNatsParseCount(words[3], &s.allSeen)) return false;
  } else if (words[1] == "a") {
    s.toAll = true;
    for (std::size_t i = 3; i < words.size(); ++i) {
      const auto eq = words[i].find('=');
      std::uint64_t count = 0;
      if (eq == std::string_view::npos || eq == 0 || !TQbNatsParseCount(words[i].substr(eq + 1), &count)) return false;
      s.names.emplace_back(std::string(words[i].substr(0, eq)), count);
    }
  } else {
    return false;
  }
  *stamp = std::move(s);
  return true;
}

std::string TQbSeqStampAsReply(const std::string& stamp) {
  std::string reply = "_TQB." + stamp;
  std::replace(reply.begin() + 5, reply.end(), ' ', '.');
  return reply;
}

bool TQbParseSeqReply(std::string_view reply, TQbSeqStamp* stamp) {
  constexpr std::string_view kPrefix = "_TQB.";
  if (reply.substr(0, kPrefix.size()) != kPrefix) return false;
  std::string value(reply.substr(kPrefix.size()));
  std::replace(value.begin(), value.end(), '.', ' ');
  return TQbParseSeqStamp(value, stamp);
}

bool TQbOrderGate::Ready(const Peer& peer, const TQbSeqStamp& stamp, const std::string& ownToken) const {
  if (!stamp.toAll) return peer.all >= stamp.allSeen;
  for (const auto& [token, count] : stamp.names)
    if (token == ownToken && peer.toMe < count) return false;
  return true;
}

bool TQbOrderGate::WaitTurn(const TQbSeqStamp& stamp, const std::string& ownToken) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_closed) return false;
  auto it = m_peers.find(stamp.sender);
  const bool known = it != m_peers.end();
  Peer empty;
  if (Ready(known ? it->second : empty, stamp, ownToken)) return true;
  const auto deadline = Clock::now() + (known ? m_holdKnown : m_holdFirst);
  return m_cv.wait_until(lock, deadline, [&] {
    if (m_closed) return true;
    auto found = m_peers.find(stamp.sender);
    return Ready(found != m_peers.end() ? found->second : empty, stamp, ownToken);
  }) && !m_closed;
}

void TQbOrderGate::Done(const TQbSeqStamp& stamp, const std::string& ownToken) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = Clock::now();
    if (m_peers.size() >= kMaxPeers && m_peers.find(stamp.sender) == m_peers.end()) Forget(now);
    Peer& peer = m_peers[stamp.sender];
    peer.touched = now;
    if (stamp.toAll) {
      peer.all = std::max(peer.all, stamp.count);
      for (const auto& [token, count] : stamp.names)
        if (token == ownToken) peer.toMe = std::max(peer.toMe, count);
    } else {
      peer.toMe = std::max(peer.toMe, stamp.count);
      peer.all = std::max(peer.all, stamp.allSeen);
    }
  }
  m_cv.notify_all();
}

void TQbOrderGate::Forget(Clock::time_point now) {
  for (auto it = m_peers.begin(); it != m_peers.end();) {
    if (now - it->second.touched > kForgetAfter) {
      it = m_peers.erase(it);
    } else {
      ++it;
    }
  }
  // Still full: the oldest half goes.
  if (m_peers.size() >= kMaxPeers) {
    std::vector<Clock::time_point> times;
    for (const auto& [id, peer] : m_peers) times.push_back(peer.touched);
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
    const auto cut = times[times.size() / 2];
    for (auto it = m_peers.begin(); it != m_peers.end();) {
      if (it->second.touched <= cut) {
        it = m_peers.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void TQbOrderGate::Close() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
  }
  m_cv.notify_all();
}

void TQbOrderGate::SetHoldsForTesting(std::chrono::milliseconds known, std::chrono::milliseconds first) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_holdKnown = known;
  m_holdFirst = first;
}
