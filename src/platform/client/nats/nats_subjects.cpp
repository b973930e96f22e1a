// Subject tokens and server URLs of the NATS transport.
#include "platform/client/nats/nats_subjects.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/client/nats/sha256.h"
#include "platform/client/transport.h"

namespace {

// A whole decimal number in 1..65535, nothing else around it.
bool ParsePort(const std::string& text, int* port) {
  // At most five digits keeps value at 99999 or below, so the sum in the loop cannot overflow an
  // int; "70000" gets through here and is refused by the range check after the loop. Leading zeros
  // count as digits: "00080" is 80.
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

bool IsHostChar(char c) {
  // std::isalnum is defined only for unsigned char values and EOF, so a plain char with its high
  // bit set must not reach it uncast.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

}  // namespace

std::string TQbNatsReposToken(const std::string& reposUuidText) {
  const std::string key = TQbReposKey(reposUuidText);
  // Must come before the loop: an empty key would pass it as plain and leave an empty token
  // between two dots of the subject.
  if (key.empty()) return "norepos";
  bool plain = true;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) plain = false;
  return plain ? key : "h" + TQbNatsHex(key);
}

std::string TQbNatsNameToken(const std::string& appName) {
  // Senders and receivers must derive the same token from a name, so both go through here. "a.b"
  // becomes "n612e62"; a name of 200 bytes still gives "n" and 400 digits, one of 201 the digest.
  if (TQbNatsNameIsDigest(appName)) return "d" + TQbSha256Hex(appName);
  return "n" + TQbNatsHex(appName);
}

bool TQbNatsNameIsDigest(const std::string& appName) {
  return appName.size() > kTQbNatsMaxPlainName;
}

std::string TQbNatsToHeaderValue(const std::string& appName) {
  return TQbNatsHex(appName);
}

std::string TQbNatsHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Read as unsigned: a negative char would shift to a negative index into kDigits. Byte 0xC3
  // gives "c3".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> TQbNatsFromHex(const std::string& hex) {
  // An even length also keeps hex[j] in range for the second digit of each pair. The empty text is
  // valid and gives an empty string, not nullopt.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int value = 0;
    for (std::size_t j = i; j < i + 2; ++j) {
      const char c = hex[j];
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value * 16 + digit;
    }
    out.push_back(static_cast<char>(value));
  }
  return out;
}

std::string TQbNatsKindToken(int kind) {
  if (kind == 0) return "log";
  if (kind == 1) return "sel";
  return "k" + std::to_string(kind);
}

int TQbNatsKindOfSubject(const char* subject) {
  if (subject == nullptr) return -1;
  // Only the last token is looked at, so one function serves both the "all" and the "to" subjects;
  // a text without a dot is taken as the token itself.
  const char* dot = std::strrchr(subject, '.');
  const char* token = dot != nullptr ? dot + 1 : subject;
  if (std::strcmp(token, "log") == 0) return 0;
  if (std::strcmp(token, "sel") == 0) return 1;
  // A bare "k" is refused here: strtol would read no digits, stop at the terminator and return 0,
  // which is the kind of "log".
  if (token[0] == 'k' && token[1] != '\0') {
    char* end = nullptr;
    long value = std::strtol(token + 1, &end, 10);
    // The whole token must be a number that fits an int: "k7" is 7, "k7x" is -1. The lower bound
    // is written as a subtraction because 2147483648 does not fit a 32-bit long.
    if (*end == '\0' && value >= -2147483647L - 1 && value <= 2147483647L)
      return static_cast<int>(value);
  }
  return -1;
}

std::string TQbNatsAllSubject(const std::string& reposToken, int kind) {
  return "tqb." + reposToken + ".all." + TQbNatsKindToken(kind);
}

std::string TQbNatsToSubject(const std::string& reposToken, const std::string& nameToken,
                             int kind) {
  return "tqb." + reposToken + ".to." + nameToken + "." + TQbNatsKindToken(kind);
}

std::string TQbNatsAllWildcard(const std::string& reposToken) {
  // "*" matches exactly one token, which holds because no kind token contains a dot.
  return "tqb." + reposToken + ".all.*";
}

std::string TQbNatsToWildcard(const std::string& reposToken, const std::string& nameToken) {
  return "tqb." + reposToken + ".to." + nameToken + ".*";
}

std::optional<std::string> TQbNatsServerUrl(const std::string& server, int localPort,
                                            std::string* why) {
  auto refuse = [&](const std::string& reason) -> std::optional<std::string> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  // Tested before the general form, where port 0 would be refused.
  if (server == "0,0") {
    if (localPort < 1 || localPort > 65535)
      return refuse("the local notifier's port " + std::to_string(localPort) +
                    " is not in 1..65535");
    return "nats://127.0.0.1:" + std::to_string(localPort);
  }
  // Every refusal below quotes this redacted form, never the raw text, since the reason may end up
  // in a trace.
  const std::string shown = "\"" + TQbNatsRedactServer(server) + "\"";
  // Split at the last comma: in "a,b,4222" the host is "a,b", which the character check then
  // refuses.
  const auto comma = server.rfind(',');
  int port = 0;
  if (comma == std::string::npos) return refuse("the notifier " + shown + " has no port");
  if (!ParsePort(server.substr(comma + 1), &port))
    return refuse("the notifier " + shown + " has no port in 1..65535");
  std::string host = server.substr(0, comma);
  if (host.empty()) {
    host = "127.0.0.1";
  } else if (host.find(':') != std::string::npos &&
             host.find_first_not_of("0123456789abcdefABCDEF:.[]") == std::string::npos) {
    // An IPv6 address, with or without its brackets.
    std::string inner = host;
    // "::1" and "[::1]" both end up as "[::1]"; a bracket left over after the pair is removed, as
    // in "[::1", is refused.
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']')
      inner = inner.substr(1, inner.size() - 2);
    if (inner.empty() || inner.find_first_of("[]") != std::string::npos)
      return refuse("the notifier " + shown + " is not a host and port");
    host = "[" + inner + "]";
  } else {
    for (char c : host)
      if (!IsHostChar(c)) return refuse("the notifier " + shown + " is not a host and port");
  }
  return "nats://" + host + ":" + std::to_string(port);
}

std::string TQbNatsRedactServer(const std::string& server) {
  // The last "@" ends the password, so one that contains "@" itself is hidden whole.
  const auto at = server.rfind('@');
  if (at == std::string::npos) return server;
  const auto scheme = server.find("://");
  const std::size_t userStart = scheme != std::string::npos && scheme < at ? scheme + 3 : 0;
  const auto colon = server.find(':', userStart);
  if (colon == std::string::npos || colon > at) return server;
  return server.substr(0, colon + 1) + "***" + server.substr(at);
}
