// Rendering a shared notifier's configuration from its state directory.
//
// The text is generated afresh at every start and reload, never edited, so
// what the directory holds is the whole truth: adding a repository is adding
// a public key file, revoking one is removing it. Every value that goes into
// the text is checked first (paths without quotes or backslashes, keys that
// parse as NKeys, UUIDs as UUIDs), so nothing in the directory can add a
// line of configuration of its own.
#include "notifier_config.h"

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

// Consumers a repository's tools may hold at once: one a tool, and a few
// more for a moment after reconnects.
constexpr int kMaxConsumers = 4096;

bool Quotable(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\0';
  });
}

std::string Quote(const std::string& s) {
  return "\"" + s + "\"";
}

bool IsPublicUserKey(const std::string& key) {
  std::string bytes;
  return key.size() == 56 && key[0] == 'U' && TQbBase32Decode(key, &bytes) && bytes.size() == 35;
}

bool FileFor(const std::string& what, const std::string& path, std::string* error) {
  if (!Quotable(path)) {
    *error = what + " " + path +
             ": a path with a quote, a backslash or a line end cannot go into the configuration";
    return false;
  }
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    *error = what + " " + path + " is not a file";
    return false;
  }
  return true;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

bool RouteSecret(const std::string& dir, std::string* secret, std::string* error) {
  const std::string path = dir + "/route-secret";
  std::error_code ec;
  if (fs::exists(path, ec)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
      *error = path + " is accessible by group or others: make it private (chmod 600)";
      return false;
    }
    *secret = FirstLine(path);
    if (secret->size() < 16 || !Quotable(*secret) ||
        !std::all_of(secret->begin(), secret->end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      *error = path + " holds no usable secret (16 or more letters and digits)";
      return false;
    }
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
  return WritePrivateFile(path, *secret + "\n", error);
}

}  // namespace

bool ParseHostPort(const std::string& text, std::string* host, int* port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size() ||
      text.size() - colon > 6)
    return false;
  const std::string h = text.substr(0, colon), p = text.substr(colon + 1);
  if (!std::all_of(p.begin(), p.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return false;
  const int n = std::stoi(p);
  if (n < 1 || n > 65535) return false;
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    for (std::size_t i = 1; i + 1 < h.size(); ++i)
      if (!std::isxdigit(static_cast<unsigned char>(h[i])) && h[i] != ':' && h[i] != '.')
        return false;
  } else {
    for (char c : h)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
        return false;
  }
  *host = h;
  *port = n;
  return true;
}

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

bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, 0600);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool RenderNotifierConfig(const NotifierServerConfig& c, std::string* text, std::string* error) {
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

  const bool jetStream = !c.jetStreamDir.empty();
  if (jetStream) {
    if (!Quotable(c.jetStreamDir)) {
      *error = "the JetStream store " + c.jetStreamDir +
               ": a path with a quote, a backslash or a line end cannot go into the configuration";
      return false;
    }
    out << "jetstream {\n  store_dir: " << Quote(c.jetStreamDir) << "\n}\n";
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
    std::error_code ec;
    const fs::path repos = fs::path(c.sharedDir) / "repos";
    std::vector<std::pair<std::string, std::vector<std::string>>> accounts;
    if (fs::is_directory(repos, ec)) {
      std::vector<fs::path> dirs;
      for (const auto& e : fs::directory_iterator(repos, ec))
        if (e.is_directory()) dirs.push_back(e.path());
      std::sort(dirs.begin(), dirs.end());
      for (const auto& d : dirs) {
        std::string uuid;
        if (!NormaliseRepositoryUuid(d.filename().string(), &uuid)) {
          *error = d.string() + ": the name of a repository's folder is its UUID";
          return false;
        }
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(d, ec))
          if (e.is_regular_file() && e.path().extension() == ".pub") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::vector<std::string> keys;
        for (const auto& f : files) {
          const std::string key = FirstLine(f.string());
          if (!IsPublicUserKey(key)) {
            *error = f.string() + " holds no public user NKey (a line of 56 characters starting U)";
            return false;
          }
          keys.push_back(key);
        }
        if (!keys.empty()) accounts.emplace_back(uuid, std::move(keys));
      }
    }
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
    for (const auto& [uuid, keys] : accounts) {
      out << "  " << Quote("tqb-" + uuid) << ": {\n";
      // Limits for the one stream its tools make, without reserving its
      // size up front: the server refuses to start JetStream at all when
      // the accounts' reservations add up to more than its store holds. No
      // max_streams: the server counts a repeated create of the same stream
      // against it, and the permissions below allow that one stream only.
      if (jetStream)
        out << "    jetstream: { max_mem: 0, max_file: -1, max_consumers: "
            << kMaxConsumers << ", max_bytes_required: true, store_max_stream_bytes: "
            << kTQbStreamMaxBytes << " }\n";
      out << "    users: [\n";
      std::string publish = Quote("tqb." + uuid + ".>");
      if (jetStream) {
        const std::string stream = TQbDurableStreamName(uuid);
        for (const std::string& subject :
             {"$JS.API.STREAM.CREATE." + stream, "$JS.API.STREAM.INFO." + stream,
              "$JS.API.CONSUMER.CREATE." + stream, "$JS.API.CONSUMER.CREATE." + stream + ".>",
              "$JS.API.CONSUMER.INFO." + stream + ".*", "$JS.API.CONSUMER.DELETE." + stream + ".*",
              "$JS.API.STREAM.MSG.GET." + stream, "$JS.ACK." + stream + ".>", "$JS.FC." + stream + ".>"})
          publish += ", " + Quote(subject);
      }
      for (const auto& key : keys) {
        out << "      { nkey: " << Quote(key) << ", permissions: {\n"
            << "          publish: { allow: [" << publish
            << "] }\n"
            // Inboxes are the account's own: replies never cross repositories.
            << "          subscribe: { allow: [" << Quote("tqb." + uuid + ".>")
            << ", \"_INBOX.>\"] }\n"
            << "      } }\n";
      }
      out << "    ]\n  }\n";
    }
    if (!accounts.empty()) out << "}\n";
  }

  if (!c.clusterListen.empty()) {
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
    if (!c.sharedDir.empty() && !RouteSecret(c.sharedDir, &secret, error)) return false;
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
    if (!c.tlsCa.empty())
      out << "  tls { cert_file: " << Quote(c.tlsCert) << ", key_file: " << Quote(c.tlsKey)
          << ", ca_file: " << Quote(c.tlsCa) << ", timeout: 2 }\n";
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
                   std::string* seedPath, std::string* error) {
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
  const fs::path d = fs::path(dir) / "repos" / uuid;
  std::error_code ec;
  fs::create_directories(d, ec);
  if (ec) {
    *error = "cannot create " + d.string() + ": " + ec.message();
    return false;
  }
  const std::string pub = (d / (label + ".pub")).string(), nk = (d / (label + ".nk")).string();
  if (fs::exists(pub, ec)) {
    *error =
        pub + " exists already: choose another --label, or remove it to revoke those tools first";
    return false;
  }
  std::string seed, key;
  if (!TQbNKeyGenerate(TQbNKeyRole::kUser, &seed, &key)) {
    *error = "cannot make a key pair";
    return false;
  }
  const bool ok = WritePrivateFile(nk, seed + "\n", error);
  std::fill(seed.begin(), seed.end(), '\0');
  if (!ok) return false;
  std::ofstream(pub) << key << "\n";
  *seedPath = nk;
  return true;
}
