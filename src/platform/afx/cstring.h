// CString: the class library's single-byte string, as the system uses it.
//
// Contract the system relies on:
//  - A CString holds a run of bytes and its length. The length is explicit,
//    so a text may hold zero bytes (a broadcast message is carried as a
//    CString and must arrive byte for byte); the conversion to const char*
//    always yields a zero-terminated buffer of GetLength() + 1 bytes.
//  - Comparison operators compare bytes (memcmp order), over the whole length.
//  - GetBuffer(n) gives a writable buffer of at least n + 1 bytes;
//    ReleaseBuffer(-1) takes the length up to the first zero byte,
//    ReleaseBuffer(n) takes exactly n bytes.
//  - Format() never overruns: the result is sized from the formatted length.
//  - Index arguments out of range are clamped (Left, Mid, Right) rather than
//    reading outside the text.
//  REQUIRES: a const char* argument is null or zero-terminated (null is taken
//  as the empty text).
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "platform/export.h"
#include "platform/types.h"

class TQB_API CString {
 public:
  CString() = default;
  CString(const char* text);  // NOLINT(google-explicit-constructor): as in the class library
  CString(const char* text, int length);
  CString(char ch, int repeat = 1);
  explicit CString(std::string_view text) : m_s(text) {}
  // Takes the bytes over without copying them.
  explicit CString(std::string&& text) noexcept : m_s(std::move(text)) {}
  // Gives the bytes up without copying them; the text is empty afterwards.
  std::string Release() noexcept { return std::move(m_s); }
  CString(const CString&) = default;
  CString(CString&&) noexcept = default;
  CString& operator=(const CString&) = default;
  CString& operator=(CString&&) noexcept = default;
  CString& operator=(const char* text);
  CString& operator=(char ch);
  ~CString() = default;

  int GetLength() const { return static_cast<int>(m_s.size()); }
  BOOL IsEmpty() const { return m_s.empty() ? TRUE : FALSE; }
  void Empty() { m_s.clear(); }

  char GetAt(int index) const;
  void SetAt(int index, char ch);
  char operator[](int index) const { return GetAt(index); }

  operator const char*() const { return m_s.c_str(); }  // NOLINT: LPCTSTR conversion
  const char* GetString() const { return m_s.c_str(); }
  std::string_view view() const { return m_s; }
  const std::string& str() const { return m_s; }

  // Writable access: at least minLength + 1 bytes, the existing text kept.
  char* GetBuffer(int minLength);
  char* GetBufferSetLength(int length);
  void ReleaseBuffer(int newLength = -1);

  CString Left(int count) const;
  CString Mid(int first) const;
  CString Mid(int first, int count) const;
  CString Right(int count) const;

  // -1 when not found.
  int Find(char ch, int start = 0) const;
  int Find(const char* sub, int start = 0) const;
  int ReverseFind(char ch) const;

  void MakeUpper();
  void MakeLower();
  void TrimLeft();
  void TrimRight();

  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(const char* format, va_list args);

  CString& operator+=(const CString& other);
  CString& operator+=(const char* text);
  CString& operator+=(char ch);

  // <0, 0, >0 like strcmp, over the whole byte run.
  int Compare(const char* text) const;
  int Compare(const CString& other) const;
  int CompareNoCase(const char* text) const;

  friend TQB_API CString operator+(const CString& a, const CString& b);
  friend TQB_API CString operator+(const CString& a, const char* b);
  friend TQB_API CString operator+(const char* a, const CString& b);
  friend TQB_API CString operator+(const CString& a, char b);

  friend bool operator==(const CString& a, const CString& b) { return a.m_s == b.m_s; }
  friend bool operator==(const CString& a, const char* b) { return a.Compare(b) == 0; }
  friend bool operator!=(const CString& a, const CString& b) { return !(a == b); }
  friend bool operator!=(const CString& a, const char* b) { return !(a == b); }
  friend bool operator<(const CString& a, const CString& b) { return a.m_s < b.m_s; }

 private:
  std::string m_s;
};
