// Messages larger than the server's maximum payload travel in parts.
//
// A part is a NATS message with the header "Tqb-Part" whose value is
// "<id> <index> <count> <total> <partSize>": the message id (unique per
// sender), the part's index from 0, the number of parts, the whole text's
// length and the length of every part but the last. A message without that
// header is a whole text.
//
// The receiver reassembles parts by id and hands a text on once, when its
// last missing part arrives. Everything read from a header is checked
// before it is used (the counts must agree with one another, a part's length
// with its index). Incomplete texts are dropped once older than the timeout,
// and the limits bound what waits: the length of one text, the number of
// texts waiting and their bytes in all (the oldest go first to make room).
// A large text is reassembled in a buffer of its own that goes back to the
// system when the text is freed, wherever that happens: the heaps of the
// delivery threads never grow to hold texts of megabytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* kTQbPartHeader = "Tqb-Part";

struct TQbPartHeader {
  std::string id;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::uint64_t partSize = 0;
};

// Parses and checks a header value; false when it is malformed or its
// numbers disagree.
// A count of the headers these texts carry: 1 to 19 decimal digits, nothing
// else (no sign, no blank); false leaves value as it was.
bool TQbNatsParseCount(std::string_view text, std::uint64_t* value);

bool TQbParsePartHeader(std::string_view value, TQbPartHeader* header);
std::string TQbFormatPartHeader(const TQbPartHeader& header);

// The length of each part for a server with this maximum payload, leaving
// room for the header.
std::size_t TQbPartSizeFor(std::int64_t maxPayload);

class TQbReassembler {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t maxText = 64u << 20;   // one text
    std::size_t maxBytes = 128u << 20; // every waiting text
    std::size_t maxWaiting = 64;       // texts waiting
    Clock::duration timeout = std::chrono::seconds(30);
  };

  TQbReassembler() = default;
  explicit TQbReassembler(Limits limits) : m_limits(limits) {}

  // Adds one part. Returns true and moves the whole text into *whole when
  // this part completes it; false otherwise (more parts to come, or the
  // part was refused).
  bool Add(std::string_view headerValue, const char* data, std::size_t length, std::string* whole,
           Clock::time_point now = Clock::now());

  std::size_t WaitingCount() const { return m_waiting.size(); }
  std::size_t WaitingBytes() const { return m_bytes; }

 private:
  struct Entry {
    TQbPartHeader header;
    std::string text;
    std::vector<bool> have;
    std::uint64_t missing = 0;
    Clock::time_point started;
  };

  void DropExpired(Clock::time_point now);
  void DropOldest();

  Limits m_limits;
  std::list<Entry> m_waiting;  // oldest first
  std::size_t m_bytes = 0;
};
