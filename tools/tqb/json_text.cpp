/*
 * Converts between raw byte strings and JSON values, and checks values that came in as JSON. One
 * UTF-8 check decides which of two forms a text is written in, and the reader takes both, so a
 * text written and read back has the same bytes. The Latin-1 pair, the stdin reader, the key check
 * and the number text work on their own, and no state is kept between calls.
 */
#include "json_text.h"

#include <cstdio>

const char kTqbTextHelp[] =
    "Texts in JSON: a text is a JSON string of its characters when it is UTF-8 (as texts "
    "are on Linux), and {\"hex\": \"...\"}, its bytes two hex digits each, when it is "
    "not; input takes either form, so every byte goes through unchanged.";

bool TqbIsUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    // C0 and C1 could only begin overlong forms of ASCII, so two-byte characters start at C2.
    // Those two and stray continuation bytes end in the last branch.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
    } else {
      return false;
    }
    // The length is tested first, so a character cut off at the end fails before p[i + 1] is read.
    // E0 9F BF fails here because 9F is below the raised lo, A0.
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

TqbJson TqbTextJson(std::string_view bytes) {
  if (TqbIsUtf8(bytes)) return std::string(bytes);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // The high half goes first: byte 0xE9 becomes "e9". The unsigned loop variable keeps both
    // indexes within 0 to 15.
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return TqbJson{{"hex", hex}};
}

bool TqbJsonText(const TqbJson& value, std::string& bytes, std::string* why) {
  auto fail = [why](const char* text) {
    if (why != nullptr) *why = text;
    return false;
  };
  // Cleared before the checks, so a refused value leaves no earlier text behind; a bad digit part
  // way leaves the bytes decoded before it.
  bytes.clear();
  if (value.is_string()) {
    bytes = value.get<std::string>();  // nlohmann has checked that it is UTF-8
    return true;
  }
  if (!value.is_object() || value.size() != 1 || !value.contains("hex") ||
      !value["hex"].is_string())
    return fail("not a text (a string, or {\"hex\": \"...\"})");
  const std::string& hex = value["hex"].get_ref<const std::string&>();
  if (hex.size() % 2 != 0) return fail("hex: an odd number of digits");
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return fail("hex: not a hex digit");
    bytes += static_cast<char>(high * 16 + low);
  }
  return true;
}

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
      // Two bytes are enough for 0x80 to 0xFF: 0xE9 gives C3 A9.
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
      // The lead's low two bits become the top two of the result: C3 A9 gives 0xC0 | 0x29, which
      // is 0xE9. The ++i steps over the second byte.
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
  // A number with a fraction or exponent, such as 1.0, is not an integer to nlohmann and gives
  // nothing.
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}
