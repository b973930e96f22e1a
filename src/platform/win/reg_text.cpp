/*
 * Turns registry text files into changes on a RegNode tree, and turns a tree back into such text.
 * On the way in, RegApplyText brings the file's bytes to 8-bit text, splits them into lines and
 * runs a Parser, where a key line picks the node that the value lines after it change. Keys that
 * RegPathFault objects to go into a separate left-out list when the caller passes one, and
 * RegWriteLeftOut turns that list back into text. On the way out, AppendKeys walks the tree and
 * AppendValue picks a form for each value that the Parser can read back. A change to the quoting,
 * hex or type rules on one side therefore needs its counterpart on the other.
 */
#include "platform/win/reg_text.h"

#include <cstdio>
#include <vector>

#include "platform/win/registry.h"

namespace {

constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";

// Appends one code point in the shortest form that holds it; U+20AC, for example, becomes E2 82
// AC. Surrogates are not checked for here, so the caller must have replaced them already.
void AppendUtf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16LE (after its byte-order mark) to UTF-8. A lone surrogate becomes
// U+FFFD rather than failing the whole file.
std::string Utf16LeToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() / 2);
  auto unit = [&](size_t i) {
    return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) |
           (static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8);
  };
  size_t i = 0;
  // Takes whole two-byte units only, so an odd byte at the end is dropped.
  while (i + 1 < bytes.size()) {
    unsigned u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < bytes.size()) {
      unsigned lo = unit(i);
      // The second unit is consumed only when it completes a pair; otherwise it is read again as a
      // unit of its own. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 2;
        AppendUtf8(&out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(&out, u);
  }
  return out;
}

// UTF-8 to UTF-16LE bytes; a byte that does not begin a well-formed
// sequence (or one cut short) becomes U+FFFD.
std::string Utf8ToUtf16Le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto unit = [&](unsigned u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned cp = 0xFFFD;
    size_t length = 1;
    // The number of continuation bytes the lead byte calls for, with 4 meaning that no sequence
    // can start here. 80 to C1 are continuation bytes or leads of overlong forms, and F5 and up
    // would pass U+10FFFF.
    const size_t more = c < 0x80 ? 0 : c < 0xC2 ? 4 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : c < 0xF5 ? 3 : 4;
    if (more == 0) {
      cp = c;
    } else if (more < 4 && i + more < text.size()) {
      // Keeps the payload bits of the lead byte: five for one continuation byte (mask 0x1F), four
      // for two (0x0F), three for three (0x07).
      unsigned v = c & (0x3Fu >> more);
      bool ok = true;
      for (size_t k = 1; k <= more; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        ok = ok && (b & 0xC0) == 0x80;
        v = (v << 6) | (b & 0x3F);
      }
      // Overlong forms, surrogates and code points beyond U+10FFFF are no UTF-8.
      const unsigned least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
      if (ok && v >= least && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
        length = more + 1;
      }
    }
    // After a bad sequence length is still 1, so reading resumes at the very next byte and a good
    // character behind the damage survives. E2 82 at the end of the text gives two U+FFFD.
    i += length;
    // Above U+FFFF a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, which splits into
    // D800 + 3D and DC00 + 200, that is D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && RegNamesEqual(s.substr(0, prefix.size()), prefix);
}

// The digit's value, or -1 for any other character, which callers must test before using it.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsRootName(std::string_view name) {
  return RegNamesEqual(name, "HKEY_LOCAL_MACHINE") || RegNamesEqual(name, "HKEY_CURRENT_USER") ||
         RegNamesEqual(name, "HKLM") || RegNamesEqual(name, "HKCU");
}

// Applies the lines to the tree one after another, so their order counts: a deletion affects what
// earlier lines built, and later lines can build it again. The lines are views into text the
// caller owns, which must outlive the parser. Each step returns false through Fail, which ends the
// run at the first error; what earlier lines changed stays changed.
class Parser {
 public:
  Parser(std::vector<std::string_view> lines, RegNode* root, RegTextError* error,
         std::vector<RegLeftOutKey>* leftOut)
      : m_lines(std::move(lines)), m_root(root), m_error(error), m_leftOut(leftOut) {}

  bool Run() {
    if (m_lines.empty()) return Fail(1, "empty file; the first line must be REGEDIT4 or " +
                                            std::string(kHeader5));
    std::string_view header = TrimRight(m_lines[0]);
    if (header != kHeader4 && header != kHeader5)
      return Fail(1, "not a registry file: the first line must be REGEDIT4 or " +
                         std::string(kHeader5));
    m_version5 = header == kHeader5;
    // The position is a member because HexList moves it over continuation lines; the loop then
    // goes on after the last line that was used up.
    for (m_index = 1; m_index < m_lines.size(); ++m_index) {
      std::string_view line = TrimRight(TrimLeft(m_lines[m_index]));
      if (line.empty() || line.front() == ';') continue;
      bool ok = true;
      if (line.front() == '[')
        ok = KeyLine(line);
      else if (line.front() == '"' || line.front() == '@')
        ok = ValueLine(line);
      else
        ok = Fail(LineNo(), "unexpected text; expected [KEY], \"name\"=data or @=data");
      if (!ok) return false;
    }
    return true;
  }

 private:
  int LineNo() const { return static_cast<int>(m_index) + 1; }

  // Returns false in every case so that a caller can report and leave in one statement. The error
  // is optional.
  bool Fail(int line, std::string message) {
    if (m_error) {
      m_error->line = line;
      m_error->message = std::move(message);
    }
    return false;
  }

  // Selects the key for the value lines that follow, or deletes one when the path starts with '-'.
  // Every successful path sets both m_current and m_skipping; after a deletion the old m_current
  // may point into the removed subtree, so it must not be kept.
  bool KeyLine(std::string_view line) {
    // The last ']' closes the key, so a name may hold one itself: [HKCU\a]b] names the key "a]b".
    // Whatever follows that bracket is ignored.
    size_t close = line.rfind(']');
    if (close == std::string_view::npos) return Fail(LineNo(), "key line without a closing ']'");
    std::string_view path = line.substr(1, close - 1);
    bool remove = !path.empty() && path.front() == '-';
    if (remove) path.remove_prefix(1);
    std::vector<std::string> parts = RegSplitPath(path);
    if (parts.empty()) return Fail(LineNo(), "empty key name");
    if (!IsRootName(parts[0]))
      return Fail(LineNo(), "key " + std::string(path) +
                                " is not below HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER");
    // From here the path is relative to m_root, whichever root name the line used.
    parts.erase(parts.begin());
    // Must come before the fault check: a deletion that names a left-out key has a faulty path
    // itself and returns from that branch, and its entry would otherwise stay in the list and be
    // written out again.
    if (m_leftOut != nullptr && remove) DropLeftOutBelow(parts);
    if (const char* fault = RegPathFault(parts)) {
      if (m_leftOut == nullptr) return Fail(LineNo(), fault);
      // No such key can be in the tree, so a deletion of one deletes nothing.
      if (remove) {
        m_current = nullptr;
        m_skipping = true;
        return true;
      }
      m_current = LeftOut(parts, fault);
      m_skipping = false;
      return true;
    }
    // A carriage return inside a line is kept by the line split; a name
    // holding one could never be opened by the calls, which refuse it.
    for (const std::string& name : parts)
      if (!RegNameIsValid(name)) return Fail(LineNo(), "key name holding a line break");
    if (remove) {
      if (parts.empty()) return Fail(LineNo(), "a root key cannot be deleted");
      // The parent is looked up, not created, so deleting a key whose parent does not exist
      // changes nothing and is no error.
      std::string last = parts.back();
      parts.pop_back();
      if (RegNode* parent = RegFindKey(m_root, parts)) parent->RemoveSubkey(last);
      // Values that follow a deleted key have nowhere to go; they are skipped.
      m_current = nullptr;
      m_skipping = true;
      return true;
    }
    // Goes down through AddSubkey level by level, so a key's parents need no lines of their own.
    // With a bare root name the loop does nothing and values go to m_root itself.
    RegNode* node = m_root;
    for (const std::string& name : parts) node = node->AddSubkey(name);
    m_current = node;
    m_skipping = false;
    return true;
  }

  // True for top itself as well as for what lies under it. Whole names are compared, so {"ab"} is
  // not below {"a"} while {"a", "b"} is.
  static bool IsBelow(const std::vector<std::string>& path, const std::vector<std::string>& top) {
    if (path.size() < top.size()) return false;
    for (size_t i = 0; i < top.size(); ++i)
      if (!RegNamesEqual(path[i], top[i])) return false;
    return true;
  }

  void DropLeftOutBelow(const std::vector<std::string>& top) {
    std::erase_if(*m_leftOut, [&](const RegLeftOutKey& k) { return IsBelow(k.path, top); });
  }

  // The holder of a left-out key's values; a key named again adds to its own.
  RegNode* LeftOut(const std::vector<std::string>& path, const char* fault) {
    // Equal length together with IsBelow means the same path. The entry found keeps the line
    // number and message from its first appearance.
    for (RegLeftOutKey& k : *m_leftOut)
      if (k.path.size() == path.size() && IsBelow(k.path, path)) return k.values.get();
    RegLeftOutKey k;
    k.line = LineNo();
    k.message = fault;
    k.path = path;
    // The node is held by pointer, so the address handed back as m_current stays good when the
    // vector grows and moves its entries.
    k.values = std::make_unique<RegNode>();
    m_leftOut->push_back(std::move(k));
    return m_leftOut->back().values.get();
  }

  // Parses a quoted text starting at s[0] == '"'; *rest gets what follows the
  // closing quote.
  bool QuotedText(std::string_view s, std::string* text, std::string_view* rest) {
    text->clear();
    for (size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        *rest = s.substr(i + 1);
        return true;
      }
      if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
        text->push_back(s[++i]);
        continue;
      }
      text->push_back(c);
    }
    return Fail(LineNo(), "text without its closing quote");
  }

  // The hex list starting at s, continued over the lines that end in '\'.
  bool HexList(std::string_view s, std::string* bytes) {
    // m_index moves on while lines are joined; a bad byte is reported at the line where the value
    // began.
    int firstLine = LineNo();
    std::string joined;
    for (;;) {
      std::string_view part = TrimRight(s);
      bool more = !part.empty() && part.back() == '\\';
      if (more) part.remove_suffix(1);
      joined.append(part);
      if (!more) break;
      if (m_index + 1 >= m_lines.size()) return Fail(LineNo(), "hex list continued past the end");
      ++m_index;
      s = TrimLeft(m_lines[m_index]);
    }
    bytes->clear();
    std::string_view list = TrimRight(TrimLeft(joined));
    // An empty list is valid and means data of no bytes, which is what AppendHexList writes for an
    // empty value.
    if (list.empty()) return true;
    size_t start = 0;
    for (;;) {
      size_t comma = list.find(',', start);
      std::string_view token =
          TrimRight(TrimLeft(list.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                 : comma - start)));
      bool last = comma == std::string_view::npos;
      // A comma may end the list (before a line break); elsewhere a byte must
      // stand between commas.
      if (token.empty() && !last) return Fail(firstLine, "empty byte in a hex list");
      // One digit alone counts as the whole byte: "a" is 0x0A, while "a0" is 0xA0.
      if (!token.empty()) {
        int hi = HexDigit(token[0]);
        int lo = token.size() == 2 ? HexDigit(token[1]) : 0;
        if (token.size() > 2 || hi < 0 || lo < 0)
          return Fail(firstLine, "bad byte '" + std::string(token) + "' in a hex list");
        bytes->push_back(static_cast<char>(token.size() == 2 ? hi * 16 + lo : hi));
      }
      if (last) break;
      start = comma + 1;
      if (start >= list.size()) break;
    }
    return true;
  }

  // Parses one value completely before touching the tree, so a faulty line changes nothing. '@'
  // leaves the name empty, which is how the default value is stored, and AppendValue turns an
  // empty name back into '@'.
  bool ValueLine(std::string_view line) {
    std::string name;
    std::string_view rest;
    if (line.front() == '@') {
      rest = line.substr(1);
    } else if (!QuotedText(line, &name, &rest)) {
      return false;
    }
    if (!RegNameIsValid(name)) return Fail(LineNo(), "value name holding a line break");
    rest = TrimLeft(rest);
    if (rest.empty() || rest.front() != '=') return Fail(LineNo(), "expected '=' after the value name");
    rest = TrimLeft(rest.substr(1));
    // Without a current key this is an error only before the first key line; after a deletion
    // m_skipping lets the line through.
    if (!m_skipping && m_current == nullptr) return Fail(LineNo(), "value outside a key");

    DWORD type = 0;
    std::string data;
    bool remove = false;
    if (!rest.empty() && rest.front() == '-') {
      if (!TrimLeft(rest.substr(1)).empty()) return Fail(LineNo(), "unexpected text after '-'");
      remove = true;
    } else if (!rest.empty() && rest.front() == '"') {
      std::string_view after;
      if (!QuotedText(rest, &data, &after)) return false;
      if (!TrimLeft(after).empty()) return Fail(LineNo(), "unexpected text after the string");
      // The terminator is part of the stored data, so "ab" becomes three bytes; AppendValue takes
      // it off again.
      data.push_back('\0');
      type = REG_SZ;
    } else if (StartsWithNoCase(rest, "dword:")) {
      std::string_view digits = TrimRight(rest.substr(6));
      // Eight digits at most keep the sum below from overflowing 32 bits.
      if (digits.empty() || digits.size() > 8) return Fail(LineNo(), "dword needs 1 to 8 hex digits");
      DWORD v = 0;
      for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0) return Fail(LineNo(), "bad hex digit in a dword");
        v = v * 16 + static_cast<DWORD>(d);
      }
      // Stored low byte first whatever the host's byte order: dword:00000102 becomes 02 01 00 00.
      for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
      type = REG_DWORD;
    } else if (StartsWithNoCase(rest, "hex:")) {
      if (!HexList(rest.substr(4), &data)) return false;
      type = REG_BINARY;
    } else if (StartsWithNoCase(rest, "hex(")) {
      // The digits start at index 4, so a ')' at 4 means there are none and one past 12 means more
      // than eight. In "hex(7):" it stands at 5.
      size_t close = rest.find(')');
      if (close == std::string_view::npos || close == 4 || close > 12 || close + 1 >= rest.size() ||
          rest[close + 1] != ':')
        return Fail(LineNo(), "bad hex(type): prefix");
      DWORD t = 0;
      for (char c : rest.substr(4, close - 4)) {
        int d = HexDigit(c);
        if (d < 0) return Fail(LineNo(), "bad hex digit in a value type");
        t = t * 16 + static_cast<DWORD>(d);
      }
      if (!HexList(rest.substr(close + 2), &data)) return false;
      // The header decides on the conversion below, not the encoding of the file itself. In a
      // version 5 file hex(2):41,00,00,00 is stored as the two bytes 41 00; under REGEDIT4 all
      // four bytes are kept.
      type = t;
      // A version 5 file holds string-typed hex data as UTF-16LE; the 8-bit
      // calls return text as it is stored, so it is stored as the 8-bit
      // text (UTF-8), as the same value from a REGEDIT4 file is. An odd
      // number of bytes is no UTF-16 and is kept as it came.
      if (m_version5 && (t == REG_SZ || t == REG_EXPAND_SZ || t == REG_MULTI_SZ) &&
          data.size() % 2 == 0)
        data = Utf16LeToUtf8(data);
    } else {
      return Fail(LineNo(), "unknown value data; expected \"text\", dword:, hex:, hex(N): or -");
    }
    // Skipping waits until the data is parsed, because HexList has to step over the continuation
    // lines. Left in place, they would reach Run as unexpected text. Errors in skipped values
    // still fail the file.
    if (m_skipping) return true;
    if (remove)
      m_current->RemoveValue(name);
    else
      m_current->SetValue(name, type, std::move(data));
    return true;
  }

  std::vector<std::string_view> m_lines;
  RegNode* m_root;
  RegTextError* m_error;
  // Null makes a key with a path fault an error for the whole file; otherwise such keys are
  // collected here.
  std::vector<RegLeftOutKey>* m_leftOut;
  size_t m_index = 0;
  // Null before the first key line and after a deletion; m_skipping tells the two apart. Points
  // into m_root's tree or into the values node of a left-out key, and owns neither.
  RegNode* m_current = nullptr;
  bool m_skipping = false;
  bool m_version5 = false;
};

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  for (char c : s) {
    if (c == '\\' || c == '"') out->push_back('\\');
    out->push_back(c);
  }
  out->push_back('"');
}

// A REG_SZ is written as "text" when that gives back exactly its bytes: one
// terminator at the end and no line break or other zero byte.
bool WritableAsText(const std::string& data) {
  // QuotedText's caller adds exactly one terminator, so data without one, or with two, has to go
  // out as hex. "a\0" can be text; "a", "a\0\0" and empty data cannot.
  if (data.empty() || data.back() != '\0') return false;
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    char c = data[i];
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

// lineStart is the offset in out where the current line begins, so the value's name and type
// prefix count towards the width. A long name can push the first line past the limit; the list
// then breaks after its first comma.
void AppendHexList(std::string* out, size_t lineStart, const std::string& data) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < data.size(); ++i) {
    auto b = static_cast<unsigned char>(data[i]);
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 0xF]);
    // Leaves before the comma, so the list ends in a byte and no continuation is opened that has
    // no line to follow it.
    if (i + 1 == data.size()) break;
    out->push_back(',');
    // Lines stay within 80 columns, as the format's writers keep them.
    if (out->size() - lineStart >= 76) {
      out->append("\\\n  ");
      // The two spaces of indentation already belong to the new line, so they count in its width.
      // HexList trims them when reading.
      lineStart = out->size() - 2;
    }
  }
}

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Uses the readable forms only where they give the same bytes back. A REG_DWORD that is not four
// bytes long, or a string that WritableAsText refuses, falls through to hex with its type number,
// so odd data keeps both its type and its length.
void AppendValue(std::string* out, const RegValue& v, RegTextForm form) {
  size_t lineStart = out->size();
  if (v.name.empty())
    out->push_back('@');
  else
    AppendQuoted(out, v.name);
  out->push_back('=');
  char prefix[24];
  if (v.type == REG_SZ && WritableAsText(v.data)) {
    AppendQuoted(out, std::string_view(v.data).substr(0, v.data.size() - 1));
  } else if (v.type == REG_DWORD && v.data.size() == 4) {
    DWORD n = 0;
    // Starts from the last byte, the highest one: 02 01 00 00 gives 0x102, written as
    // dword:00000102.
    for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
    std::snprintf(prefix, sizeof prefix, "dword:%08x", n);
    out->append(prefix);
  } else {
    if (v.type == REG_BINARY)
      out->append("hex:");
    else {
      std::snprintf(prefix, sizeof prefix, "hex(%x):", v.type);
      out->append(prefix);
    }
    // A version 5 file holds string-typed hex data as UTF-16LE.
    if (form == RegTextForm::kVersion5Utf16 && IsStringType(v.type))
      AppendHexList(out, lineStart, Utf8ToUtf16Le(v.data));
    else
      AppendHexList(out, lineStart, v.data);
  }
  out->push_back('\n');
}

// Keys in depth-first order, each before its subkeys, without recursion.
void AppendKeys(std::string* out, const RegNode& top, const std::string& topPath, bool writeTop,
                RegTextForm form = RegTextForm::kRegedit4) {
  struct Pending {
    const RegNode* key;
    std::string path;
  };
  std::vector<Pending> pending{{&top, topPath}};
  bool isTop = true;
  while (!pending.empty()) {
    // Moved out before the pop, since the pushes below reuse or reallocate the stack's storage.
    Pending p = std::move(pending.back());
    pending.pop_back();
    // With writeTop false the top key still gets its line when it has values, as they would
    // otherwise have no key to stand under. An empty top key is then left out.
    if (!isTop || writeTop || !p.key->Values().empty()) {
      out->append("[").append(p.path).append("]\n");
      for (const RegValue& v : p.key->Values()) AppendValue(out, v, form);
      out->push_back('\n');
    }
    isTop = false;
    // The last one pushed is the first one taken, so subkeys go on in reverse: for a and b, b is
    // pushed first, and a comes out with all its subkeys before b.
    const auto& subs = p.key->Subkeys();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it)
      pending.push_back(Pending{it->get(), p.path + "\\" + (*it)->Name()});
  }
}

}  // namespace

// Changes root and leftOut in place while reading, so on failure both may hold the lines before
// the bad one. A caller that needs all or nothing passes a fresh tree and discards it on false, as
// RegHiveStore::Load does.
bool RegApplyText(std::string_view fileBytes, RegNode* root, RegTextError* error,
                  std::vector<RegLeftOutKey>* leftOut) {
  // Declared out here because the lines are views into it and it must last until the parser has
  // run.
  std::string decoded;
  std::string_view text = fileBytes;
  if (text.size() >= 2 && text[0] == '\xFF' && text[1] == '\xFE') {
    decoded = Utf16LeToUtf8(text.substr(2));
    text = decoded;
  } else if (text.size() >= 2 && text[0] == '\xFE' && text[1] == '\xFF') {
    if (error) *error = RegTextError{1, "UTF-16 big-endian files are not read; save as UTF-16LE"};
    return false;
  } else if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
    text.remove_prefix(3);
  }
  std::vector<std::string_view> lines;
  size_t start = 0;
  // A final line without a line break still counts, and a break at the very end adds no empty
  // line. Empty input gives no lines, which Run rejects.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Takes off one carriage return only; a further one stays in the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return Parser(std::move(lines), root, error, leftOut).Run();
}

// Gives key sections without a header, to be appended to REGEDIT4 text as RegHiveStore::Modify
// does. The top key is written even when it has no values, or it would vanish from the file.
std::string RegWriteLeftOut(const std::vector<RegLeftOutKey>& keys, const std::string& rootName) {
  std::string out;
  for (const RegLeftOutKey& k : keys) {
    std::string path = rootName;
    for (const std::string& name : k.path) path += "\\" + name;
    AppendKeys(&out, *k.values, path, true);
  }
  return out;
}

std::string RegWriteText(const RegNode& key, const std::string& keyPath, bool writeTop,
                         RegTextForm form) {
  if (form == RegTextForm::kRegedit4) {
    std::string out = "REGEDIT4\n\n";
    AppendKeys(&out, key, keyPath, writeTop);
    return out;
  }
  std::string text = std::string(kHeader5) + "\n\n";
  AppendKeys(&text, key, keyPath, writeTop, form);
  // Line breaks occur only between lines (no name or "text" holds one).
  std::string crlf;
  crlf.reserve(text.size() + text.size() / 16);
  // Done before the conversion to UTF-16, where a 0A byte could be half of some other character.
  for (char c : text) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  return "\xFF\xFE" + Utf8ToUtf16Le(crlf);
}
