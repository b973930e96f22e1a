// CSqlNumber: the repository's number type, as the system uses it.
//
// Contract the system relies on:
//  - A value is a decimal number of at most 38 significant digits, or NULL
//    (the SQL-null state). It is never held as a binary floating-point
//    number, so every id survives text -> number -> text unchanged.
//  - NULL is not 0: is_null() tells them apart. Two NULL numbers compare
//    equal under operator== (the element tables' duplicate test relies on
//    it); NULL never equals a number.
//  - to_char(buf, size, fmt) leaves a zero-terminated text within size bytes
//    on every return (size >= 1), truncating when the buffer is too small.
//    Without a format: the plain decimal text ("-12", "0.5"), at most 38
//    significant digits, the empty text for NULL. With the format
//    "FM999999999999999999999999999999999999990": the integer's digits with
//    no padding; the empty text for NULL.
//  - CSqlNumber(const char*) and to_number read exactly what to_char writes
//    (an optional sign, digits, an optional fraction; surrounding blanks are
//    allowed). A text that is not such a number, or has more than 38
//    significant digits, gives NULL.
//  - operator long() gives the value as a 32-bit integer: the integer part,
//    wrapped to 32 bits; NULL gives 0.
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
  int to_char(char* buffer, int size, const char* fmt) const;
  // A new text rendered as above, allocated with ::operator new; the caller
  // frees it with ::operator delete.
  char* to_char(const char* fmt) const;
  // Reads text by the format model (null, empty or the FM model); 0 on
  // success. A text that does not read leaves the number NULL.
  int to_number(const char* text, const char* fmt);

  operator long() const;  // NOLINT(google-explicit-constructor)

 private:
  // value = (m_bNegative ? -1 : 1) * m_coefficient * 10^-m_nScale,
  // m_coefficient < 10^38, kept normalised (no trailing fraction zeros).
  bool m_bNull = true;
  bool m_bNegative = false;
  std::uint8_t m_nScale = 0;
  unsigned __int128 m_coefficient = 0;
};
