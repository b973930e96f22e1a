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

std::uint64_t TQbStreamLedger::ResumeFrom() const {
  const std::uint64_t next = m_last + 1;
  return std::max(m_first, next > kReplay ? next - kReplay : 1);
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
    m_ids.erase(m_order.front());
    m_order.pop_front();
  }
  m_ids.insert(id);
  m_order.push_back(std::move(id));
  m_last = std::max(m_last, seq);
  return true;
}
