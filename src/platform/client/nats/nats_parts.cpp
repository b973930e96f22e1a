// Part headers and the reassembly of texts sent in parts.
#include "platform/client/nats/nats_parts.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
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

namespace {

// glibc's malloc maps a request above its largest mmap threshold (32 MiB
// on 64-bit systems, mallopt(3)) with a mapping of its own, which free
// unmaps, and such a free leaves the threshold as it is. A text of
// megabytes in the heap instead raises the threshold to its size: from
// then on every text, part and copy of that size stays in the heap of the
// thread that allocated it, freed but kept (a receiver held three texts'
// worth after 9999-record messages, one of them in use).
// 34 MiB less the allocator's header and the string's zero: a mapping of
// whole huge pages, which the kernel places on a huge-page boundary, so
// that the text's first 2 MiB can be one page too.
constexpr std::size_t kMappedCapacity = (34u << 20) - 32;
// Texts from this size on are given a buffer of their own.
constexpr std::size_t kOwnBufferFrom = 256u << 10;

// Room for total bytes; a large text in a buffer of its own
// (kMappedCapacity: only what is written becomes resident).
void ReserveText(std::string* text, std::size_t total) {
  if (total < kOwnBufferFrom) {
    text->reserve(total);
    return;
  }
  text->reserve(std::max(total, kMappedCapacity));
#if defined(__linux__)
  // A fresh mapping costs a page fault per 4 KiB written; in huge pages,
  // where the system offers them, one per 2 MiB. From the mapping's first
  // page (the allocator's header shares it with the text, and a huge page
  // must lie wholly inside the advised range) to the end of the text's last
  // huge page.
  const std::uintptr_t page = 4096;
  const std::uintptr_t hugePage = 2u << 20;
  const auto data = reinterpret_cast<std::uintptr_t>(text->data());
  const auto begin = data & ~(page - 1);
  const auto end = std::min((data + total + hugePage - 1) & ~(hugePage - 1), (data + text->capacity()) & ~(page - 1));
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// A part that follows the ones before it (one sender's parts come in
// order) is appended: its pages are written once, as it comes, and the
// faults of a fresh buffer are spread over the parts' arrival instead of
// falling on the first. One out of order zero-fills the rest first.
void WritePart(std::string* text, std::size_t total, std::size_t offset, const char* data, std::size_t length) {
  if (offset == text->size()) {
    text->append(data, length);
    return;
  }
  if (text->size() < total) text->resize(total);
  if (length > 0) std::memcpy(text->data() + offset, data, length);
}

}  // namespace

void TQbReassembler::DropExpired(Clock::time_point now) {
  for (auto it = m_waiting.begin(); it != m_waiting.end();) {
    if (now - it->started >= m_limits.timeout) {
      m_bytes -= it->header.total;
      it = m_waiting.erase(it);
    } else {
      ++it;
    }
  }
}

void TQbReassembler::DropOldest() {
  m_bytes -= m_waiting.front().header.total;
  m_waiting.pop_front();
}

bool TQbReassembler::Add(std::string_view headerValue, const char* data, std::size_t length,
                         std::string* whole, Clock::time_point now) {
  DropExpired(now);
  TQbPartHeader h;
  if (!TQbParsePartHeader(headerValue, &h)) return false;
  if (h.total > m_limits.maxText || h.total > m_limits.maxBytes) return false;
  const std::uint64_t offset = h.index * h.partSize;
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
    ReserveText(&w.text, static_cast<std::size_t>(h.total));
    w.have.assign(static_cast<std::size_t>(h.count), false);
    w.missing = h.count;
    w.started = now;
    m_bytes += h.total;
    m_waiting.push_back(std::move(w));
    it = std::prev(m_waiting.end());
  } else if (it->header.count != h.count || it->header.total != h.total || it->header.partSize != h.partSize) {
    // A part that disagrees with the first one seen for this id.
    return false;
  }
  if (it->have[h.index]) return false;  // a repeated part changes nothing
  WritePart(&it->text, static_cast<std::size_t>(h.total), static_cast<std::size_t>(offset), data, length);
  it->have[h.index] = true;
  if (--it->missing > 0) return false;
  m_bytes -= it->header.total;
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
