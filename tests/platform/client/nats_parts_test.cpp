// Texts sent in parts and their reassembly.
#include "platform/client/nats/nats_parts.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <random>

namespace {

// Cuts texts into numbered parts, feeds them to TQbReassembler and checks what comes out. Split
// plays the sender: it fills a header for each part and formats it, and the tests hand the header
// text and the bytes to Add in a chosen order. Add reports true on the part that completes a text
// and then fills the output string. The later tests write headers by hand, in the order id, index,
// count, total and part size, to reach refusals, limits and expiry.
struct Part {
  std::string header;
  std::string data;
};

std::vector<Part> Split(const std::string& text, std::size_t partSize, const std::string& id) {
  TQbPartHeader h;
  h.id = id;
  h.total = text.size();
  h.partSize = partSize;
  // Rounds up, so 10007 bytes in parts of 1000 give 11006 / 1000 = 11 parts, the last of 7 bytes.
  // An empty text still gives one part with no data. partSize must not be zero.
  h.count = text.empty() ? 1 : (text.size() + partSize - 1) / partSize;
  std::vector<Part> parts;
  for (h.index = 0; h.index < h.count; ++h.index) {
    std::size_t off = h.index * partSize;
    parts.push_back({TQbFormatPartHeader(h), text.substr(off, std::min(partSize, text.size() - off))});
  }
  return parts;
}

// The fixed seed gives the same bytes on each run. Zero bytes can occur among them, so a text must
// be carried by its length and not as a C string.
std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(NatsParts, ReassemblesOnceInAnyOrderIgnoringRepeats) {
  const std::string text = Bytes(10007, 1);
  auto parts = Split(text, 1000, "s-1");
  std::reverse(parts.begin(), parts.end());
  // After the reversal parts[2] has index 8; its copy comes straight after it, while the text is
  // still incomplete.
  parts.insert(parts.begin() + 3, parts[2]);  // a repeated part
  TQbReassembler r;
  int completed = 0;
  std::string whole;
  for (const auto& p : parts)
    if (r.Add(p.header, p.data.data(), p.data.size(), &whole)) ++completed;
  EXPECT_EQ(completed, 1);
  EXPECT_EQ(whole, text);
  EXPECT_EQ(r.WaitingCount(), 0u);
  EXPECT_EQ(r.WaitingBytes(), 0u);
}

TEST(NatsParts, InterleavedTextsStayApart) {
  const std::string a = Bytes(2500, 2), b = Bytes(2100, 3);
  auto pa = Split(a, 1000, "s-1"), pb = Split(b, 1000, "s-2");
  TQbReassembler r;
  std::vector<std::string> done;
  // Both texts make three parts (2500 and 2100 bytes). The last part of a arrives just before the
  // last part of b, hence the order expected in done.
  for (std::size_t i = 0; i < 3; ++i)
    for (auto* parts : {&pa, &pb}) {
      std::string whole;
      if (r.Add((*parts)[i].header, (*parts)[i].data.data(), (*parts)[i].data.size(), &whole))
        done.push_back(whole);
    }
  EXPECT_EQ(done, (std::vector<std::string>{a, b}));
}

TEST(NatsParts, MalformedOrInconsistentHeadersAreRefused) {
  const char* bad[] = {"",
                       "id 0 1 10",           // a field missing
                       "id 0 1 10 10 extra",  // one too many
                       "id 1 1 10 10",        // index past the count
                       "id 0 2 10 10",        // count disagrees with total / part size
                       "id 0 1 10 0",         // zero part size
                       "id -1 1 10 10",       // not a number
                       "id 0 1 99999999999999999999 10",
                       " 0 1 10 10"};  // no id
  TQbPartHeader h;
  for (const char* value : bad) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(TQbParsePartHeader(value, &h));
  }
  // 25 bytes in parts of 10 make 3 parts, so index 2 is the last one allowed.
  ASSERT_TRUE(TQbParsePartHeader("id 2 3 25 10", &h));
  EXPECT_EQ(h.index, 2u);
  TQbReassembler r;
  std::string whole;
  EXPECT_FALSE(r.Add("id 0 3 25 10", "short", 5, &whole));      // wrong length for its index
  EXPECT_FALSE(r.Add("id 2 3 25 10", "0123456789", 10, &whole)); // last part is 5 bytes
  // A refused first part must not leave an entry waiting.
  EXPECT_EQ(r.WaitingCount(), 0u);
  ASSERT_FALSE(r.Add("id 0 3 25 10", "0123456789", 10, &whole));
  EXPECT_FALSE(r.Add("id 1 2 25 20", "01234567890123456789", 20, &whole));  // disagrees with the first part
  EXPECT_EQ(r.WaitingCount(), 1u);
}

TEST(NatsParts, IncompleteTextsExpireAndLimitsBoundWhatWaits) {
  TQbReassembler::Limits limits;
  limits.maxText = 1000;
  limits.maxBytes = 2500;
  limits.maxWaiting = 2;
  limits.timeout = std::chrono::seconds(5);
  TQbReassembler r(limits);
  const auto t0 = TQbReassembler::Clock::time_point{} + std::chrono::hours(1);
  std::string whole;
  const std::string part(100, 'x');
  EXPECT_FALSE(r.Add("big 0 11 1001 100", part.data(), 100, &whole, t0));  // over maxText
  EXPECT_EQ(r.WaitingCount(), 0u);
  EXPECT_FALSE(r.Add("a 0 10 1000 100", part.data(), 100, &whole, t0));
  EXPECT_FALSE(r.Add("b 0 10 1000 100", part.data(), 100, &whole, t0));
  EXPECT_EQ(r.WaitingBytes(), 2000u);
  // A third one pushes out the oldest: at most two wait, at most 2500 bytes.
  EXPECT_FALSE(r.Add("c 0 10 1000 100", part.data(), 100, &whole, t0));
  EXPECT_EQ(r.WaitingCount(), 2u);
  EXPECT_LE(r.WaitingBytes(), 2500u);
  // "a" was dropped: its other parts no longer complete anything.
  for (int i = 1; i < 10; ++i)
    EXPECT_FALSE(r.Add("a " + std::to_string(i) + " 10 1000 100", part.data(), 100, &whole, t0));
  // Time passes: everything still incomplete is dropped.
  EXPECT_FALSE(r.Add("d 0 2 200 100", part.data(), 100, &whole, t0 + std::chrono::seconds(6)));
  EXPECT_EQ(r.WaitingCount(), 1u);
  EXPECT_EQ(r.WaitingBytes(), 200u);
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A large text is reassembled in a mapping of its own, unmapped when the
// text is freed, even once the allocator's mmap threshold has grown past
// the text's size (as it does in a receiver after its first large text):
// the heap neither holds it nor keeps it afterwards.
TEST(NatsParts, ALargeTextHasAMappingOfItsOwnThatGoesWithIt) {
  { const std::string earlier(8u << 20, 'x'); }  // frees a mapped chunk: the threshold grows to 8 MiB
  const std::string text = Bytes((3u << 20) + 5, 4);
  const auto parts = Split(text, 1u << 20, "s-1");
  TQbReassembler r;
  std::string whole;
  const std::size_t mappedBefore = mallinfo2().hblkhd;
  for (const auto& p : parts) r.Add(p.header, p.data.data(), p.data.size(), &whole);
  ASSERT_EQ(whole, text);
  EXPECT_GE(mallinfo2().hblkhd, mappedBefore + text.size());
  { const std::string delivered = std::move(whole); }
  EXPECT_EQ(mallinfo2().hblkhd, mappedBefore);
}
#endif

TEST(NatsParts, PartSizeLeavesRoomForTheHeader) {
  EXPECT_EQ(TQbPartSizeFor(1 << 20), (1u << 20) - 512);
  // A limit of 100 is below the 512 bytes held back above, so plain subtraction would wrap around;
  // the result must still lie between 1 and 99.
  EXPECT_GT(TQbPartSizeFor(100), 0u);
  EXPECT_LT(TQbPartSizeFor(100), 100u);
}

}  // namespace
