// Feeds the reassembly of texts that travel in parts over NATS
// (TQbReassembler, with TQbParsePartHeader), whose headers and payloads any
// client of the notification server can send. The input is a script of
// operations on one reassembler with small limits, so that eviction, expiry
// and every refusal are reached quickly: parts of a few well-formed texts
// (their headers made by TQbFormatPartHeader, their bytes a function of the
// text and the position), delivered in any order, repeated or left out;
// parts whose header is raw fuzzed bytes with fuzzed data; and steps of the
// clock. Each part's data is a block of exactly its length.
//
// Properties: a text handed on is whole: of exactly the length its header
// gave, and for a well-formed text every byte is the one its sender put
// there (a part of another id, or a stale part, never lands in it); a header
// that parses formats to one that parses to the same numbers; the reassembler never holds
// more texts or bytes than its limits allow.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/client/nats/nats_parts.h"

namespace {

using Clock = TQbReassembler::Clock;

char ByteOf(unsigned text, std::uint64_t at) {
  return static_cast<char>((text * 131u + at * 7u + (at >> 8)) & 0xFF);
}

struct Text {
  std::string id;
  std::uint64_t total = 0;
  std::uint64_t partSize = 1;
  std::uint64_t count = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  TQbReassembler::Limits limits;
  limits.maxText = 3000;
  limits.maxBytes = 4000;
  limits.maxWaiting = 3;
  limits.timeout = std::chrono::seconds(10);
  TQbReassembler r(limits);

  Text texts[4];
  for (unsigned t = 0; t < 4; ++t) {
    texts[t].id = "t" + std::to_string(t);
    texts[t].total = in.Word() % 3200;  // a few beyond the limit
    texts[t].partSize = 1 + in.Word() % 1500;
    texts[t].count = texts[t].total == 0 ? 1 : (texts[t].total + texts[t].partSize - 1) / texts[t].partSize;
  }

  Clock::time_point now{};
  while (in.Left() > 0) {
    const unsigned op = in.Byte();
    std::string whole;
    bool done = false;
    std::string header;
    if (op < 160) {
      // A part of a well-formed text.
      const Text& t = texts[op % 4];
      const std::uint64_t index = in.Word() % t.count;
      TQbPartHeader h{t.id, index, t.count, t.total, t.partSize};
      header = TQbFormatPartHeader(h);
      const std::uint64_t at = index * t.partSize;
      const std::uint64_t length = index + 1 == t.count ? t.total - at : t.partSize;
      std::vector<char> part(static_cast<size_t>(length));
      for (std::uint64_t i = 0; i < length; ++i) part[i] = ByteOf(op % 4, at + i);
      done = r.Add(header, part.data(), part.size(), &whole, now);
      if (done) {
        FUZZ_CHECK(whole.size() == t.total, "text %u: %zu of %llu bytes", op % 4, whole.size(),
                   static_cast<unsigned long long>(t.total));
        for (std::uint64_t i = 0; i < t.total; ++i)
          FUZZ_CHECK(whole[i] == ByteOf(op % 4, i), "text %u: byte %llu wrong", op % 4,
                     static_cast<unsigned long long>(i));
      }
    } else if (op < 240) {
      // A raw header and raw data, of ids apart from the well-formed texts'.
      size_t n = in.Byte() % 48;
      const unsigned char* h = in.Take(&n);
      header.assign(reinterpret_cast<const char*>(h), n);
      size_t length = in.Word() % 2048;
      const unsigned char* p = in.Take(&length);
      std::vector<char> part(p, p + length);
      if (!header.empty() && header[0] == 't') header[0] = 'r';
      TQbPartHeader parsed;
      if (TQbParsePartHeader(header, &parsed)) {
        TQbPartHeader again;
        FUZZ_CHECK(TQbParsePartHeader(TQbFormatPartHeader(parsed), &again) && again.id == parsed.id &&
                       again.index == parsed.index && again.count == parsed.count &&
                       again.total == parsed.total && again.partSize == parsed.partSize,
                   "header %s formats back differently", header.c_str());
        FUZZ_CHECK(parsed.index < parsed.count && parsed.partSize > 0, "numbers disagree");
      }
      done = r.Add(header, part.data(), part.size(), &whole, now);
      if (done) {
        FUZZ_CHECK(TQbParsePartHeader(header, &parsed), "a text from a header that does not parse");
        FUZZ_CHECK(whole.size() == parsed.total, "%zu of %llu bytes", whole.size(),
                   static_cast<unsigned long long>(parsed.total));
      }
    } else {
      now += std::chrono::seconds(in.Byte() % 16);
    }
    FUZZ_CHECK(r.WaitingCount() <= limits.maxWaiting, "%zu waiting", r.WaitingCount());
    FUZZ_CHECK(r.WaitingBytes() <= limits.maxBytes, "%zu bytes waiting", r.WaitingBytes());
  }
  return 0;
}
