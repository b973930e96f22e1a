// Credentials, TLS and further servers for a NATS connection.
//
// The files are read again for each connect, so a rotated password file
// applies at the next SelectServer without a restart (a seed or
// credentials file at every connect, as the server's nonce is signed); the
// service hands over what the settings say before each SelectServer. Secrets are held only between
// reading their file and signing or handing them to libnats; error texts are built from variable
// names and paths, so no failure can echo a secret (a setting that holds a secret by mistake is
// only ever opened as a path).
#include "platform/client/nats/nats_auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

#include "platform/client/nats/nats_local_auth.h"
#include "platform/client/nats/nkey.h"
#include "platform/diag/diagnostics.h"

namespace {

constexpr std::size_t kMaxSecretFile = 64 * 1024;

using Item = TQbNotifierCredentials::Item;

// Whether a message may repeat an item's value: only when it names
// something that exists and does not look like an NKey seed. A secret put
// by mistake where its path belongs (a seed, a password) names nothing, so
// it is never shown.
bool MayShow(const Item& item) {
  const std::string& v = item.value;
  bool seedLike = v.size() == 58 && v[0] == 'S';
  for (char c : v) seedLike = seedLike && ((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'));
  struct stat st {};
  return !seedLike && ::lstat(v.c_str(), &st) == 0;
}

// What a message says of an item: its variable or setting, with the value
// when it may be shown. A certificate file (mayBeSecret false) holds no
// secret and is always named.
std::string Named(const Item& item, bool mayBeSecret = true) {
  if (mayBeSecret && !MayShow(item))
    return item.source + " (which names no file; its value is not shown)";
  return item.source + " (" + item.value + ")";
}

// An item's path as a trace names it: the path when it may be shown, else
// only where it came from.
std::string Path(const Item& item) {
  if (!MayShow(item)) return "of " + item.source + " (which names no file)";
  return item.value;
}

// The larger of what a certificate file (a CA bundle) may be.
constexpr std::size_t kMaxCertificateFile = 4 * 1024 * 1024;

// Opens an item's file for reading, never waiting on a FIFO or a device,
// and checks what was opened: a regular file; for a secret, one of this
// user's that neither group nor others may use, and, for a tool run as
// root, the file itself rather than a link (a link another user planted
// would hand root's tool whatever root may read). -1 with *error otherwise.
int OpenChecked(const Item& item, bool secret, std::string* error) {
  const bool root = ::geteuid() == 0;
  const int flags =
      O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (secret && root ? O_NOFOLLOW : 0);
  // A device is not even opened (opening one may do something); what was
  // opened is checked again below, where no one can swap it.
  struct stat before {};
  const bool follow = !(secret && root);
  if ((follow ? ::stat(item.value.c_str(), &before) : ::lstat(item.value.c_str(), &before)) == 0 &&
      !S_ISREG(before.st_mode) && !S_ISLNK(before.st_mode)) {
    *error = Named(item) + " is not a regular file";
    return -1;
  }
  const int fd = ::open(item.value.c_str(), flags);
  if (fd < 0) {
    if (errno == ELOOP && secret && root)
      *error = Named(item) +
               " is a symbolic link: a tool run as root takes a secret only from the file itself";
    else if (errno == ENOENT && secret && !MayShow(item))
      *error = item.source +
               " does not name a readable file (its value is not shown, in case it is the secret "
               "itself): give the path of the file that holds the secret";
    else
      *error = "cannot open " + Named(item, secret) + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *error = Named(item) + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = Named(item) + " is not a regular file";
  } else if (secret && st.st_uid != ::geteuid()) {
    *error = Named(item) + " belongs to another user (uid " + std::to_string(st.st_uid) +
             "); it holds a secret: this tool takes it only from a file of its own user";
  } else if (secret && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = Named(item) + " is accessible by group or others (mode " + mode +
             "); it holds a secret: make it private (chmod 600)";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

// A file's content, up to max bytes; more is an error. stopAtLine: the
// first line is enough.
std::string ReadChecked(const Item& item, bool secret, std::size_t max, bool stopAtLine,
                        std::string* content) {
  std::string error;
  const int fd = OpenChecked(item, secret, &error);
  if (fd < 0) return error;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = "cannot read " + Named(item) + ": " + std::strerror(errno);
      break;
    }
    if (n == 0) break;
    content->append(buf, static_cast<std::size_t>(n));
    if (content->size() > max) {
      error = Named(item) + (secret ? " is larger than a secret file can be"
                                    : " is larger than a certificate file can be");
      break;
    }
    if (stopAtLine && content->find('\n') != std::string::npos) break;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  if (!error.empty() && !content->empty()) {
    OPENSSL_cleanse(content->data(), content->size());
    content->clear();
  }
  return error;
}

// A private file's content, up to the size a secret file can have.
std::string ReadPrivate(const Item& item, std::string* content) {
  return ReadChecked(item, true, kMaxSecretFile, false, content);
}

// A certificate file's content (no secret in it).
std::string ReadPublic(const Item& item, std::string* content) {
  return ReadChecked(item, false, kMaxCertificateFile, false, content);
}

void Wipe(std::string* s) {
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

// A credentials file holds a user JWT and the user's seed, each in its
// armour: the JWT is the line after its BEGIN line, the seed the line that
// reads as a user seed. False when either is missing.
bool CredentialsParts(const std::string& content, std::string* jwt, std::string* seed) {
  jwt->clear();
  seed->clear();
  const std::size_t begin = content.find("BEGIN NATS USER JWT");
  std::size_t start = 0;
  bool afterBegin = false;
  while (start < content.size() && (jwt->empty() || seed->empty())) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    std::string pub;
    TQbNKeyRole role;
    if (seed->empty() && TQbNKeyPublicFromSeed(line, &pub, &role) && role == TQbNKeyRole::kUser)
      *seed = line;
    else if (afterBegin && jwt->empty() && !line.empty() && line.front() != '-')
      *jwt = line;
    if (begin != std::string::npos && begin >= start && begin < end) afterBegin = true;
    Wipe(&line);
    start = end + 1;
  }
  return !jwt->empty() && !seed->empty();
}

// The handlers below read a credentials file again at every connect; a file
// that holds no JWT and seed should be named as such here, not reported as a
// refusal.
std::string CheckCredentials(const Item& item) {
  std::string content, jwt, seed;
  std::string error = ReadPrivate(item, &content);
  if (error.empty() && !CredentialsParts(content, &jwt, &seed))
    error = Named(item) +
            " is no credentials file (a user JWT and the user's NKey seed, each in its armour)";
  Wipe(&seed);
  Wipe(&content);
  return error;
}

std::string ReadLine(const Item& item, std::string* line) {
  std::string content;
  std::string error = ReadChecked(item, true, kMaxSecretFile, true, &content);
  if (error.empty()) {
    const std::size_t end = content.find_first_of("\r\n");
    line->assign(content, 0, end);
    if (line->empty()) error = Named(item) + " is empty: its first line is the secret";
  }
  if (!content.empty()) OPENSSL_cleanse(content.data(), content.size());
  return error;
}

std::string NatsError(const std::string& what, natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = what + ": " + natsStatus_GetText(s);
  if (last != nullptr && *last != '\0') text += std::string(" (") + last + ")";
  return text;
}

// The file a connection signs with, for the life of the process: libnats
// hands the closure to every connection made from the options and from their
// copies, and has no moment at which it could be freed. A tool names few.
struct SigningFile {
  Item item;
  bool credentials;  // a credentials file, else an NKey seed file
};

const SigningFile* Keep(const Item& item, bool credentials) {
  static std::mutex mutex;
  static auto* kept = new std::list<SigningFile>;  // callbacks may still run at exit
  std::lock_guard<std::mutex> lock(mutex);
  for (const SigningFile& f : *kept)
    if (f.item.value == item.value && f.item.source == item.source && f.credentials == credentials)
      return &f;
  kept->push_back({item, credentials});
  return &kept->back();
}

char* Copy(const std::string& text) {
  char* c = static_cast<char*>(std::malloc(text.size() + 1));
  if (c != nullptr) std::memcpy(c, text.c_str(), text.size() + 1);
  return c;
}

// The seed (and the JWT) of a signing file, read again at every connect, so
// that a rotated file applies at the next one.
std::string ReadSigningFile(const SigningFile& f, std::string* seed, std::string* jwt) {
  if (!f.credentials) return ReadLine(f.item, seed);
  std::string content, ignored;
  std::string error = ReadPrivate(f.item, &content);
  if (error.empty() && !CredentialsParts(content, jwt != nullptr ? jwt : &ignored, seed))
    error = Named(f.item) + " no longer holds a user JWT and the user's NKey seed";
  Wipe(&content);
  return error;
}

// libnats's own signing, for a seed file or a credentials file, sends
// CONNECT without a signature when the signature starts with a zero byte
// (its encoder takes that byte for the end of the data): the server refuses
// 1 connect in 256 as an authorization violation, and libnats gives the
// connection up as refused. These handlers sign without that.
natsStatus SignNonce(char** customErrTxt, unsigned char** signature, int* signatureLength,
                     const char* nonce, void* closure) {
  const auto& f = *static_cast<const SigningFile*>(closure);
  std::string seed, sig;
  std::string error = ReadSigningFile(f, &seed, nullptr);
  if (error.empty() && !TQbNKeySignNoLeadingZero(seed, nonce != nullptr ? nonce : "", &sig))
    error = Named(f.item) + " holds no NKey user seed that can sign";
  Wipe(&seed);
  if (!error.empty()) {
    *customErrTxt = Copy(error);
    return NATS_ERR;
  }
  *signature = static_cast<unsigned char*>(std::malloc(sig.size()));
  if (*signature == nullptr) return NATS_NO_MEMORY;
  std::memcpy(*signature, sig.data(), sig.size());
  *signatureLength = static_cast<int>(sig.size());
  return NATS_OK;
}

natsStatus UserJwt(char** userJWT, char** customErrTxt, void* closure) {
  const auto& f = *static_cast<const SigningFile*>(closure);
  std::string seed, jwt;
  const std::string error = ReadSigningFile(f, &seed, &jwt);
  Wipe(&seed);
  if (!error.empty()) {
    *customErrTxt = Copy(error);
    return NATS_ERR;
  }
  *userJWT = Copy(jwt);
  return *userJWT != nullptr ? NATS_OK : NATS_NO_MEMORY;
}

// Whether a URL of ours (scheme://host:port) names this machine's loopback:
// "localhost", 127.0.0.0/8 or ::1. A name that resolves there counts as
// elsewhere: what a name resolves to is up to whoever answers the lookup.
bool IsLoopbackUrl(const std::string& url) {
  const std::string host = TQbNatsUrlHost(url);
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool HasCredentials(const TQbNotifierCredentials& s) {
  return !s.creds.source.empty() || !s.nkey.source.empty() || !s.user.source.empty() ||
         !s.passwordFile.source.empty();
}

// How the connection's credentials travel: over TLS the files name (a CA or
// a client certificate), over TLS because they would leave this machine,
// or in plaintext (to loopback, or as allowPlaintext allows).
enum class Transit { kPlain, kPlainAllowed, kTlsGiven, kTlsRequired };

Transit TransitOf(const TQbNotifierCredentials& s, const std::string& url,
                  const std::vector<std::string>& servers) {
  if (!s.ca.source.empty() || !s.cert.source.empty()) return Transit::kTlsGiven;
  bool elsewhere = !IsLoopbackUrl(url);
  for (const auto& u : servers) elsewhere = elsewhere || !IsLoopbackUrl(u);
  if (!HasCredentials(s) || !elsewhere) return Transit::kPlain;
  return s.allowPlaintext.source.empty() ? Transit::kTlsRequired : Transit::kPlainAllowed;
}

// The system's CA store as OpenSSL finds it (SSL_CERT_FILE, else the
// distribution's bundle).
std::string SystemCaFile() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  return env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
}

// The local notifier: a loopback server with nothing else configured (no
// credentials, no TLS files, no further servers) is taken for the user's
// desktop-local notifier (local_credential.h).
bool IsLocalNotifier(const TQbNotifierCredentials& s, const std::string& url,
                     const std::vector<std::string>& servers) {
  return !HasCredentials(s) && s.ca.source.empty() && s.cert.source.empty() &&
         s.key.source.empty() && servers.empty() && IsLoopbackUrl(url);
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

}  // namespace

bool TQbNatsParseServers(const std::string& text, std::vector<std::string>* urls,
                         std::string* bad) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || std::isspace(static_cast<unsigned char>(text[i]))))
      ++i;
    std::size_t j = i;
    while (j < text.size() && text[j] != ',' && !std::isspace(static_cast<unsigned char>(text[j])))
      ++j;
    if (j == i) break;
    const std::string entry = text.substr(i, j - i);
    i = j;
    std::string scheme = "nats";
    std::string rest = entry;
    for (const char* s : {"nats://", "tls://"}) {
      if (rest.rfind(s, 0) == 0) {
        scheme = std::string(s, std::strlen(s) - 3);
        rest = rest.substr(std::strlen(s));
      }
    }
    const std::size_t colon = rest.rfind(':');
    bool ok = colon != std::string::npos && colon > 0;
    std::string host = ok ? rest.substr(0, colon) : "";
    const std::string port = ok ? rest.substr(colon + 1) : "";
    ok = ok && !port.empty() && port.size() <= 5;
    for (char c : port) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    ok = ok && std::atoi(port.c_str()) >= 1 && std::atoi(port.c_str()) <= 65535;
    if (ok && host.front() == '[') {
      ok = host.size() > 2 && host.back() == ']';
      for (std::size_t k = 1; ok && k + 1 < host.size(); ++k)
        ok = std::isxdigit(static_cast<unsigned char>(host[k])) || host[k] == ':' || host[k] == '.';
    } else {
      for (char c : host) ok = ok && IsHostChar(c);
    }
    if (!ok) {
      *bad = entry;
      return false;
    }
    out.push_back(scheme + "://" + host + ":" + port);
  }
  *urls = std::move(out);
  return true;
}

std::string TQbNatsUseSeedFile(natsOptions* opts, const std::string& path,
                               const std::string& source) {
  const Item item{path, source};
  std::string seed, pub;
  if (auto e = ReadLine(item, &seed); !e.empty()) return e;
  TQbNKeyRole role;
  const bool ok = TQbNKeyPublicFromSeed(seed, &pub, &role);
  Wipe(&seed);
  if (!ok || role != TQbNKeyRole::kUser)
    return Named(item) + " holds no NKey user seed (a line of 58 characters starting SU)";
  const SigningFile* f = Keep(item, false);
  if (natsStatus st =
          natsOptions_SetNKey(opts, pub.c_str(), SignNonce, const_cast<SigningFile*>(f));
      st != NATS_OK)
    return NatsError("cannot use " + Named(item), st);
  return "";
}

std::string TQbNatsReadSecretLine(const std::string& path, const std::string& source,
                                  std::string* line) {
  return ReadLine(Item{path, source}, line);
}

std::string TQbNatsApplySecurity(natsOptions* opts, const TQbNotifierCredentials& s,
                                 const std::string& url) {
  std::vector<std::string> servers;
  std::string bad;
  // The entry itself is not repeated: it may be a URL with a password.
  if (!TQbNatsParseServers(s.servers.value, &servers, &bad))
    return s.servers.source +
           " holds an entry that is not a host and port (host:port, nats://host:port or "
           "tls://host:port, no user or password)";
  natsStatus st;
  if (!servers.empty()) {
    // The repository's server first, then the further ones in their order.
    std::vector<const char*> list{url.c_str()};
    for (const auto& u : servers) list.push_back(u.c_str());
    if ((st = natsOptions_SetServers(opts, list.data(), static_cast<int>(list.size()))) != NATS_OK)
      return NatsError("cannot use the servers of " + s.servers.source, st);
    natsOptions_SetNoRandomize(opts, true);
  }
  if (IsLocalNotifier(s, url, servers)) {
    return TQbNatsUseLocalCredential(opts, url);
  }
  const int ways = !s.creds.source.empty() + !s.nkey.source.empty() +
                   (!s.user.source.empty() || !s.passwordFile.source.empty());
  if (ways > 1) {
    std::string names;
    for (const auto* item : {&s.creds, &s.nkey, &s.user, &s.passwordFile})
      if (!item->source.empty()) names += (names.empty() ? "" : ", ") + item->source;
    return "more than one way to authenticate is given (" + names + "): give one";
  }
  if (!s.creds.source.empty()) {
    if (auto e = CheckCredentials(s.creds); !e.empty()) return e;
    const SigningFile* f = Keep(s.creds, true);
    if ((st = natsOptions_SetUserCredentialsCallbacks(opts, UserJwt, const_cast<SigningFile*>(f),
                                                      SignNonce, const_cast<SigningFile*>(f))) !=
        NATS_OK)
      return NatsError("cannot use " + Named(s.creds), st);
  } else if (!s.nkey.source.empty()) {
    if (auto e = TQbNatsUseSeedFile(opts, s.nkey.value, s.nkey.source); !e.empty()) return e;
  } else if (!s.user.source.empty() || !s.passwordFile.source.empty()) {
    if (s.user.source.empty())
      return s.passwordFile.source +
             " is given without a user name (TQB_NOTIFIER_USER or setting NotifierUser)";
    if (s.passwordFile.source.empty())
      return s.user.source +
             " is given without a password file (TQB_NOTIFIER_PASSWORD_FILE or setting "
             "NotifierPasswordFile)";
    std::string password;
    if (auto e = ReadLine(s.passwordFile, &password); !e.empty()) return e;
    st = natsOptions_SetUserInfo(opts, s.user.value.c_str(), password.c_str());
    OPENSSL_cleanse(password.data(), password.size());
    if (st != NATS_OK) return NatsError("cannot use the user name of " + s.user.source, st);
  }
  if (s.cert.source.empty() != s.key.source.empty()) {
    const auto& given = s.cert.source.empty() ? s.key : s.cert;
    return given.source + " is given without its " +
           (s.cert.source.empty() ? "certificate (TQB_NOTIFIER_CERT or setting NotifierCertFile)"
                                  : "key (TQB_NOTIFIER_KEY or setting NotifierKeyFile)");
  }
  const Transit transit = TransitOf(s, url, servers);
  if (transit == Transit::kTlsGiven || transit == Transit::kTlsRequired) {
    if ((st = natsOptions_SetSecure(opts, true)) != NATS_OK) return NatsError("cannot use TLS", st);
  } else if (HasCredentials(s)) {
    // Members a server announces may lie elsewhere: credentials in
    // plaintext go to the servers named only.
    natsOptions_SetIgnoreDiscoveredServers(opts, true);
  }
  // Files are read here and handed over as text: libnats would open a path
  // again itself, and would wait for ever on a FIFO put there meanwhile.
  if (!s.ca.source.empty()) {
    std::string text;
    if (auto e = ReadPublic(s.ca, &text); !e.empty()) return e;
    if ((st = natsOptions_SetCATrustedCertificates(opts, text.c_str())) != NATS_OK)
      return NatsError("cannot load the CA certificates of " + Named(s.ca), st);
  } else if (transit != Transit::kPlain && transit != Transit::kPlainAllowed) {
    const Item system{SystemCaFile(), "the system's CA store"};
    const std::string why =
        transit == Transit::kTlsRequired
            ? "credentials go to a server other than loopback over TLS only, checked against "
            : "TLS checks the server against ";
    std::string text;
    if (auto e = ReadPublic(system, &text); !e.empty())
      return why + "the system's CA store, and " + e +
             ": name the CA (TQB_NOTIFIER_CA or setting NotifierCAFile)";
    if ((st = natsOptions_SetCATrustedCertificates(opts, text.c_str())) != NATS_OK)
      return NatsError(why + "the system's CA store, which cannot be loaded (" + system.value + ")",
                       st);
  }
  if (!s.cert.source.empty()) {
    std::string cert, key;
    if (auto e = ReadPublic(s.cert, &cert); !e.empty()) return e;
    if (auto e = ReadPrivate(s.key, &key); !e.empty()) return e;
    st = natsOptions_SetCertificatesChain(opts, cert.c_str(), key.c_str());
    Wipe(&key);
    if (st != NATS_OK)
      return NatsError(
          "cannot load the client certificate " + Named(s.cert) + " with " + Named(s.key), st);
  }
  return "";
}

std::string TQbNatsDescribeSecurity(const TQbNotifierCredentials& s, const std::string& url) {
  std::string d;
  if (!s.creds.source.empty())
    d = "credentials file " + Path(s.creds);
  else if (!s.nkey.source.empty())
    d = "NKey seed file " + Path(s.nkey);
  else if (!s.user.source.empty())
    d = "user " + s.user.value + ", password file " + Path(s.passwordFile);
  else
    d = "no credentials";
  std::vector<std::string> listedServers;
  std::string notListed;
  if (!url.empty() && TQbNatsParseServers(s.servers.value, &listedServers, &notListed) &&
      IsLocalNotifier(s, url, listedServers)) {
    return TQbNatsDescribeLocalCredential(url);
  }
  std::vector<std::string> servers;
  std::string bad;
  const bool listed = TQbNatsParseServers(s.servers.value, &servers, &bad);
  const Transit transit = TransitOf(s, url, servers);
  if (transit == Transit::kTlsGiven) {
    d += "; TLS";
    if (!s.ca.source.empty()) d += ", CA " + s.ca.value;
    if (!s.cert.source.empty()) d += ", client certificate " + s.cert.value;
  } else if (transit == Transit::kTlsRequired) {
    d += "; TLS (required for credentials to a server other than loopback), the system's CA store";
  } else if (transit == Transit::kPlainAllowed) {
    d += "; no TLS, as " + s.allowPlaintext.source + " allows";
  }
  if (listed && !servers.empty()) {
    d += "; further servers";
    for (const auto& u : servers) d += " " + u;
  }
  return d;
}

std::string TQbNatsSecureOptions(natsOptions* opts, const std::string& url,
                                 const TQbNotifierCredentials& credentials,
                                 std::string* description) {
  std::string problem = TQbNatsApplySecurity(opts, credentials, url);
  *description = TQbNatsDescribeSecurity(credentials, url);
  if (problem.empty())
    DxdgTrace("NATS: connecting to %s with %s\n", url.c_str(), description->c_str());
  std::vector<std::string> servers;
  std::string bad;
  if (problem.empty() && TQbNatsParseServers(credentials.servers.value, &servers, &bad) &&
      TransitOf(credentials, url, servers) == Transit::kPlainAllowed)
    DxdgTrace(
        "NATS: the credentials go to %s without TLS, as %s allows: for a try-out only, since "
        "anyone on the way can read them or use them again\n",
        url.c_str(), credentials.allowPlaintext.source.c_str());
  return problem;
}

std::string TQbNatsRefusedText(const std::string& url, const std::string& description) {
  if (description.find("local notifier") != std::string::npos)
    return TQbNatsLocalRefusedText(url, description);
  const bool tls = description.find("TLS") != std::string::npos;
  return "the notifier " + url + " did not accept this tool (" + description + "): " +
         (tls ? "it refused the credentials, or its certificate failed the TLS check (not signed "
                "by the CA given, "
                "or not naming the server's host)"
              : "it refused the credentials (authorization violation), or it demands TLS "
                "(TQB_NOTIFIER_CA)") +
         "; no broadcast goes out or comes in until the server is selected again";
}

void TQbNatsReport(const std::string& text) {
  DxdgTrace("NATS: %s\n", text.c_str());
  // Traces on standard error show it already.
  const char* trace = std::getenv("TQB_TRACE");
  if (trace == nullptr || *trace == '\0' || std::strcmp(trace, "0") == 0)
    std::fprintf(stderr, "tqbsvc: %s\n", text.c_str());
}
