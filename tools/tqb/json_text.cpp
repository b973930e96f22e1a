/*
 * Converts text between single-byte strings and the UTF-8 that JSON needs, and inspects parsed
 * JSON values. The two conversions are inverses: what the first makes, the second turns back into
 * the same bytes.
 */
#include "json_text.h"

#include <cstdio>

std::string TqbReadAllStdin() {
  std::string data;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) data.append(chunk, n);
  return data;
}

std::string TqbLatin1ToUtf8(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // The top two bits go into the lead byte and the low six into the next: 0xE9 becomes 0xC3
      // 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool TqbUtf8ToLatin1(std::string_view text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      // With these lead bytes two bits are enough: C3 A9 gives 0xC0 | 0x29 = 0xE9.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::string> TqbUnknownKey(const TqbJson& object,
                                         std::initializer_list<const char*> known) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool found = false;
    for (const char* k : known) found = found || it.key() == k;
    if (!found) return it.key();
  }
  return std::nullopt;
}

std::optional<std::string> TqbNumberText(const TqbJson& value) {
  if (value.is_string()) return value.get<std::string>();
  // A floating-point number is not taken, so 5 gives "5" but 5.0 gives nothing.
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}
