// Decimal digits written from the back, two at a time: the number writers
// of CSqlNumber and of the fixed-width broadcast message share it, since
// both render ids (up to 19 digits) by the thousand and a division per digit
// is most of their cost.
#pragma once

#include <cstdint>
#include <cstring>

// Writes the decimal digits of v so that they end just before end; returns
// where they start.
// REQUIRES: end has 20 writable bytes before it.
inline char* DigitsBefore(std::uint64_t v, char* end) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (v >= 100) {
    const auto pair = static_cast<unsigned>(v % 100);
    v /= 100;
    end -= 2;
    std::memcpy(end, kPairs + 2 * pair, 2);
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kPairs + 2 * v, 2);
  } else {
    *--end = static_cast<char>('0' + static_cast<int>(v));
  }
  return end;
}
