#include "platform/repos/sqlnumber.h"

#include "platform/repos/decimal_digits.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

using u128 = unsigned __int128;

constexpr u128 Pow10(int n) {
  u128 v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

constexpr u128 kLimit = Pow10(CSqlNumber::kMaxDigits);  // coefficients stay below

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Digits64(std::uint64_t v, char* out) {
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// Writes the decimal digits of v (v <= 10^38) into out; returns the count.
// 128-bit division is a library call, so it is done once to split v into
// 64-bit halves of 19 digits.
int Digits(u128 v, char* out) {
  if (v <= UINT64_MAX) return Digits64(static_cast<std::uint64_t>(v), out);
  constexpr std::uint64_t k1e19 = 10000000000000000000ULL;
  int n = Digits64(static_cast<std::uint64_t>(v / k1e19), out);
  std::uint64_t low = static_cast<std::uint64_t>(v % k1e19);
  for (int i = 18; i >= 0; --i) {
    out[n + i] = static_cast<char>('0' + static_cast<int>(low % 10));
    low /= 10;
  }
  return n + 19;
}

// The number of digit positions of an "FM9...90" model (case-insensitive FM),
// or 0 when fmt is not such a model.
int FmModelWidth(const char* fmt) {
  if ((fmt[0] != 'F' && fmt[0] != 'f') || (fmt[1] != 'M' && fmt[1] != 'm')) return 0;
  const char* p = fmt + 2;
  int nines = 0;
  while (*p == '9') {
    ++p;
    ++nines;
  }
  if (p[0] != '0' || p[1] != '\0') return 0;
  return nines + 1;
}

bool NoFormat(const char* fmt) { return fmt == nullptr || fmt[0] == '\0'; }

// Copies text into buffer when it fits, else fills the buffer with '#'.
int Emit(const char* text, int length, char* buffer, int size) {
  if (length <= size - 1) {
    std::memcpy(buffer, text, static_cast<size_t>(length));
    buffer[length] = '\0';
    return 0;
  }
  std::memset(buffer, '#', static_cast<size_t>(size - 1));
  buffer[size - 1] = '\0';
  return 1;
}

}  // namespace

CSqlNumber::CSqlNumber() = default;

CSqlNumber::CSqlNumber(int value) : m_bNull(false), m_bNegative(value < 0) {
  long long v = value;
  m_coefficient = static_cast<u128>(v < 0 ? -v : v);
}

CSqlNumber::CSqlNumber(const char* text) { Parse(text, true); }

void CSqlNumber::set_null() {
  m_bNull = true;
  m_bNegative = false;
  m_nScale = 0;
  m_coefficient = 0;
}

int CSqlNumber::is_null() const { return m_bNull ? 1 : 0; }

int CSqlNumber::operator==(const CSqlNumber& other) const {
  if (m_bNull || other.m_bNull) return (m_bNull && other.m_bNull) ? 1 : 0;
  return (m_bNegative == other.m_bNegative && m_nScale == other.m_nScale &&
          m_coefficient == other.m_coefficient)
             ? 1
             : 0;
}

int CSqlNumber::operator!=(const CSqlNumber& other) const { return *this == other ? 0 : 1; }

bool CSqlNumber::Parse(const char* text, bool allowFraction) {
  set_null();
  if (text == nullptr) return false;
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');

  u128 coefficient = 0;
  int significant = 0;  // digits taken into the coefficient so far
  int scale = 0;
  int pendingZeros = 0;  // fraction zeros not yet known to be significant
  bool anyDigit = false;
  bool overflow = false;

  auto take = [&](char d) {
    if (coefficient == 0 && d == '0') return;  // leading zero
    if (significant + 1 > kMaxDigits) {
      overflow = true;
      return;
    }
    coefficient = coefficient * 10 + static_cast<u128>(d - '0');
    ++significant;
  };

  // The integer digits of an id fit 64 bits: those are summed without the
  // 128-bit arithmetic, the rest (if any) goes the general way.
  std::uint64_t leading = 0;
  for (; IsDigit(*p) && significant < 19; ++p) {
    anyDigit = true;
    leading = leading * 10 + static_cast<std::uint64_t>(*p - '0');
    if (leading != 0) ++significant;
  }
  coefficient = leading;
  for (; IsDigit(*p); ++p) {
    anyDigit = true;
    take(*p);
  }
  if (*p == '.') {
    if (!allowFraction) return false;
    ++p;
    for (; IsDigit(*p); ++p) {
      anyDigit = true;
      if (*p == '0') {
        // Trailing fraction zeros are not part of the value; hold them back
        // until a later non-zero digit shows they are.
        ++pendingZeros;
        continue;
      }
      for (; pendingZeros > 0 && !overflow; --pendingZeros) {
        if (coefficient != 0) take('0');
        ++scale;
      }
      take(*p);
      ++scale;
    }
  }
  while (IsBlank(*p)) ++p;
  if (*p != '\0' || !anyDigit || overflow || scale > kMaxDigits) return false;

  m_bNull = false;
  m_coefficient = coefficient;
  m_nScale = static_cast<std::uint8_t>(scale);
  m_bNegative = negative && coefficient != 0;
  if (coefficient == 0) m_nScale = 0;
  return true;
}

int CSqlNumber::to_char(char* buffer, int size, const char* fmt) const {
  if (buffer == nullptr || size < 1) return 1;
  const bool plain = NoFormat(fmt);
  const int width = plain ? 0 : FmModelWidth(fmt);
  if (!plain && width == 0) {
    buffer[0] = '\0';
    return 1;
  }
  if (m_bNull) {
    buffer[0] = '\0';
    return 0;
  }

  if (plain && m_nScale == 0 && m_coefficient <= UINT64_MAX) {
    // An integer of up to 19 digits, the usual id: built in place from the
    // back, with one copy into the caller's buffer.
    char integer[24];
    char* end = integer + sizeof integer;
    char* first = DigitsBefore(static_cast<std::uint64_t>(m_coefficient), end);
    if (m_bNegative) *--first = '-';
    return Emit(first, static_cast<int>(end - first), buffer, size);
  }

  char text[kMaxTextLength + 8];
  int n = 0;
  if (plain) {
    char digits[40];
    int count = Digits(m_coefficient, digits);
    if (m_bNegative) text[n++] = '-';
    if (m_nScale >= count) {
      text[n++] = '0';
      if (m_nScale > 0) text[n++] = '.';
      for (int i = count; i < m_nScale; ++i) text[n++] = '0';
      std::memcpy(text + n, digits, static_cast<size_t>(count));
      n += count;
    } else {
      int whole = count - m_nScale;
      std::memcpy(text + n, digits, static_cast<size_t>(whole));
      n += whole;
      if (m_nScale > 0) {
        text[n++] = '.';
        std::memcpy(text + n, digits + whole, m_nScale);
        n += m_nScale;
      }
    }
  } else {
    u128 whole = m_coefficient;
    if (m_nScale > 0) {
      const u128 unit = Pow10(m_nScale);
      whole = m_coefficient / unit;
      if ((m_coefficient % unit) * 2 >= unit) ++whole;
    }
    char digits[40];
    int count = Digits(whole, digits);
    if (count > width) {
      // The model has too few positions for this value.
      return Emit("", size, buffer, size);
    }
    if (m_bNegative && whole != 0) text[n++] = '-';
    std::memcpy(text + n, digits, static_cast<size_t>(count));
    n += count;
  }
  return Emit(text, n, buffer, size);
}

char* CSqlNumber::to_char(const char* fmt) const {
  char text[kMaxTextLength + 1];
  to_char(text, sizeof text, fmt);
  size_t length = std::strlen(text);
  char* out = static_cast<char*>(::operator new(length + 1));
  std::memcpy(out, text, length + 1);
  return out;
}

int CSqlNumber::to_number(const char* text, const char* fmt) {
  if (NoFormat(fmt)) return Parse(text, true) ? 0 : 1;
  const int width = FmModelWidth(fmt);
  if (width == 0 || !Parse(text, false)) {
    set_null();
    return 1;
  }
  if (width < kMaxDigits && m_coefficient >= Pow10(width)) {
    set_null();  // more digits than the model has positions
    return 1;
  }
  return 0;
}

CSqlNumber::operator long() const {
  if (m_bNull) return 0;
  u128 whole = m_nScale > 0 ? m_coefficient / Pow10(m_nScale) : m_coefficient;
  auto low = static_cast<std::uint32_t>(whole);
  if (m_bNegative) low = 0u - low;
  return static_cast<long>(static_cast<std::int32_t>(low));
}
