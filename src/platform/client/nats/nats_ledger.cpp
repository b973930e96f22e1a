// A tool's record of the stream messages it delivered (see nats_ledger.h).
#include "platform/client/nats/nats_ledger.h"

#include <algorithm>

void TQbStreamLedger::Reset() { *this = TQbStreamLedger(); }

void TQbStreamLedger::SetStart(std::uint64_t streamLast) {
  if (m_known) return;
  m_last = std::max(m_last, streamLast);
  m_first = m_last + 1;
  m_known = true;
}

namespace {

// kReplay positions before next, never before first.
std::uint64_t Back(std::uint64_t next, std::uint64_t first) {
  return std::max(first, next > TQbStreamLedger::kReplay ? next - TQbStreamLedger::kReplay : 1);
}

}  // namespace

std::uint64_t TQbStreamLedger::ResumeFrom() const {
  const std::uint64_t start = Back(m_last + 1, m_first);
  return m_rewind != 0 ? std::min(start, std::max(m_first, m_rewind)) : start;
}

void TQbStreamLedger::Unclaim(std::string_view msgId) {
  if (msgId.empty()) return;
  const std::string id(msgId);
  if (m_ids.erase(id) == 0) return;
  for (auto it = m_order.end(); it != m_order.begin();) {
    --it;
    if (it->id == id) {
      m_order.erase(it);
      break;
    }
  }
}

void TQbStreamLedger::Rewind(std::uint64_t seq) {
  seq = std::max<std::uint64_t>(seq, 1);
  m_rewind = m_rewind == 0 ? seq : std::min(m_rewind, seq);
}

void TQbStreamLedger::Started(std::uint64_t start) {
  if (m_rewind != 0 && start <= std::max(m_first, m_rewind)) m_rewind = 0;
}

std::vector<TQbStreamLedger::Mark> TQbStreamLedger::Checkpoints() const {
  std::vector<Mark> marks;
  const std::size_t n = m_order.size();
  for (std::size_t back = 0; back < n; back = back * 2 + 1) marks.push_back(m_order[n - 1 - back]);
  if (n > 0 && marks.back().seq != m_order.front().seq) marks.push_back(m_order.front());
  return marks;
}

std::uint64_t TQbStreamLedger::ResumeAt(std::uint64_t agreed) {
  if (agreed == 0) {
    if (m_order.empty()) return ResumeFrom();
    agreed = m_order.front().seq;
    // The oldest remembered may itself be gone from the stream: read from
    // before it.
    m_last = std::min(m_last, agreed);
    const std::uint64_t start = Back(agreed, m_first);
    return m_rewind != 0 ? std::min(start, std::max(m_first, m_rewind)) : start;
  }
  // Agreeing at the last message with an id read, the stream is taken to
  // hold what came after it too (messages without one).
  if (m_order.empty() || agreed != m_order.back().seq) m_last = std::min(m_last, agreed);
  const std::uint64_t start = Back(agreed + 1, m_first);
  return m_rewind != 0 ? std::min(start, std::max(m_first, m_rewind)) : start;
}

bool TQbStreamLedger::Claim(std::uint64_t seq, std::string_view msgId) {
  // What the stream held before the tool came is not its (the library's
  // ordered consumer, made anew before it delivered anything, starts from
  // the stream's first message).
  if (m_known && seq < m_first) return false;
  if (msgId.empty()) {
    // Known only by where it is.
    if (seq <= m_last) return false;
    m_last = seq;
    return true;
  }
  std::string id(msgId);
  if (m_ids.count(id) != 0) return false;
  if (m_order.size() >= kKept) {
    m_ids.erase(m_order.front().id);
    m_order.pop_front();
  }
  m_ids.insert(id);
  m_order.push_back(Mark{seq, std::move(id)});
  m_last = std::max(m_last, seq);
  return true;
}
