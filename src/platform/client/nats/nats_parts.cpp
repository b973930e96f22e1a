// Part headers and the reassembly of texts sent in parts.
#include "platform/client/nats/nats_parts.h"

#include <cstring>
#include <iterator>
#include <limits>

// Splits on single spaces, so a doubled, leading or trailing space gives an empty field, which the
// id check or TQbNatsParseCount refuses. *header is written only after every check has passed.
bool TQbParsePartHeader(std::string_view value, TQbPartHeader* header) {
  std::string_view fields[5];
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos <= value.size()) {
    std::size_t space = value.find(' ', pos);
    if (space == std::string_view::npos) space = value.size();
    if (n == 5) return false;
    fields[n++] = value.substr(pos, space - pos);
    pos = space + 1;
  }
  if (n != 5 || fields[0].empty() || fields[0].size() > 64) return false;
  TQbPartHeader h;
  h.id = std::string(fields[0]);
  if (!TQbNatsParseCount(fields[1], &h.index) || !TQbNatsParseCount(fields[2], &h.count) ||
      !TQbNatsParseCount(fields[3], &h.total) || !TQbNatsParseCount(fields[4], &h.partSize))
    return false;
  // The count check below divides by partSize, and Add uses index to address have, so both are
  // bounded here first. For example, total 2500 with partSize 1000 needs count 3, while an empty
  // text is one part.
  if (h.partSize == 0 || h.count == 0 || h.index >= h.count) return false;
  // The count must be exactly what the total and the part size give.
  if (h.total == 0 ? h.count != 1 : h.count != (h.total + h.partSize - 1) / h.partSize) return false;
  *header = std::move(h);
  return true;
}

// Writes the fields in the order TQbParsePartHeader reads them. The id must hold no space, or the
// value would split into more than five fields.
std::string TQbFormatPartHeader(const TQbPartHeader& h) {
  return h.id + " " + std::to_string(h.index) + " " + std::to_string(h.count) + " " + std::to_string(h.total) +
         " " + std::to_string(h.partSize);
}

std::size_t TQbPartSizeFor(std::int64_t maxPayload) {
  // The header block ("NATS/1.0", the part header) counts against the
  // maximum payload; 512 bytes is far more than it takes.
  constexpr std::int64_t kHeaderRoom = 512;
  // Small payloads are halved instead, since subtracting the room would leave little or nothing:
  // 1000 gives 500. The result is at least 1 because callers divide by it.
  if (maxPayload <= 2 * kHeaderRoom) return static_cast<std::size_t>(maxPayload > 2 ? maxPayload / 2 : 1);
  return static_cast<std::size_t>(maxPayload - kHeaderRoom);
}

void TQbReassembler::DropExpired(Clock::time_point now) {
  // Age counts from the first part's arrival; later parts do not extend it.
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    if (now - it->started >= m_limits.timeout) {
      m_bytes -= it->text.size();
      it = m_waiting.erase(it);
    } else {
      ++it;
    }
  }
}

void TQbReassembler::DropOldest() {
  m_bytes -= m_waiting.front().text.size();
  m_waiting.pop_front();
}

bool TQbReassembler::Add(std::string_view headerValue, const char* data, std::size_t length,
                         std::string* whole, Clock::time_point now) {
  DropExpired(now);
  TQbPartHeader h;
  if (!TQbParsePartHeader(headerValue, &h)) return false;
  // A text above maxBytes could not fit even after the loop below had emptied the list.
  if (h.total > m_limits.maxText || h.total > m_limits.maxBytes) return false;
  const std::uint64_t offset = h.index * h.partSize;
  // With total 2500 and partSize 1000, index 2 starts at 2000 and must be 500 long.
  const std::uint64_t expected = h.index + 1 == h.count ? h.total - offset : h.partSize;
  if (length != expected) return false;

  auto it = m_waiting.begin();
  for (; it != m_waiting.end(); ++it)
    if (it->header.id == h.id) break;
  if (it == m_waiting.end()) {
    while (!m_waiting.empty() &&
           (m_waiting.size() >= m_limits.maxWaiting || m_bytes + h.total > m_limits.maxBytes))
      DropOldest();
    Entry w;
    w.header = h;
    // The full length is allocated and counted at the first part, so parts may arrive in any
    // order.
    w.text.assign(static_cast<std::size_t>(h.total), '\0');
    w.have.assign(static_cast<std::size_t>(h.count), false);
    w.missing = h.count;
    w.started = now;
    m_bytes += w.text.size();
    m_waiting.push_back(std::move(w));
    it = std::prev(m_waiting.end());
  } else if (it->header.count != h.count || it->header.total != h.total || it->header.partSize != h.partSize) {
    // A part that disagrees with the first one seen for this id.
    return false;
  }
  // Counting a repeat would bring missing to zero while a gap remained.
  if (it->have[h.index]) return false;  // a repeated part changes nothing
  if (length > 0) std::memcpy(it->text.data() + offset, data, length);
  it->have[h.index] = true;
  if (--it->missing > 0) return false;
  // Subtracted before the move, which leaves the string's size unspecified.
  m_bytes -= it->text.size();
  *whole = std::move(it->text);
  m_waiting.erase(it);
  return true;
}

bool TQbNatsParseCount(std::string_view text, std::uint64_t* value) {
  // Nineteen digits, at most 9999999999999999999, still fit in 64 bits; twenty might not.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}
