// Feeds the NOTIFIER value of a repository's information table, which anyone
// who can write the shared repository controls, through the binding's parser
// (ParseNotifier / FindNotifierItem) and on into the server text and the URL
// the NATS transport connects to (TQbNatsServerUrl); the raw input is also
// given to TQbNatsServerUrl as a server text of its own. The value is handed
// over in a block of exactly its length and terminator, as the binding's
// 128-byte buffer holds it, so ASan sees any read past its end.
//
// Properties: an item found lies inside the text, right after its name and
// one separator (and an opening quote), and holds no closing quote or
// parenthesis; the port is the item's number as strtoll reads it, clamped to
// int. A URL, when there is one, is "nats://" + host + ":" + port with a port
// of 1..65535 and a host of host-name characters or a bracketed IPv6
// address: nothing in the text can add a user, a password, a path, a query
// or a second server, or reach any host but the one the text names or the
// local notifier.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/svc_context.h"
#include "fuzz_check.h"
#include "platform/client/nats/nats_subjects.h"

namespace {

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

bool IsValueEnd(char c) { return c == '"' || c == '\'' || c == ')'; }

void CheckItem(const std::vector<char>& text, const char* name) {
  const char* start = nullptr;
  int length = -1;
  CTQbSvcCtxt::FindNotifierItem(text.data(), name, start, length);
  if (start == nullptr) {
    FUZZ_CHECK(length == 0, "no item, length %d", length);
    return;
  }
  const char* begin = text.data();
  const size_t textLength = std::strlen(begin);
  FUZZ_CHECK(start >= begin && start + length <= begin + textLength, "item outside the text");
  FUZZ_CHECK(length >= 0, "negative length");
  for (int i = 0; i < length; ++i) FUZZ_CHECK(!IsValueEnd(start[i]), "value holds its end");
  // The value ends at the text's end or at a value end.
  FUZZ_CHECK(start[length] == '\0' || IsValueEnd(start[length]), "value cut short");
  // The name stands right before its separator (and a quote).
  const size_t nameLength = std::strlen(name);
  const char* sep = start - 1;
  if (sep > begin && (*sep == '"' || *sep == '\'') && sep - 1 - static_cast<ptrdiff_t>(nameLength) >= begin &&
      std::memcmp(sep - 1 - nameLength, name, nameLength) == 0)
    return;
  FUZZ_CHECK(start - 1 - static_cast<ptrdiff_t>(nameLength) >= begin &&
                 std::memcmp(start - 1 - nameLength, name, nameLength) == 0,
             "item %s not after its name", name);
}

void CheckUrl(const std::string& server, int localPort) {
  std::optional<std::string> url = TQbNatsServerUrl(server, localPort);
  if (!url) return;
  const std::string& u = *url;
  FUZZ_CHECK(u.rfind("nats://", 0) == 0, "url %s", u.c_str());
  const size_t colon = u.rfind(':');
  FUZZ_CHECK(colon > 7, "url %s has no port", u.c_str());
  const std::string host = u.substr(7, colon - 7), port = u.substr(colon + 1);
  FUZZ_CHECK(!port.empty() && port.size() <= 5 && port[0] != '0', "port %s", port.c_str());
  long p = 0;
  for (char c : port) {
    FUZZ_CHECK(c >= '0' && c <= '9', "port %s", port.c_str());
    p = p * 10 + (c - '0');
  }
  FUZZ_CHECK(p >= 1 && p <= 65535, "port %ld", p);
  FUZZ_CHECK(!host.empty(), "empty host in %s", u.c_str());
  if (host.front() == '[') {
    FUZZ_CHECK(host.back() == ']' && host.size() > 2, "host %s", host.c_str());
    for (size_t i = 1; i + 1 < host.size(); ++i)
      FUZZ_CHECK(std::isxdigit(static_cast<unsigned char>(host[i])) || host[i] == ':' || host[i] == '.',
                 "IPv6 host %s", host.c_str());
  } else {
    for (char c : host) FUZZ_CHECK(IsHostChar(c), "host %s", host.c_str());
  }
  // The URL names the server's host or the local notifier, nothing else.
  const bool local = host == "127.0.0.1";
  FUZZ_CHECK(local || server.find(host.front() == '[' ? host.substr(1, host.size() - 2) : host) !=
                          std::string::npos,
             "host %s is not in %s", host.c_str(), server.c_str());
  if (local && p != localPort) {
    // Only a server text that names the port itself may change it.
    FUZZ_CHECK(server.find(port) != std::string::npos, "port %s from nowhere", port.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The binding reads at most 128 bytes with a terminator; longer texts are
  // still worth the parser's time.
  std::vector<char> text(data, data + size);
  text.push_back('\0');

  CheckItem(text, "HOST");
  CheckItem(text, "PORT");

  CString host;
  int port = -12345;
  if (CTQbSvcCtxt::ParseNotifier(text.data(), host, port) == 1) {
    const char* start = nullptr;
    int length = 0;
    CTQbSvcCtxt::FindNotifierItem(text.data(), "PORT", start, length);
    FUZZ_CHECK(start != nullptr, "a port without its item");
    std::string digits(start, static_cast<size_t>(length < 254 ? length : 254));
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(digits.c_str(), &end, 10);
    FUZZ_CHECK(end != digits.c_str(), "a port without digits");
    n = n < INT_MIN ? INT_MIN : n > INT_MAX ? INT_MAX : n;
    FUZZ_CHECK(port == static_cast<int>(n), "port %d, item reads %lld", port, n);
    CString server;
    server.Format(",%d", port);
    server = host + server;
    CheckUrl(std::string(server.GetString(), static_cast<size_t>(server.GetLength())), 53927);
  }
  CheckUrl(std::string(reinterpret_cast<const char*>(data), size), 53927);
  return 0;
}
