// CSqlNumber: the repository's number type, as the system uses it.
//
// Contract the system relies on:
//  - A value is a decimal number of at most 38 significant digits and at
//    most 38 digits after the point, or NULL (the SQL-null state). It is
//    never held as a binary floating-point number, so every id survives
//    text -> number -> text unchanged. -0 is 0.
//  - NULL is not 0: is_null() tells them apart. Two NULL numbers compare
//    equal under operator== (the element tables' duplicate test relies on
//    it); NULL never equals a number.
//  - to_char(buf, size, fmt) leaves a zero-terminated text within size bytes
//    on every return (size >= 1).
//    Without a format (null or ""): the plain decimal text ("-12", "0.5"),
//    no exponent, no trailing fraction zeros; the empty text for NULL. An
//    integer of up to 38 digits takes at most 38 characters, 39 with a minus
//    sign; a fraction takes at most 41.
//    With the format "FM" + 38 nines + "0" (any "FM9...90" model): the digits
//    of the value rounded to an integer, half away from zero, with a leading
//    minus for a negative value and no padding; the empty text for NULL. Ids
//    are integers, so for them this is the plain text.
//    When the text does not fit in size - 1 characters the buffer is filled
//    with '#' instead, so that a cut-off text never reads back as another
//    number (it reads as NULL). An unknown format gives the empty text.
//    Returns 0 when the whole text was written, non-zero otherwise.
//  - CSqlNumber(const char*) and to_number read exactly what to_char writes:
//    blanks (spaces, tabs), an optional sign, digits with an optional point
//    and fraction, blanks. Under an FM model only an integer reads. A text
//    that is null, empty, not such a number, or out of the range above gives
//    NULL.
//  - operator long() gives the integer part (toward zero) as a 32-bit
//    integer; a value outside the 32-bit range is wrapped modulo 2^32 (so a
//    type id up to 4294967295 converts back to the same DWORD); NULL gives 0.
#pragma once

#include <cstdint>

#include "platform/export.h"

class TQB_API CSqlNumber {
 public:
  CSqlNumber();  // NULL
  CSqlNumber(int value);  // NOLINT(google-explicit-constructor)
  CSqlNumber(const char* text);  // NOLINT(google-explicit-constructor)
  CSqlNumber(const CSqlNumber&) = default;
  CSqlNumber& operator=(const CSqlNumber&) = default;
  ~CSqlNumber() = default;

  void set_null();
  int is_null() const;

  int operator==(const CSqlNumber& other) const;
  int operator!=(const CSqlNumber& other) const;

  // Returns 0 on success, non-zero when the text did not fit or the format
  // is unknown; the buffer holds a zero-terminated text either way.
  // REQUIRES: buffer points at size bytes (nothing is written when buffer is
  // null or size < 1).
  int to_char(char* buffer, int size, const char* fmt) const;
  // A new text rendered as above (never null; the empty text for NULL or an
  // unknown format), allocated with ::operator new; the caller frees it with
  // ::operator delete.
  char* to_char(const char* fmt) const;
  // Reads text by the format model (null, empty or an FM model); 0 on
  // success. A text that does not read leaves the number NULL.
  int to_number(const char* text, const char* fmt);

  operator long() const;  // NOLINT(google-explicit-constructor)

  // The integer fast paths of fixed-width codecs, which read and write ids by
  // the thousand and need no text in between. get_integer gives true, the
  // sign and the magnitude when the number is a non-NULL integer whose
  // magnitude fits 64 bits (to_char would write it as "[-]digits"), and false
  // otherwise. set_integer makes the number negative * magnitude, exactly as
  // reading its "[-]digits" text would (so -0 is 0).
  bool get_integer(bool* negative, std::uint64_t* magnitude) const {
    if (m_bNull || m_nScale != 0 || m_coefficient > UINT64_MAX) return false;
    *negative = m_bNegative;
    *magnitude = static_cast<std::uint64_t>(m_coefficient);
    return true;
  }
  void set_integer(bool negative, std::uint64_t magnitude) {
    m_bNull = false;
    m_nScale = 0;
    m_coefficient = magnitude;
    m_bNegative = negative && magnitude != 0;
  }

  // The longest text to_char can write, without its terminating zero.
  static constexpr int kMaxTextLength = 41;
  static constexpr int kMaxDigits = 38;

 private:
  bool Parse(const char* text, bool allowFraction);

  // value = (m_bNegative ? -1 : 1) * m_coefficient * 10^-m_nScale,
  // m_coefficient < 10^38, kept normalised (no trailing fraction zeros, and
  // 0 is never negative), so equal values have equal fields.
  // __extension__ keeps a host built with -Wpedantic -Werror compiling this
  // header; the member and so the layout hosts were built against stay.
  bool m_bNull = true;
  bool m_bNegative = false;
  std::uint8_t m_nScale = 0;
  __extension__ unsigned __int128 m_coefficient = 0;
};
