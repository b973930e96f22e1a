/*
 * Hides passwords in connection strings and in messages that may quote them. PasswordSpans locates
 * the password values, choosing the URI or the key=value reading by whether the text starts with a
 * scheme. One entry point replaces those spans in the string itself; the other uses them to learn
 * the secrets of a connection and then removes these from a separate message. Positions refer to
 * the raw text, so nothing is decoded before the spans are taken.
 */
#include "platform/repos/redact.h"

#include <cctype>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view kHidden = "***";

using Span = std::pair<size_t, size_t>;  // [first, last) of a password value

char Lower(char c) {
  // The cast matters because tolower is undefined for negative char values other than EOF.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX sequences decoded; a '%' that starts none stays as it is.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // For "p%40ss" the digits 4 and 0 give 4 * 16 + 0 = 64, the '@', so the result is "p@ss".
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool IsPasswordKey(std::string_view key) {
  std::string lower;
  for (char c : key) lower += Lower(c);
  return lower == "password" || lower == "sslpassword";
}

// The length of "scheme://" at the start of text, or 0.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  size_t i = 1;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    ++i;
  return text.substr(i, 3) == "://" ? i + 3 : 0;
}

void UriSpans(std::string_view text, size_t start, std::vector<Span>* spans) {
  const size_t query = text.find('?', start);
  const size_t beforeQuery = query == std::string_view::npos ? text.size() : query;
  // The last '@' before the query, or libpq's reading (the first '@' before
  // any '/'), whichever reaches further.
  size_t at = std::string_view::npos;
  const size_t lastAt = text.substr(0, beforeQuery).rfind('@');
  if (lastAt != std::string_view::npos && lastAt >= start) at = lastAt;
  // In "u:a?b@h" the '@' follows the question mark, so the search before the query misses it and
  // this one finds it.
  const size_t stop = text.find_first_of("@/", start);
  if (stop != std::string_view::npos && text[stop] == '@' &&
      (at == std::string_view::npos || stop > at))
    at = stop;
  size_t rest = start;
  if (at != std::string_view::npos) {
    const size_t colon = text.find(':', start);
    if (colon != std::string_view::npos && colon + 1 < at) spans->emplace_back(colon + 1, at);
    // The parameter search starts after the '@', so a question mark inside the password does not
    // pass for the start of the query.
    rest = at + 1;
  }
  const size_t params = text.find('?', rest);
  if (params == std::string_view::npos) return;
  for (size_t p = params + 1; p <= text.size();) {
    size_t end = text.find('&', p);
    if (end == std::string_view::npos) end = text.size();
    const size_t eq = text.find('=', p);
    // The key is decoded before the comparison, so "pass%77ord=x" counts as a password too. Empty
    // values give no span.
    if (eq != std::string_view::npos && eq < end && eq + 1 < end &&
        IsPasswordKey(PercentDecoded(text.substr(p, eq - p))))
      spans->emplace_back(eq + 1, end);
    p = end + 1;
  }
}

// libpq's key=value form: key = value, the value quoted with '' (backslash
// escapes inside) or running to the next blank.
void KeywordSpans(std::string_view text, std::vector<Span>* spans) {
  auto blank = [&](size_t i) { return std::isspace(static_cast<unsigned char>(text[i])) != 0; };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(i)) ++i;
    const size_t keyStart = i;
    while (i < text.size() && !blank(i) && text[i] != '=') ++i;
    const std::string_view key = text.substr(keyStart, i - keyStart);
    // Blanks may surround the equals sign, so the scan looks past them before deciding whether the
    // word was a key.
    size_t j = i;
    while (j < text.size() && blank(j)) ++j;
    if (j >= text.size() || text[j] != '=') {
      if (i == keyStart) ++i;  // a stray character: step over it
      continue;
    }
    ++j;
    while (j < text.size() && blank(j)) ++j;
    size_t valueStart = j, valueEnd;
    if (j < text.size() && text[j] == '\'') {
      valueStart = ++j;
      while (j < text.size() && text[j] != '\'') j += text[j] == '\\' ? 2 : 1;
      // A backslash as the last character steps two places, past the end; the clamp keeps the span
      // inside the text.
      if (j > text.size()) j = text.size();
      valueEnd = j;
      if (j < text.size()) ++j;  // the closing quote
    } else {
      while (j < text.size() && !blank(j)) j += text[j] == '\\' ? 2 : 1;
      if (j > text.size()) j = text.size();
      valueEnd = j;
    }
    if (IsPasswordKey(key) && valueEnd > valueStart) spans->emplace_back(valueStart, valueEnd);
    i = j;
  }
}

// Both readers add spans in ascending order without overlap, which replacing from the back relies
// on.
std::vector<Span> PasswordSpans(std::string_view text) {
  std::vector<Span> spans;
  if (const size_t scheme = SchemeLength(text); scheme > 0)
    UriSpans(text, scheme, &spans);
  else
    KeywordSpans(text, &spans);
  return spans;
}

void ReplaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains what is sought
  // cannot loop forever.
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

std::string ReposRedactConnection(std::string_view text) {
  std::string out(text);
  std::vector<Span> spans = PasswordSpans(text);
  // From the back, so that earlier positions stay right.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    out.replace(it->first, it->second - it->first, kHidden);
  return out;
}

std::string ReposRedactMessage(std::string_view message, std::string_view connection) {
  std::string out(message);
  const std::vector<Span> spans = PasswordSpans(connection);
  if (spans.empty()) return out;
  // The whole connection string goes first, while it still matches; replacing single secrets
  // earlier would break it up.
  ReplaceAll(out, connection, ReposRedactConnection(connection));
  std::vector<std::string> secrets;
  for (const Span& s : spans) {
    const std::string_view raw = connection.substr(s.first, s.second - s.first);
    secrets.emplace_back(raw);
    // A message may show the password as written or decoded, so both forms are sought.
    secrets.push_back(PercentDecoded(raw));
  }
  // Shorter secrets are left to the quoted pass below, since replacing "a" everywhere would garble
  // ordinary words.
  for (const std::string& secret : secrets)
    if (secret.size() >= 4) ReplaceAll(out, secret, kHidden);
  // A quoted piece of a password, however short.
  for (size_t open = out.find('"'); open != std::string::npos;) {
    const size_t close = out.find('"', open + 1);
    if (close == std::string::npos) break;
    // With the password "abcdef", a message quoting "cd" has that piece replaced by ***, because
    // it occurs inside the secret.
    const std::string piece = out.substr(open + 1, close - open - 1);
    bool secretPiece = false;
    for (const std::string& secret : secrets)
      secretPiece = secretPiece ||
                    (!piece.empty() && piece != kHidden && secret.find(piece) != std::string::npos);
    if (secretPiece) {
      out.replace(open + 1, piece.size(), kHidden);
      // Skips the opening quote, the mask and the closing quote, so the closing one is not taken
      // as the start of a new piece.
      open = out.find('"', open + 1 + kHidden.size() + 1);
    } else {
      open = out.find('"', close + 1);
    }
  }
  return out;
}
