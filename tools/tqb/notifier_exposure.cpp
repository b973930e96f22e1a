// The notifier's refusal to start open to whoever reaches it (see
// notifier_exposure.h).
#include "notifier_exposure.h"

#include <arpa/inet.h>

#include <cstring>

// Judges whether a notifier may start with its listen address and options, and puts the reason
// into words. The loopback test only parses text and resolves no name, so a host name other than
// localhost counts as exposed, while an empty host counts as loopback. Off loopback,
// NotifierExposure composes at most one refusal, which --insecure turns into a warning and an
// empty result.
bool NotifierIsLoopback(const std::string& host) {
  if (host.empty() || host == "localhost") return true;
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
}

std::string NotifierExposure(const NotifierExposureOptions& o, std::vector<std::string>* warnings) {
  std::string refusal;
  const std::string where = o.listenHost == "0.0.0.0" || o.listenHost == "::" || o.listenHost == "[::]"
                                ? "every address of this machine (" + o.listenHost + ")"
                                : o.listenHost;
  if (!NotifierIsLoopback(o.listenHost)) {
    if (!o.shared && !o.clientCerts)
      refusal = "without --shared, a notifier on " + where +
                " admits anyone who reaches it, to read and send every repository's broadcasts: "
                "give --shared DIR (keys from tqb notifier add-repo) and --tls-cert/--tls-key, or "
                "listen on 127.0.0.1";
    else if (o.shared && !o.tls)
      refusal = "without TLS, a shared notifier on " + where +
                " carries every broadcast and the tools' signed log-ins in clear, for anyone on "
                "the way to read, change or pass on: give --tls-cert and --tls-key";
  }
  if (!refusal.empty()) {
    if (!o.insecure) return refusal + " (or --insecure, for a try-out on a network you trust)";
    warnings->push_back("--insecure: " + refusal);
  }
  // Looked at on loopback too, since the test above covers the listen address and not the routes.
  if (o.cluster && !o.shared)
    warnings->push_back(
        "--cluster without --shared: every member admits anyone who reaches it, and the routes "
        "carry every repository's broadcasts to all of them");
  return "";
}
