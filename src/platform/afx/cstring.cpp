/*
 * Implements the byte string over a single std::string whose size is the text's length, so zero
 * bytes inside the text survive copying, slicing and joining. Plain C text mostly enters through
 * ViewOf, which turns null into an empty view and stops at the first zero byte. Slices clamp their
 * arguments before calling std::string, which would throw on a start beyond the end. Direct
 * writing is a two-step affair: GetBuffer makes room, then ReleaseBuffer settles the length.
 */
#include "platform/afx/cstring.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

std::string_view ViewOf(const char* text) { return text ? std::string_view(text) : std::string_view(); }

int Clamp(int value, int low, int high) { return std::max(low, std::min(value, high)); }

}  // namespace

CString::CString(const char* text) : m_s(ViewOf(text)) {}

// Copies exactly length bytes, zero bytes included, so text must have that many readable. Null
// text or a length of 0 or less gives an empty string.
CString::CString(const char* text, int length) {
  if (text && length > 0) m_s.assign(text, static_cast<size_t>(length));
}

CString::CString(char ch, int repeat) {
  if (repeat > 0) m_s.assign(static_cast<size_t>(repeat), ch);
}

CString& CString::operator=(const char* text) {
  m_s.assign(ViewOf(text));
  return *this;
}

CString& CString::operator=(char ch) {
  m_s.assign(1, ch);
  return *this;
}

char CString::GetAt(int index) const {
  if (index < 0 || index >= GetLength()) return '\0';
  return m_s[static_cast<size_t>(index)];
}

void CString::SetAt(int index, char ch) {
  if (index >= 0 && index < GetLength()) m_s[static_cast<size_t>(index)] = ch;
}

// Growing the buffer raises GetLength() as well until ReleaseBuffer is called. For "abc" and
// minLength 10 the length becomes 10 with seven zero bytes added, and ReleaseBuffer(-1) returns it
// to 3 if nothing was written.
char* CString::GetBuffer(int minLength) {
  if (minLength > GetLength()) {
    // Keep the logical length: the caller writes into the spare room and
    // says how much it wrote with ReleaseBuffer.
    size_t keep = m_s.size();
    m_s.resize(static_cast<size_t>(minLength));
    std::fill(m_s.begin() + static_cast<std::ptrdiff_t>(keep), m_s.end(), '\0');
  }
  return m_s.data();
}

char* CString::GetBufferSetLength(int length) {
  m_s.resize(static_cast<size_t>(std::max(length, 0)), '\0');
  return m_s.data();
}

void CString::ReleaseBuffer(int newLength) {
  if (newLength < 0) {
    m_s.resize(std::strlen(m_s.c_str()));
  } else {
    // The length can only shrink here: after GetBuffer(10) on a short text, ReleaseBuffer(20)
    // leaves 10.
    m_s.resize(static_cast<size_t>(std::min(newLength, GetLength())));
  }
}

CString CString::Left(int count) const {
  count = Clamp(count, 0, GetLength());
  return CString(std::string_view(m_s).substr(0, static_cast<size_t>(count)));
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const {
  first = Clamp(first, 0, GetLength());
  // The limit is what remains after the clamped first, which also avoids adding two large ints.
  // For "hello", Mid(3, 10) gives first 3, count 2 and the result "lo".
  count = Clamp(count, 0, GetLength() - first);
  return CString(std::string_view(m_s).substr(static_cast<size_t>(first), static_cast<size_t>(count)));
}

CString CString::Right(int count) const {
  count = Clamp(count, 0, GetLength());
  return CString(std::string_view(m_s).substr(static_cast<size_t>(GetLength() - count)));
}

// A start beyond the end gives -1, because std::string::find reports no match there.
int CString::Find(char ch, int start) const {
  if (start < 0) start = 0;
  size_t at = m_s.find(ch, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

// An empty or null sub matches at start itself as long as start is within the length: searching
// "hello" from 2 returns 2.
int CString::Find(const char* sub, int start) const {
  if (start < 0) start = 0;
  size_t at = m_s.find(ViewOf(sub), static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int CString::ReverseFind(char ch) const {
  size_t at = m_s.rfind(ch);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

void CString::MakeUpper() {
  // The cast matters because toupper is undefined for negative values, which bytes above 127
  // become where char is signed. The lower-casing, trimming and caseless comparison code casts for
  // the same reason.
  for (char& c : m_s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

void CString::MakeLower() {
  for (char& c : m_s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

void CString::TrimLeft() {
  size_t i = 0;
  while (i < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[i]))) ++i;
  m_s.erase(0, i);
}

void CString::TrimRight() {
  while (!m_s.empty() && std::isspace(static_cast<unsigned char>(m_s.back()))) m_s.pop_back();
}

void CString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

// Formats twice, first to measure and then to write. The measuring pass uses a copy because
// vsnprintf consumes its va_list. The result is built apart from m_s, so an argument may point
// into this string's own text.
void CString::FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(nullptr, 0, format ? format : "", copy);
  va_end(copy);
  // A negative count is a formatting error and leaves the string empty.
  if (needed < 0) {
    m_s.clear();
    return;
  }
  // The extra byte holds the terminator vsnprintf writes; the resize below drops it again.
  std::string out(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format ? format : "", args);
  out.resize(static_cast<size_t>(needed));
  m_s.swap(out);
}

CString& CString::operator+=(const CString& other) {
  m_s += other.m_s;
  return *this;
}

CString& CString::operator+=(const char* text) {
  m_s += ViewOf(text);
  return *this;
}

CString& CString::operator+=(char ch) {
  m_s += ch;
  return *this;
}

// The argument ends at its first zero byte, so a string with a zero byte inside never equals any C
// text.
int CString::Compare(const char* text) const { return std::string_view(m_s).compare(ViewOf(text)); }

int CString::Compare(const CString& other) const { return m_s.compare(other.m_s); }

int CString::CompareNoCase(const char* text) const {
  std::string_view a(m_s), b = ViewOf(text);
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // With equal bytes up to the shorter length, the shorter text sorts first: "ab" against "ABC"
  // gives -1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

CString operator+(const CString& a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}

CString operator+(const CString& a, const char* b) {
  CString r(a);
  r += b;
  return r;
}

CString operator+(const char* a, const CString& b) {
  CString r(a);
  r += b;
  return r;
}

CString operator+(const CString& a, char b) {
  CString r(a);
  r += b;
  return r;
}
