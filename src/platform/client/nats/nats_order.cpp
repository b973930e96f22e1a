// Order stamps and the receiver's gate (see nats_order.h).
#include "platform/client/nats/nats_order.h"
#include "platform/client/nats/nats_parts.h"

#include <algorithm>
#include <charconv>

namespace {

// Stamps let a receiver deliver one sender's texts to all and texts to a name in the order they
// were sent, though the two kinds may arrive out of step. The sequencer counts both kinds per
// sender and writes into a stamp what the other kind had reached; the parsers turn that back into
// numbers, and the gate holds a text until those numbers are met or a hold runs out. WaitTurn
// comes before a delivery and Done after it, since only Done moves a sender's counts and wakes the
// texts waiting on them.
constexpr std::size_t kMaxPeers = 4096;
// Applied only when a new sender meets a full table; until then an idle peer keeps its counts
// however old it is.
constexpr auto kForgetAfter = std::chrono::minutes(2);


// The words of a stamp, separated by sep, one at a time and in place: a
// stamp is read for every text received.
class WordReader {
 public:
  WordReader(std::string_view text, char sep) : m_text(text), m_sep(sep) {}
  // false when there is no further word.
  bool Next(std::string_view* word) {
    while (m_pos < m_text.size() && m_text[m_pos] == m_sep) ++m_pos;
    // Runs of separators count as one, so trailing ones end the words rather than yield an empty
    // word.
    if (m_pos >= m_text.size()) return false;
    std::size_t end = m_text.find(m_sep, m_pos);
    if (end == std::string_view::npos) end = m_text.size();
    *word = m_text.substr(m_pos, end - m_pos);
    m_pos = end;
    return true;
  }

 private:
  std::string_view m_text;
  char m_sep;
  std::size_t m_pos = 0;
};

// Takes "S t 3 5" (third text to this name, sent after 5 to all) or "S a 6 x=3" (sixth to all,
// after 3 to x). Counts start at 1, but allSeen may be 0. *stamp is written only on success.
bool ParseStamp(std::string_view value, char sep, TQbSeqStamp* stamp) {
  WordReader words(value, sep);
  std::string_view sender, kind, count, word;
  if (!words.Next(&sender) || !words.Next(&kind) || !words.Next(&count) || sender.size() > 64) return false;
  TQbSeqStamp s;
  if (!TQbNatsParseCount(count, &s.count) || s.count == 0) return false;
  if (kind == "t") {
    if (!words.Next(&word) || !TQbNatsParseCount(word, &s.allSeen) || words.Next(&word)) return false;
  } else if (kind == "a") {
    s.toAll = true;
    while (words.Next(&word)) {
      const auto eq = word.find('=');
      std::uint64_t seen = 0;
      if (eq == std::string_view::npos || eq == 0 || !TQbNatsParseCount(word.substr(eq + 1), &seen)) return false;
      s.names.emplace_back(std::string(word.substr(0, eq)), seen);
    }
  } else {
    return false;
  }
  s.sender = std::string(sender);
  *stamp = std::move(s);
  return true;
}

}  // namespace

// Counts restart at 1, so the id must be new to receivers: under the old one their kept counts
// would already satisfy the new stamps, and nothing would wait.
void TQbSequencer::Reset(std::string senderId) {
  m_senderId = std::move(senderId);
  m_all = 0;
  m_toName.clear();
  m_sinceAll.clear();
  m_sinceAllSet.clear();
}

namespace {

// Appends a count in decimal: a stamp is made for every text sent, without
// temporaries.
void AppendCount(std::string& out, std::uint64_t value) {
  // The largest 64-bit count has 20 digits, so the conversion cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

std::string TQbSequencer::NextToAll(bool asReply) {
  const char sep = asReply ? '.' : ' ';
  std::string stamp;
  stamp.reserve(kTQbSeqReplyPrefix.size() + m_senderId.size() + 24);
  if (asReply) stamp.append(kTQbSeqReplyPrefix);
  stamp.append(m_senderId).append(1, sep).append("a").append(1, sep);
  AppendCount(stamp, ++m_all);
  for (const std::string& token : m_sinceAll) {
    stamp.append(1, sep).append(token).append("=");
    AppendCount(stamp, m_toName[token]);
  }
  // A name is listed again only after another text to it; its count in m_toName runs on.
  m_sinceAll.clear();
  m_sinceAllSet.clear();
  return stamp;
}

std::string TQbSequencer::NextToName(const std::string& token, bool asReply) {
  const std::uint64_t count = ++m_toName[token];
  // The set keeps a name from being listed twice, the vector keeps the order of first use.
  if (m_sinceAllSet.insert(token).second) m_sinceAll.push_back(token);
  const char sep = asReply ? '.' : ' ';
  std::string stamp;
  stamp.reserve(kTQbSeqReplyPrefix.size() + m_senderId.size() + 48);
  if (asReply) stamp.append(kTQbSeqReplyPrefix);
  stamp.append(m_senderId).append(1, sep).append("t").append(1, sep);
  AppendCount(stamp, count);
  stamp.append(1, sep);
  AppendCount(stamp, m_all);
  return stamp;
}

bool TQbParseSeqStamp(std::string_view value, TQbSeqStamp* stamp) { return ParseStamp(value, ' ', stamp); }

std::string TQbSeqStampAsReply(const std::string& stamp) {
  std::string reply(kTQbSeqReplyPrefix);
  reply += stamp;
  // Reversible only while sender ids and names hold neither blanks nor dots, as each one would
  // become a separator.
  std::replace(reply.begin() + static_cast<long>(kTQbSeqReplyPrefix.size()), reply.end(), ' ', '.');
  return reply;
}

std::string TQbSeqReplyAsStamp(std::string_view reply) {
  if (reply.substr(0, kTQbSeqReplyPrefix.size()) == kTQbSeqReplyPrefix) reply.remove_prefix(kTQbSeqReplyPrefix.size());
  std::string stamp(reply);
  std::replace(stamp.begin(), stamp.end(), '.', ' ');
  return stamp;
}

bool TQbParseSeqReply(std::string_view reply, TQbSeqStamp* stamp) {
  if (reply.substr(0, kTQbSeqReplyPrefix.size()) != kTQbSeqReplyPrefix) return false;
  return ParseStamp(reply.substr(kTQbSeqReplyPrefix.size()), '.', stamp);
}

// Test and insertion share one lock, so of two threads bringing the same id just one gets false. A
// repeat does not renew an id's place: the oldest insertion leaves first, and then counts as new.
bool TQbRecentIds::SeenBefore(std::string_view id) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string key(id);
  if (m_ids.count(key) != 0) return true;
  if (m_order.size() >= kKept) {
    m_ids.erase(m_order.front());
    m_order.pop_front();
  }
  m_ids.insert(key);
  m_order.push_back(std::move(key));
  return false;
}

void TQbOrderGate::Counts::Add(const TQbSeqStamp& stamp, const std::string& ownToken) {
  if (stamp.toAll) {
    all = std::max(all, stamp.count);
    for (const auto& [token, count] : stamp.names)
      if (token == ownToken) toMe = std::max(toMe, count);
  } else {
    toMe = std::max(toMe, stamp.count);
    all = std::max(all, stamp.allSeen);
  }
}

bool TQbOrderGate::Ready(const Peer& peer, const TQbSeqStamp& stamp, const std::string& ownToken) const {
  if (!stamp.toAll) return peer.done.all >= stamp.allSeen;
  for (const auto& [token, count] : stamp.names)
    if (token == ownToken && peer.done.toMe < count) return false;
  return true;
}

// The counts let through only grow, by what those texts say the sender
// had sent before them: a text at or below them came before one of those
// (or is one of them again), delivered or still being delivered.
bool TQbOrderGate::Stale(const Peer& peer, const TQbSeqStamp& stamp) {
  return stamp.toAll ? peer.passed.all >= stamp.count : peer.passed.toMe >= stamp.count;
}

bool TQbOrderGate::EarlierWaiting(const Peer& peer, const TQbSeqStamp& stamp, const std::string& ownToken) {
  for (const TQbSeqStamp* other : peer.waitingStamps) {
    if (other == &stamp) continue;
    bool before;
    if (other->toAll == stamp.toAll) {
      before = other->count < stamp.count;
    } else if (other->toAll) {
      before = other->count <= stamp.allSeen;  // stamp: to the name, sent after that many to all
    } else {
      before = false;  // other: to the name; before stamp if stamp's counts include it
      for (const auto& [token, count] : stamp.names)
        if (token == ownToken && other->count <= count) before = true;
    }
    if (before) return true;
  }
  return false;
}

TQbTurn TQbOrderGate::Peek(const TQbSeqStamp& stamp, const std::string& ownToken) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_peers.find(stamp.sender);
  if (it == m_peers.end()) return TQbTurn::kInOrder;
  if (Stale(it->second, stamp)) return TQbTurn::kStale;
  return Ready(it->second, stamp, ownToken) ? TQbTurn::kInOrder : TQbTurn::kGaveUp;
}

void TQbOrderGate::Pass(const TQbSeqStamp& stamp, const std::string& ownToken) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto now = Clock::now();
  if (m_peers.size() >= kMaxPeers && m_peers.find(stamp.sender) == m_peers.end()) Forget(now);
  Peer& peer = m_peers[stamp.sender];
  ++peer.delivering;
  peer.touched = now;
  peer.passed.Add(stamp, ownToken);
}

bool TQbOrderGate::WaitTurn(const TQbSeqStamp& stamp, const std::string& ownToken) {
  return TakeTurn(stamp, ownToken) == TQbTurn::kInOrder;
}

TQbTurn TQbOrderGate::TakeTurn(const TQbSeqStamp& stamp, const std::string& ownToken) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The common case, a known sender whose earlier texts are all delivered:
  // one lookup, no clock.
  if (auto it = m_peers.find(stamp.sender); it != m_peers.end() && !m_closed) {
    Peer& peer = it->second;
    if (Stale(peer, stamp)) {
      ++peer.delivering;
      return TQbTurn::kStale;
    }
    if (Ready(peer, stamp, ownToken)) {
      ++peer.delivering;
      peer.passed.Add(stamp, ownToken);
      return TQbTurn::kInOrder;
    }
  }
  const auto start = Clock::now();
  if (m_peers.size() >= kMaxPeers && m_peers.find(stamp.sender) == m_peers.end()) Forget(start);
  const bool known = m_peers.find(stamp.sender) != m_peers.end();
  Peer& peer = m_peers[stamp.sender];
  const auto hold = known ? m_holdKnown : m_holdFirst;
  ++peer.waiting;
  peer.waitingStamps.push_back(&stamp);
  TQbTurn turn = TQbTurn::kGaveUp;
  for (;;) {
    if (m_closed) break;
    if (Stale(peer, stamp)) {
      turn = TQbTurn::kStale;
      break;
    }
    if (Ready(peer, stamp, ownToken)) {
      turn = TQbTurn::kInOrder;
      break;
    }
    // From the later of our arrival and the sender's last movement.
    const auto deadline = std::max(start, peer.touched) + hold;
    const bool expired = peer.delivering == 0 && Clock::now() >= deadline;
    // Past the hold, a text that waits behind an earlier one still waiting
    // lets that one go first (it then moves the sender on, and wakes this).
    if (expired && !EarlierWaiting(peer, stamp, ownToken)) break;
    if (peer.delivering > 0 || expired) {
      m_cv.wait_for(lock, hold);
    } else {
      m_cv.wait_until(lock, deadline);
    }
  }
  --peer.waiting;
  auto& stamps = peer.waitingStamps;
  stamps.erase(std::find(stamps.begin(), stamps.end(), &stamp));
  ++peer.delivering;
  peer.touched = Clock::now();
  if (turn != TQbTurn::kStale) peer.passed.Add(stamp, ownToken);
  if (m_closed) return TQbTurn::kGaveUp;
  return turn;
}

void TQbOrderGate::Done(const TQbSeqStamp& stamp, const std::string& ownToken, bool delivered) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto now = Clock::now();
    if (m_peers.size() >= kMaxPeers && m_peers.find(stamp.sender) == m_peers.end()) Forget(now);
    Peer& peer = m_peers[stamp.sender];
    peer.touched = now;
    if (peer.delivering > 0) --peer.delivering;
    if (delivered) peer.done.Add(stamp, ownToken);
    // A Done without its TakeTurn (a peer forgotten meanwhile) still
    // counts as let through.
    if (delivered) peer.passed.Add(stamp, ownToken);
  }
  m_cv.notify_all();
}

// Never a peer whose text is being waited for or delivered: WaitTurn holds a
// reference to its entry.
void TQbOrderGate::Forget(Clock::time_point now) {
  auto inUse = [](const Peer& peer) { return peer.waiting > 0 || peer.delivering > 0; };
  for (auto it = m_peers.begin(); it != m_peers.end();) {
    if (now - it->second.touched > kForgetAfter && !inUse(it->second)) {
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
    // With 4096 distinct times this is the 2049th oldest, so up to 2049 entries go. Those in use
    // stay, so the table can outgrow kMaxPeers.
    const auto cut = times[times.size() / 2];
    for (auto it = m_peers.begin(); it != m_peers.end();) {
      if (it->second.touched <= cut && !inUse(it->second)) {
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

int TQbOrderGate::WaitingForTesting() {
  std::lock_guard<std::mutex> lock(m_mutex);
  int waiting = 0;
  for (const auto& [id, peer] : m_peers) waiting += peer.waiting;
  return waiting;
}

// A text already waiting keeps the hold it copied on entry.
void TQbOrderGate::SetHoldsForTesting(std::chrono::milliseconds known, std::chrono::milliseconds first) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_holdKnown = known;
  m_holdFirst = first;
}
