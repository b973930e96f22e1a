#include "broadcast/message_format.h"

#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/diag/diagnostics.h"
#include "platform/repos/decimal_digits.h"

const char* const kMessageTexts[6] = {"VORTQB10", "%240s", "%38s", "%8lu", "%4u", "%2u"};

namespace {

constexpr int kSignatureLength = 8;
constexpr int kUuidWidth = 36;
constexpr int kNumberWidth = 38;
constexpr int kEchoWidth = 8;
constexpr int kCountWidth = 4;
constexpr int kTypeNameWidth = 240;
constexpr int kOpTypeWidth = 2;

// Header offsets.
constexpr int kAppUuidAt = 8;
constexpr int kReposUuidAt = 44;
constexpr int kContainerIdAt = 80;
constexpr int kContainerVersionAt = 118;
constexpr int kWorkareaIdAt = 156;
constexpr int kEchoAt = 194;
constexpr int kCountAt = 202;
// Record offsets.
constexpr int kElementIdAt = 0;
constexpr int kSecondIdAt = 38;
constexpr int kAuxNumberAt = 76;
constexpr int kExtraNumber1At = 114;
constexpr int kExtraNumber2At = 152;
constexpr int kTypeIdAt = 190;
constexpr int kTypeNameAt = 228;
constexpr int kOpTypeAt = 468;
static_assert(kOpTypeAt + kOpTypeWidth == kMessageRecordLength);
static_assert(kCountAt + kCountWidth == kMessageHeaderLength);

// The fixed-width writes below do what "%Ns" and "%Nu" do for values that
// fit, without a printf call per field: a message of 9999 records has some
// 80,000 fields.

// Right-aligns len characters of text in width, blanks on the left.
inline void PutRight(char* field, int width, const char* text, size_t len) {
  size_t pad = static_cast<size_t>(width) - len;
  std::memset(field, ' ', pad);
  std::memcpy(field + pad, text, len);
}

// value in decimal, right-aligned in width, blanks on the left.
// REQUIRES: value has at most width digits.
inline void PutUnsigned(char* field, int width, unsigned long value) {
  char* p = field + width;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  std::memset(field, ' ', static_cast<size_t>(p - field));
}

// Returns false when the number's text is longer than its field: writing a
// cut text would hand every receiver a different number.
//
// The text is written behind a field's worth of blanks, so that the field is
// always the 38 bytes ending at the text: one copy of a fixed size, which
// the compiler does inline, instead of a blank fill and a copy per number.
inline bool PutNumber(char* field, const CSqlNumber& n) {
  // Ids are integers of a dozen digits: their digits go straight into the
  // field, with no text in between.
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (n.get_integer(&negative, &magnitude)) {
    char* first = DigitsBefore(magnitude, field + kNumberWidth);
    if (negative) *--first = '-';
    std::memset(field, ' ', static_cast<size_t>(first - field));
    return true;
  }
  if (n.is_null()) {
    std::memset(field, ' ', kNumberWidth);
    return true;
  }
  constexpr int kTextRoom = kNumberWidth + 2;  // one character more than fits, to see the overflow
  char line[kNumberWidth + kTextRoom];
  std::memset(line, ' ', kNumberWidth);
  char* text = line + kNumberWidth;
  if (n.to_char(text, kTextRoom, nullptr) != 0) return false;
  // Number texts are a dozen characters or so: a plain scan beats a call.
  int len = 0;
  while (len < kTextRoom && text[len] != '\0') ++len;
  if (len > kNumberWidth) return false;
  std::memcpy(field, line + len, kNumberWidth);
  return true;
}

// A UUID text goes in whole or not at all: anything but 36 characters
// becomes 36 blanks, which no receiver reads as a UUID.
inline void PutUuid(char* field, const char* text) {
  if (text != nullptr && ::strnlen(text, kUuidWidth + 1) == static_cast<size_t>(kUuidWidth))
    std::memcpy(field, text, kUuidWidth);
  else
    std::memset(field, ' ', kUuidWidth);
}

inline bool OpTypeFits(const CTQbElementDefn& e) {
  std::int32_t op = e.GetOpType();
  return op >= 0 && op <= kMaxMessageOpType;
}

bool PutRecord(char* rec, const CTQbElementDefn& e) {
  if (!PutNumber(rec + kElementIdAt, *e.GetElementId()) ||
      !PutNumber(rec + kSecondIdAt, *e.GetSecondId()) ||
      !PutNumber(rec + kAuxNumberAt, *e.GetAuxNumber()) ||
      !PutNumber(rec + kExtraNumber1At, *e.GetExtraNumber1()) ||
      !PutNumber(rec + kExtraNumber2At, *e.GetExtraNumber2()) ||
      !PutNumber(rec + kTypeIdAt, *e.GetTypeId()))
    return false;
  // A record holds at most 240 characters, but its name is writable through
  // GetTypeName; never read or write past the field.
  const char* name = e.GetTypeName();
  PutRight(rec + kTypeNameAt, kTypeNameWidth, name, ::strnlen(name, kTypeNameWidth));
  PutUnsigned(rec + kOpTypeAt, kOpTypeWidth, static_cast<unsigned long>(e.GetOpType()));
  return true;
}

// Writes the message for count records that next() yields one by one.
template <typename Next>
int Build(const char* appUuidText, const char* reposUuidText, const CSqlNumber& containerId,
          const CSqlNumber& containerVersion, const CSqlNumber& workareaId,
          unsigned long echoNumber, int count, Next next, char*& buffer) {
  if (count < 0 || count > kMaxMessageRecords) return -1;
  const long length = MessageLength(count);
  void* grown = std::realloc(buffer, static_cast<size_t>(length) + 1);
  if (grown == nullptr) return -1;  // the caller's buffer stays as it was
  buffer = static_cast<char*>(grown);
  char* p = buffer;
  // A refused message leaves no half-written text behind for a careless caller.
  auto refuse = [&] {
    std::memset(buffer, 0, static_cast<size_t>(length) + 1);
    return -1;
  };

  std::memcpy(p, kMessageTexts[kTextSignature], kSignatureLength);
  PutUuid(p + kAppUuidAt, appUuidText);
  PutUuid(p + kReposUuidAt, reposUuidText);
  if (!PutNumber(p + kContainerIdAt, containerId) ||
      !PutNumber(p + kContainerVersionAt, containerVersion) ||
      !PutNumber(p + kWorkareaIdAt, workareaId))
    return refuse();
  PutUnsigned(p + kEchoAt, kEchoWidth, echoNumber % kEchoModulus);
  PutUnsigned(p + kCountAt, kCountWidth, static_cast<unsigned long>(count));

  char* rec = p + kMessageHeaderLength;
  for (int i = 0; i < count; ++i, rec += kMessageRecordLength) {
    const CTQbElementDefn* e = next();
    if (e == nullptr || !OpTypeFits(*e) || !PutRecord(rec, *e)) return refuse();
  }
  buffer[length] = '\0';
  return static_cast<int>(length);
}

// A failed check is traced and, while mask 4740 is on, dumped with the line
// that found it.
#define TQB_TRACE_CHECK(result) TraceCheck(result, __LINE__)

void TraceCheck(CheckResult result, int line) {
  const char* text = CheckResultTrace(result);
  DxdgTrace("%s", text);
  CDxDiagnostic* diag = DxdgGetDiagnostics(0);
  if (diag && diag->IsDumping(4740)) DxdgDumpFormatString(diag, "tqbsvc", line, "%s", text);
}

// The number of leading blanks of a field. Fields are mostly padding (a
// dozen-digit id leaves 26 of its 38 characters blank, a short type name
// over 200), so they are skipped sixteen at a time where the processor can
// compare that many bytes at once, else eight at a time.
inline int LeadingBlanks(const char* field, int width) {
  int i = 0;
#if defined(__SSE2__)
  const __m128i blanks = _mm_set1_epi8(' ');
  for (; i + 16 <= width; i += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field + i));
    const unsigned notBlank =
        ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, blanks))) & 0xFFFFu;
    if (notBlank != 0) return i + __builtin_ctz(notBlank);
  }
#endif
  constexpr std::uint64_t kBlanks = 0x2020202020202020ULL;
  for (; i + 8 <= width; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, field + i, sizeof word);
    if (word != kBlanks) break;
  }
  while (i < width && field[i] == ' ') ++i;
  return i;
}

// How many characters of the field, from at, come before its end or a zero byte.
inline size_t TextLength(const char* field, int at, int width) {
  const size_t rest = static_cast<size_t>(width - at);
  const void* zero = std::memchr(field + at, '\0', rest);
  return zero ? static_cast<size_t>(static_cast<const char*>(zero) - (field + at)) : rest;
}

// A number field: NULL when blank, else the number read from its text.
// The whole field is copied (a fixed size, so no call) and read from its
// first non-blank: the number reader stops at a zero byte as ReadField does.
void ReadNumber(const char* field, CSqlNumber& out) {
  // The usual field, "[-]digits" of at most 19 digits up to its end, is read
  // in place; anything else (a fraction, more digits, a sign or byte the
  // number reader judges) goes the general way below.
  const int at = LeadingBlanks(field, kNumberWidth);
  if (at == kNumberWidth) {
    out.set_null();
    return;
  }
  const char* p = field + at;
  const char* const end = field + kNumberWidth;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (end - p >= 1 && end - p <= 19) {
    std::uint64_t value = 0;
    const char* q = p;
    for (; q < end; ++q) {
      const unsigned digit = static_cast<unsigned char>(*q) - static_cast<unsigned>('0');
      if (digit > 9) break;
      value = value * 10 + digit;
    }
    if (q == end) {
      out.set_integer(negative, value);
      return;
    }
  }
  char text[kNumberWidth + 1];
  std::memcpy(text, field, kNumberWidth);
  text[kNumberWidth] = '\0';
  const char* start = text + LeadingBlanks(text, kNumberWidth);
  if (*start == '\0')
    out.set_null();
  else
    out = CSqlNumber(start);
}

// What atoi or atol gives for the text ReadField takes from a field of at
// most eight characters: a field of blanks and digits (the writer's only
// form) is summed in place, anything else goes through ReadField and atol.
long ReadSmallNumber(const char* field, int width) {
  int i = 0;
  while (i < width && field[i] == ' ') ++i;
  long value = 0;
  for (; i < width; ++i) {
    const unsigned digit = static_cast<unsigned char>(field[i]) - static_cast<unsigned>('0');
    if (digit > 9) {
      char text[kEchoWidth + 1];
      ReadField(field, width, text);
      return std::atol(text);
    }
    value = value * 10 + static_cast<long>(digit);
  }
  return value;
}

bool ReadUuid(const char* field, UUID& out) {
  char text[kUuidWidth + 1];
  ReadField(field, kUuidWidth, text);
  return UuidFromStringA(reinterpret_cast<RPC_CSTR>(text), &out) == RPC_S_OK;
}

}  // namespace

const char* CheckResultTrace(CheckResult result) {
  switch (result) {
    case kCheckOk: return "";
    case kCheckTimestamp: return "CTQbSvcCtxt::OnWmCopyData()[TIMESTAMP ERROR]\n";
    case kCheckHeaderLength: return "CTQbSvcCtxt::OnWmCopyData()[HEADER LENGTH ERROR]\n";
    case kCheckSignature: return "CTQbSvcCtxt::OnWmCopyData()[SIGNATURE ERROR]\n";
    case kCheckHeaderContent: return "CTQbSvcCtxt::OnWmCopyData()[HEADER CONTENT ERROR]\n";
    case kCheckDataLength: return "CTQbSvcCtxt::OnWmCopyData()[DATA LENGTH ERROR]\n";
    case kCheckReposMismatch: return "CTQbSvcCtxt::OnWmCopyData()[REPOS ID MISMATCH]\n";
  }
  return "";
}

const char* CheckResultWord(CheckResult result) {
  switch (result) {
    case kCheckOk: return "";
    case kCheckTimestamp: return "TIMESTAMP ERROR";
    case kCheckHeaderLength: return "HEADER LENGTH ERROR";
    case kCheckSignature: return "SIGNATURE ERROR";
    case kCheckHeaderContent: return "HEADER CONTENT ERROR";
    case kCheckDataLength: return "DATA LENGTH ERROR";
    case kCheckReposMismatch: return "REPOS ID MISMATCH";
  }
  return "";
}

int BuildMessage(const char* appUuidText, const char* reposUuidText,
                 const CSqlNumber& containerId, const CSqlNumber& containerVersion,
                 const CSqlNumber& workareaId, unsigned long echoNumber,
                 const CPtrList& records, char*& buffer) {
  POSITION pos = records.GetHeadPosition();
  return Build(
      appUuidText, reposUuidText, containerId, containerVersion, workareaId, echoNumber,
      records.GetCount(),
      [&]() -> const CTQbElementDefn* {
        if (pos == nullptr) return nullptr;
        return static_cast<const CTQbElementDefn*>(records.GetNext(pos));
      },
      buffer);
}

int BuildMessage(const char* appUuidText, const char* reposUuidText,
                 const CSqlNumber& containerId, const CSqlNumber& containerVersion,
                 const CSqlNumber& workareaId, unsigned long echoNumber,
                 const CTQbElementDefn* const* records, int count, char*& buffer) {
  int i = 0;
  return Build(
      appUuidText, reposUuidText, containerId, containerVersion, workareaId, echoNumber, count,
      [&]() -> const CTQbElementDefn* { return records[i++]; }, buffer);
}

bool MessageRecordFits(const CTQbElementDefn& e) {
  auto fits = [](const CSqlNumber& n) {
    char text[kNumberWidth + 2];
    return n.to_char(text, sizeof text, nullptr) == 0 && ::strnlen(text, sizeof text) <= kNumberWidth;
  };
  return OpTypeFits(e) && fits(*e.GetElementId()) && fits(*e.GetSecondId()) &&
         fits(*e.GetAuxNumber()) && fits(*e.GetExtraNumber1()) && fits(*e.GetExtraNumber2()) &&
         fits(*e.GetTypeId());
}

bool ReadField(const char* field, int width, char* out) {
  const int at = LeadingBlanks(field, width);
  const size_t n = TextLength(field, at, width);
  std::memcpy(out, field + at, n);
  out[n] = '\0';
  return n != 0;
}

bool ParseHeader(const char* header, MessageHeader& out) {
  if (!ReadUuid(header + kAppUuidAt, out.appUuid)) return false;
  if (!ReadUuid(header + kReposUuidAt, out.reposUuid)) return false;
  ReadNumber(header + kContainerIdAt, out.containerId);
  ReadNumber(header + kContainerVersionAt, out.containerVersion);
  ReadNumber(header + kWorkareaIdAt, out.workareaId);
  out.echoNumber = static_cast<std::int32_t>(ReadSmallNumber(header + kEchoAt, kEchoWidth));
  out.count = static_cast<std::uint16_t>(
      static_cast<int>(ReadSmallNumber(header + kCountAt, kCountWidth)));
  return true;
}

bool ParseRecord(const char* record, CTQbElementDefn& entry) {
  ReadNumber(record + kElementIdAt, *entry.GetElementId());
  ReadNumber(record + kSecondIdAt, *entry.GetSecondId());
  ReadNumber(record + kAuxNumberAt, *entry.GetAuxNumber());
  ReadNumber(record + kExtraNumber1At, *entry.GetExtraNumber1());
  ReadNumber(record + kExtraNumber2At, *entry.GetExtraNumber2());
  ReadNumber(record + kTypeIdAt, *entry.GetTypeId());
  // The record's name buffer is exactly one field plus its zero.
  ReadField(record + kTypeNameAt, kTypeNameWidth, entry.GetTypeName());
  entry.SetOpType(
      static_cast<TQbOpType>(static_cast<int>(ReadSmallNumber(record + kOpTypeAt, kOpTypeWidth))));
  return true;
}

CheckResult CheckMessage(const COPYDATASTRUCT* cds, std::time_t now, MessageHeader& header) {
  const std::int32_t stamp =
      cds ? static_cast<std::int32_t>(static_cast<std::uint32_t>(cds->dwData)) : 0;
  if (static_cast<std::int64_t>(stamp) > static_cast<std::int64_t>(now)) {
    TQB_TRACE_CHECK(kCheckTimestamp);
    return kCheckTimestamp;
  }
  if (cds == nullptr || cds->lpData == nullptr || cds->cbData < kMessageHeaderLength) {
    TQB_TRACE_CHECK(kCheckHeaderLength);
    return kCheckHeaderLength;
  }
  const char* text = static_cast<const char*>(cds->lpData);
  if (std::memcmp(text, kMessageTexts[kTextSignature], kSignatureLength) != 0) {
    TQB_TRACE_CHECK(kCheckSignature);
    return kCheckSignature;
  }
  // A count the writer never writes (a field of "  -1" to "-999", which the
  // 16-bit count turns into 64537..65535) is refused as header content, so
  // that a message of up to 30.8 MB never makes as many records.
  if (!ParseHeader(text, header) || header.count > kMaxMessageRecords) {
    TQB_TRACE_CHECK(kCheckHeaderContent);
    return kCheckHeaderContent;
  }
  if (static_cast<long>(cds->cbData) != MessageLength(header.count)) {
    TQB_TRACE_CHECK(kCheckDataLength);
    return kCheckDataLength;
  }
  return kCheckOk;
}

bool CheckSameRepository(const MessageHeader& header, const UUID& ownRepos) {
  if (std::memcmp(&header.reposUuid, &ownRepos, sizeof(UUID)) == 0) return true;
  TQB_TRACE_CHECK(kCheckReposMismatch);
  return false;
}
