// Rendering a shared notifier's configuration from its state directory.
//
// The text is generated afresh at every start and reload, never edited, so
// what the directory holds is the whole truth: adding a repository is adding
// a public key file, revoking one is removing it. Every value that goes into
// the text is checked first (paths without quotes or backslashes, keys that
// parse as NKeys, UUIDs as UUIDs), so nothing in the directory can add a
// line of configuration of its own.
#include "notifier_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/client/nats/nats_durable.h"
#include "platform/client/nats/nkey.h"

namespace fs = std::filesystem;

namespace {

// Quote adds the marks and escapes nothing, so one of these characters would end or change the
// string it stands in.
bool Quotable(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\0';
  });
}

std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}

bool FileFor(const std::string& what, const std::string& path, std::string* error) {
  if (!Quotable(path)) {
    *error = what + " " + path +
             ": a path with a quote, a backslash or a line end cannot go into the configuration";
    return false;
  }
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as not a file and raises
  // no exception.
  if (!fs::is_regular_file(path, ec)) {
    *error = what + " " + path + " is not a file";
    return false;
  }
  return true;
}

// The route secret, made on first use; with create false (printing the
// configuration) nothing is written and a missing secret stays empty.
bool RouteSecret(const std::string& dir, bool create, std::string* secret, std::string* error) {
  const std::string path = dir + "/route-secret";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!ReadPrivateLine(path, secret, error)) return false;
    if (secret->size() < 16 || !Quotable(*secret) ||
        !std::all_of(secret->begin(), secret->end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      *error = path + " holds no usable secret (16 or more letters and digits)";
      return false;
    }
    return true;
  }
  if (!create) {
    *secret = "<route-secret>";  // made at the first start, shown redacted anyway
    return true;
  }
  unsigned char raw[24];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    *error = "no random bytes for the route secret";
    return false;
  }
  static const char* hex = "0123456789abcdef";
  secret->clear();
  for (unsigned char b : raw) {
    secret->push_back(hex[b >> 4]);
    secret->push_back(hex[b & 15]);
  }
  return CreateNewFile(path, *secret + "\n", 0600, error);
}

// What a repository's own users may publish. Consumers only under their
// key's names (nats_durable.h): a key holder's consumers count against the
// account's limit only up to its own share.
std::string UserPublish(const std::string& uuid, const std::string& key, bool jetStream) {
  // Presence (nats_presence.h) beside the broadcasts, outside the stream's subjects.
  std::string publish = Quote("tqb." + uuid + ".>") + ", " + Quote("tqbp." + uuid + ".>");
  if (!jetStream) return publish;
  const std::string stream = TQbDurableStreamName(uuid);
  for (const std::string& subject :
       {std::string("$JS.API.INFO"), "$JS.API.STREAM.INFO." + stream,
        "$JS.API.CONSUMER.INFO." + stream + ".*", "$JS.API.STREAM.MSG.GET." + stream,
        "$JS.ACK." + stream + ".>",
        "$JS.FC." + stream + ".>"})
    publish += ", " + Quote(subject);
  for (int slot = 0; slot < kTQbConsumerSlots; ++slot) {
    const std::string name = TQbDurableConsumerName(key, slot);
    publish += ",\n            " + Quote("$JS.API.CONSUMER.CREATE." + stream + "." + name + ".>") +
               ", " + Quote("$JS.API.CONSUMER.DELETE." + stream + "." + name);
  }
  return publish;
}

// Route TLS. A route host counts as this machine's only by its text: an
// address of 127.0.0.0/8, ::1 or the name localhost; any other name is
// taken to leave the machine, whatever it resolves to.
bool LoopbackHost(const std::string& host) {
  in_addr a{};
  if (host == "localhost" || host == "[::1]") return true;
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool AddressHost(const std::string& host) {
  in_addr a{};
  return host.front() == '[' || ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

const std::string& RouteCaOf(const NotifierServerConfig& c) {
  return c.routeCa.empty() ? c.tlsCa : c.routeCa;
}
const std::string& RouteCertOf(const NotifierServerConfig& c) {
  return c.routeCert.empty() ? c.tlsCert : c.routeCert;
}
const std::string& RouteKeyOf(const NotifierServerConfig& c) {
  return c.routeCert.empty() ? c.tlsKey : c.routeKey;
}

// The cluster's tls block: members' certificates verified both ways, each
// for its name (see notifier_config.h). The timeout leaves room for a
// loaded machine.
void RenderRouteTls(const NotifierServerConfig& c, std::ostream& out) {
  out << "  tls {\n    cert_file: " << Quote(RouteCertOf(c))
      << "\n    key_file: " << Quote(RouteKeyOf(c)) << "\n    ca_file: " << Quote(RouteCaOf(c))
      << "\n    verify: true\n    verify_cert_and_check_known_urls: true\n    timeout: 2\n  }\n";
}

}  // namespace

// Splits at the last colon, so the colons inside a bracketed IPv6 host stay with the host:
// "[::1]:4222" gives "[::1]" and 4222. The outputs are set only on success.
bool ParseHostPort(const std::string& text, std::string* host, int* port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() ||
      text.size() - colon > 6)
    return false;
  const std::string h = text.substr(0, colon), p = text.substr(colon + 1);
  if (!std::all_of(p.begin(), p.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  // The length test above leaves at most five digits after the colon, so the largest value here is
  // 99999 and the conversion cannot overflow.
  const int n = std::stoi(p);
  if (n < 1 || n > 65535) return false;
  if (h.front() == '[') {
    // Fewer than three characters would be brackets with nothing between them.
    if (h.size() < 3 || h.back() != ']') return false;
    for (std::size_t i = 1; i + 1 < h.size(); ++i)
      if (!std::isxdigit(static_cast<unsigned char>(h[i])) && h[i] != ':' && h[i] != '.')
        return false;
  } else {
    // A colon is not accepted here, so an IPv6 host without brackets is refused: in "::1:4222" the
    // host part would be "::1".
    for (char c : h)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
        return false;
  }
  *host = h;
  *port = n;
  return true;
}

bool CheckClusterRoutes(const NotifierServerConfig& c, std::string* error) {
  if (c.clusterListen.empty()) {
    if (c.routeCa.empty() && c.routeCert.empty() && c.routeKey.empty()) return true;
    *error = "--route-ca, --route-cert and --route-key are for a member of a cluster (--cluster)";
    return false;
  }
  if (c.routeCert.empty() != c.routeKey.empty()) {
    *error = "a route certificate needs its key and the other way round (--route-cert with "
             "--route-key)";
    return false;
  }
  std::string host;
  int port = 0;
  if (!ParseHostPort(c.clusterListen, &host, &port)) {
    *error = "--cluster " + c.clusterListen + " is not a host and port";
    return false;
  }
  std::vector<std::pair<std::string, std::string>> hosts{{"--cluster " + c.clusterListen, host}};
  for (const auto& r : c.routes) {
    if (!ParseHostPort(r, &host, &port)) {
      *error = "route " + r + " is not a host and port";
      return false;
    }
    hosts.emplace_back("route " + r, host);
  }
  if (RouteCaOf(c).empty()) {
    for (const auto& [what, h] : hosts)
      if (!LoopbackHost(h)) {
        *error = what +
                 " reaches beyond this machine, where routes run only over TLS with verified "
                 "members: give --route-ca (the CA that signed the members' certificates) and "
                 "each member a certificate for the DNS name the others list it by in --routes "
                 "(--route-cert and --route-key, else --tls-cert and --tls-key)";
        return false;
      }
    return true;
  }
  if (RouteCertOf(c).empty()) {
    *error = "routes over TLS need this member's certificate and key (--route-cert and "
             "--route-key, or --tls-cert and --tls-key)";
    return false;
  }
  for (std::size_t i = 1; i < hosts.size(); ++i)
    if (AddressHost(hosts[i].second)) {
      *error = hosts[i].first +
               ": with routes over TLS name each member by the DNS name its certificate "
               "carries (a member is admitted by the names in its certificate, never by an "
               "address)";
      return false;
    }
  return FileFor("route CA", RouteCaOf(c), error) &&
         FileFor("route certificate", RouteCertOf(c), error) &&
         FileFor("route key", RouteKeyOf(c), error);
}

// Lower case gives a repository one spelling in folder names, account names and subjects, which
// NATS compares by case. The output is left alone when the text is refused.
bool NormaliseRepositoryUuid(const std::string& text, std::string* uuid) {
  if (text.size() != 36) return false;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  *uuid = out;
  return true;
}

bool RenderNotifierConfig(const NotifierServerConfig& c, std::string* text, std::string* error,
                          NotifierRenderInfo* info) {
  NotifierRenderInfo scratch;
  if (info == nullptr) info = &scratch;
  const std::int64_t streamBytes = c.streamBytes > 0 ? c.streamBytes : kTQbStreamMaxBytes;
  std::ostringstream out;
  out << "# Generated by tqb notifier at every start and reload: edit its options\n"
         "# or its state directory, not this file.\n";
  const std::string listen = c.listenHost + ":" + std::to_string(c.port);
  out << "listen: " << Quote(listen) << "\n";
  if (c.maxPayload > 0) {
    long pending = std::max(64L << 20, 2 * c.maxPayload);
    out << "max_payload: " << c.maxPayload << "\nmax_pending: " << pending << "\n";
  }
  if (c.tlsCert.empty() != c.tlsKey.empty()) {
    *error = "a TLS certificate needs its key and the other way round (--tls-cert with --tls-key)";
    return false;
  }
  if (!c.tlsCert.empty()) {
    if (!FileFor("TLS certificate", c.tlsCert, error) || !FileFor("TLS key", c.tlsKey, error))
      return false;
    if (!c.tlsCa.empty() && !FileFor("TLS CA", c.tlsCa, error)) return false;
    out << "tls {\n  cert_file: " << Quote(c.tlsCert) << "\n  key_file: " << Quote(c.tlsKey)
        << "\n";
    if (!c.tlsCa.empty()) out << "  ca_file: " << Quote(c.tlsCa) << "\n  verify: true\n";
    out << "  timeout: 2\n}\n";
  } else if (!c.tlsCa.empty()) {
    *error = "--tls-ca needs the server's own certificate and key (--tls-cert, --tls-key)";
    return false;
  }

  const bool jetStreamOn = !c.jetStreamDir.empty();
  if (jetStreamOn) {
    if (!Quotable(c.jetStreamDir)) {
      *error = "the JetStream store " + c.jetStreamDir +
               ": a path with a quote, a backslash or a line end cannot go into the configuration";
      return false;
    }
    out << "jetstream {\n  store_dir: " << Quote(c.jetStreamDir) << "\n  max_memory_store: 0\n";
    if (c.storeBytes > 0) out << "  max_file_store: " << c.storeBytes << "\n";
    out << "}\n";
    if (!c.clusterListen.empty()) {
      if (c.serverName.empty() || !Quotable(c.serverName) ||
          std::any_of(c.serverName.begin(), c.serverName.end(),
                      [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); })) {
        *error = "the server name \"" + c.serverName +
                 "\" cannot be used (it is needed with JetStream in a cluster; no blanks or quotes)";
        return false;
      }
      out << "server_name: " << Quote(c.serverName) << "\n";
    }
  }

  if (!c.sharedDir.empty()) {
    const auto& accounts = c.repositories;
    // An account of its own for each repository. With no repository at all
    // the server must still refuse every connection rather than admit all
    // (no users at all means no authentication): one account whose key's
    // seed is thrown away at once.
    if (accounts.empty()) {
      std::string seed, key;
      if (!TQbNKeyGenerate(TQbNKeyRole::kUser, &seed, &key)) {
        *error = "cannot make a key pair";
        return false;
      }
      std::fill(seed.begin(), seed.end(), '\0');
      out << "accounts {\n  \"tqb-nobody\": { users: [ { nkey: " << Quote(key) << " } ] }\n}\n";
    }
    if (!accounts.empty()) out << "accounts {\n";
    std::int64_t reserved = 0;
    // In a cluster an account's storage counts every replica of its stream.
    const std::int64_t reservation =
        AccountReservation(streamBytes) * (c.clusterListen.empty() ? 1 : kTQbStreamReplicas);
    for (const auto& repo : accounts) {
      const std::string& uuid = repo.uuid;
      out << "  " << Quote("tqb-" + uuid) << ": {\n";
      // The store's space is reserved account by account (nats-server
      // refuses to start JetStream when the reservations exceed the store),
      // so an account that no longer fits goes without rather than taking
      // every other repository's JetStream down.
      const auto admin = c.adminKeys.find(uuid);
      bool jetStream = jetStreamOn && admin != c.adminKeys.end();
      if (jetStream && c.storeBytes > 0 && reserved + reservation > c.storeBytes) {
        info->warnings.push_back("the repository " + uuid + " has no JetStream: the store holds " +
                                 ByteText(c.storeBytes) + ", and its stream would need " +
                                 ByteText(reservation) + " beyond the " + ByteText(reserved) +
                                 " reserved already");
        jetStream = false;
      }
      if (jetStream) {
        reserved += reservation;
        info->jetStreamRepos.push_back(uuid);
        // One stream, its size and a margin; consumers: each key's names
        // and a few of the notifier's own.
        out << "    jetstream: { max_mem: 0, max_file: " << reservation
            << ", max_streams: 1, max_consumers: "
            << kTQbConsumerSlots * static_cast<std::int64_t>(repo.keys.size()) + 4
            << ", max_bytes_required: true, store_max_stream_bytes: " << streamBytes << " }\n";
      }
      out << "    users: [\n";
      if (jetStream) {
        // The notifier's own user: makes and checks the stream, nothing else.
        const std::string stream = TQbDurableStreamName(uuid);
        out << "      { nkey: " << Quote(admin->second) << ", permissions: {\n"
            << "          publish: { allow: [\"$JS.API.INFO\", "
            << Quote("$JS.API.STREAM.*." + stream) << "] }\n"
            << "          subscribe: { allow: [\"_INBOX.>\"] }\n"
            << "      } }\n";
      }
      for (const auto& key : repo.keys) {
        out << "      { nkey: " << Quote(key) << ", permissions: {\n"
            << "          publish: { allow: [" << UserPublish(uuid, key, jetStream)
            << "] }\n"
            // Inboxes are the account's own: replies never cross repositories.
            << "          subscribe: { allow: [" << Quote("tqb." + uuid + ".>") << ", "
            << Quote("tqbp." + uuid + ".>") << ", \"_INBOX.>\"] }\n"
            << "      } }\n";
      }
      out << "    ]\n  }\n";
    }
    if (!accounts.empty()) out << "}\n";
  }

  if (!c.clusterListen.empty()) {
    if (!CheckClusterRoutes(c, error)) return false;
    std::string host;
    int port = 0;
    if (!ParseHostPort(c.clusterListen, &host, &port)) {
      *error = "--cluster " + c.clusterListen + " is not a host and port";
      return false;
    }
    if (!Quotable(c.clusterName) || c.clusterName.empty()) {
      *error = "the cluster name cannot be quoted";
      return false;
    }
    std::string secret;
    if (!c.sharedDir.empty() && !RouteSecret(c.sharedDir, !c.redactSecrets, &secret, error))
      return false;
    if (c.redactSecrets && !secret.empty()) secret = "<route-secret>";
    if (!c.advertise.empty()) {
      std::string ah;
      int ap = 0;
      if (!ParseHostPort(c.advertise, &ah, &ap)) {
        *error = "--advertise " + c.advertise + " is not a host and port";
        return false;
      }
      // What the other members pass on to tools in their INFO: the name this
      // member's certificate carries, not the addresses it listens on.
      out << "client_advertise: " << Quote(c.advertise) << "\n";
    }
    out << "cluster {\n  name: " << Quote(c.clusterName) << "\n  listen: " << Quote(c.clusterListen)
        << "\n";
    if (!secret.empty())
      out << "  authorization { user: \"route\", password: " << Quote(secret) << ", timeout: 2 }\n";
    if (!RouteCaOf(c).empty()) RenderRouteTls(c, out);
    out << "  routes: [\n";
    for (const auto& r : c.routes) {
      std::string rh;
      int rp = 0;
      if (!ParseHostPort(r, &rh, &rp)) {
        *error = "route " + r + " is not a host and port";
        return false;
      }
      out << "    " << Quote("nats-route://" + (secret.empty() ? "" : "route:" + secret + "@") + r)
          << "\n";
    }
    out << "  ]\n}\n";
  } else if (!c.routes.empty() || !c.advertise.empty()) {
    *error = "--routes and --advertise need --cluster (the address this member's routes listen on)";
    return false;
  }
  *text = out.str();
  return true;
}

bool AddRepository(const std::string& dir, const std::string& uuidText, const std::string& label,
                   const std::string& store, std::string* seedPath, std::string* error) {
  std::string uuid;
  if (!NormaliseRepositoryUuid(uuidText, &uuid)) {
    *error = "\"" + uuidText + "\" is not a repository UUID (36 characters, 8-4-4-4-12 hex digits)";
    return false;
  }
  if (label.empty() || !std::all_of(label.begin(), label.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
      })) {
    *error = "a label is letters, digits, '-' and '_'";
    return false;
  }
  // A new repository reserves its stream's space in the store: refused here
  // when the store cannot hold it beside the others, rather than found out
  // by its tools (or by every repository, at the notifier's next start).
  if (!store.empty()) {
    std::vector<std::string> ignored;
    const auto repos = ReadRepositories(dir, &ignored);
    const bool known = std::any_of(repos.begin(), repos.end(),
                                   [&](const NotifierRepository& r) { return r.uuid == uuid; });
    std::int64_t capacity = 0;
    if (!known) {
      if (!StoreCapacity(store, &capacity, error)) return false;
      const std::int64_t each = AccountReservation(kTQbStreamMaxBytes);
      const std::int64_t needed = each * static_cast<std::int64_t>(repos.size() + 1);
      if (needed > capacity) {
        *error = "the JetStream store " + store + " can hold " + ByteText(capacity) + ", and " +
                 std::to_string(repos.size() + 1) + " repositories need " + ByteText(needed) +
                 " (" + ByteText(each) +
                 " each, for durable mode): free space there, or give the store more room, "
                 "before adding another repository";
        return false;
      }
    }
  }
  if (!MakePrivateDirectories(dir, error)) return false;
  const std::string d = dir + "/repos/" + uuid;
  const int dirFd = OpenPrivateFolder(dir, "repos/" + uuid, error);
  if (dirFd < 0) return false;
  const std::string pub = label + ".pub", nk = label + ".nk";
  struct stat st {};
  if (::fstatat(dirFd, pub.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *error = d + "/" + pub +
             " exists already: choose another --label, or remove it to revoke those tools first";
    ::close(dirFd);
    return false;
  }
  std::string seed, key;
  if (!TQbNKeyGenerate(TQbNKeyRole::kUser, &seed, &key)) {
    *error = "cannot make a key pair";
    ::close(dirFd);
    return false;
  }
  bool ok = CreateNewFileIn(dirFd, d, nk, seed + "\n", 0600, error);
  std::fill(seed.begin(), seed.end(), '\0');
  if (ok && !CreateNewFileIn(dirFd, d, pub, key + "\n", 0644, error)) {
    ::unlinkat(dirFd, nk.c_str(), 0);
    ok = false;
  }
  ::close(dirFd);
  if (!ok) return false;
  *seedPath = d + "/" + nk;
  return true;
}
