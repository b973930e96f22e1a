// The desktop-local notifier's credential (see local_credential.h).
//
// Every file here is opened without following a link and without waiting
// on a FIFO, and checked through the descriptor it was opened as, so that
// what is checked is what is read. The token is written to a name of its
// own first and renamed into place, so a tool never reads half a token.
#include "platform/client/local_credential.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

constexpr std::size_t kTokenBytes = 32;

std::string TokenPath(const std::string& dir, int port) {
  return dir + "/notifier-" + std::to_string(port) + ".token";
}

bool IsToken(const std::string& text) {
  if (text.size() != 2 * kTokenBytes) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The file's first line, after the checks of a private file of this user.
bool ReadPrivateLine(const std::string& path, std::string* line, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      error->clear();
    } else if (errno == ELOOP) {
      *error = path + " is a symbolic link, not the local notifier's credential";
    } else {
      *error = "cannot open " + path + ": " + std::strerror(errno);
    }
    return false;
  }
  struct stat st {};
  bool ok = false;
  if (::fstat(fd, &st) != 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *error = path + " is not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    *error = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  } else if ((st.st_mode & 077) != 0) {
    *error = path + " is accessible by group or others";
  } else {
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
    } else {
      line->assign(buf, static_cast<std::size_t>(n));
      line->resize(line->find_first_of("\r\n") == std::string::npos ? line->size()
                                                                    : line->find_first_of("\r\n"));
      ok = true;
    }
    OPENSSL_cleanse(buf, sizeof buf);
  }
  ::close(fd);
  return ok;
}

// One line of /proc/net/tcp or tcp6: its local address (an IPv4 address
// as the IPv6 address it maps to), its local port and state, and its owner.
bool ParseSocketLine(const std::string& line, bool v6, in6_addr* address, int* port, int* state,
                     uid_t* uid) {
  char local[80] = {}, remote[80] = {};
  unsigned st = 0;
  unsigned long owner = 0;
  // sl local rem st tx:rx tr:when retrnsmt uid
  if (std::sscanf(line.c_str(), " %*s %79s %79s %x %*s %*s %*s %lu", local, remote, &st, &owner) !=
      4)
    return false;
  const char* colon = std::strrchr(local, ':');
  if (colon == nullptr) return false;
  const std::string hex(local, static_cast<std::size_t>(colon - local));
  *port = static_cast<int>(std::strtoul(colon + 1, nullptr, 16));
  *state = static_cast<int>(st);
  *uid = static_cast<uid_t>(owner);
  // The kernel prints each 32-bit word of the address as the number this
  // machine keeps it as: its bytes in memory are the address's.
  const std::size_t words = v6 ? 4 : 1;
  if (hex.size() != 8 * words) return false;
  std::memset(address, 0, sizeof *address);
  unsigned char* bytes = address->s6_addr;
  if (!v6) {
    bytes[10] = bytes[11] = 0xff;
    bytes += 12;
  }
  for (std::size_t i = 0; i < words; ++i) {
    const auto word =
        static_cast<std::uint32_t>(std::strtoul(hex.substr(8 * i, 8).c_str(), nullptr, 16));
    std::memcpy(bytes + 4 * i, &word, 4);
  }
  return true;
}

// The addresses whose sockets take connections to host: the host's own
// (both loopback addresses for "localhost") and the wildcards.
std::vector<in6_addr> AddressesServing(const std::string& host) {
  std::vector<in6_addr> all(2);  // :: and ::ffff:0.0.0.0
  all[1].s6_addr[10] = all[1].s6_addr[11] = 0xff;
  auto add4 = [&](const char* text) {
    in6_addr a{};
    a.s6_addr[10] = a.s6_addr[11] = 0xff;
    if (::inet_pton(AF_INET, text, a.s6_addr + 12) == 1) all.push_back(a);
  };
  auto add6 = [&](const char* text) {
    in6_addr a{};
    if (::inet_pton(AF_INET6, text, &a) == 1) all.push_back(a);
  };
  if (host == "localhost") {
    add4("127.0.0.1");
    add6("::1");
  } else {
    add4(host.c_str());
    add6(host.c_str());
  }
  return all;
}

}  // namespace

bool TQbLocalRuntimeDir(bool create, std::string* dir, std::string* error) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::string path;
  if (xdg != nullptr && *xdg != '\0') {
    path = std::string(xdg) + "/vorkel";
  } else {
    // Where the notifier keeps its store too; the leaf is ours alone.
    std::string base;
    if (state != nullptr && *state != '\0')
      base = state;
    else if (home != nullptr && *home != '\0')
      base = std::string(home) + "/.local/state";
    if (base.empty()) {
      *error = "none of XDG_RUNTIME_DIR, XDG_STATE_HOME and HOME is set";
      return false;
    }
    if (create) {
      std::error_code ec;
      std::filesystem::create_directories(base + "/vorkel", ec);
    }
    path = base + "/vorkel/credentials";
  }
  if (create && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "cannot make " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT && !create) {
      error->clear();
    } else {
      *error = "cannot use " + path + ": " + std::strerror(errno);
    }
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = path + " is not a directory";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *error = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    *error = path + " is accessible by group or others";
    return false;
  }
  *dir = path;
  return true;
}

bool TQbMakeLocalToken(int port, std::string* path, std::string* token, std::string* error) {
  unsigned char raw[kTokenBytes];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("no random bytes for the local notifier's credential: ") +
               std::strerror(errno);
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  token->clear();
  for (unsigned char b : raw) {
    token->push_back(kHex[b >> 4]);
    token->push_back(kHex[b & 15]);
  }
  OPENSSL_cleanse(raw, sizeof raw);
  std::string temp;
  int fd = -1;
  // Again when the directory went between making it and writing into it
  // (the last notifier of another port leaving).
  for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
    std::string dir;
    if (!TQbLocalRuntimeDir(true, &dir, error)) return false;
    *path = TokenPath(dir, port);
    temp = *path + ".new-" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != ENOENT) break;
  }
  if (fd < 0) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  const std::string line = *token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                       ::fsync(fd) == 0;
  const int writeErrno = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path->c_str()) != 0) {
    *error = "cannot write " + *path + ": " + std::strerror(written ? errno : writeErrno);
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void TQbRemoveLocalToken(const std::string& path, const std::string& token) {
  std::string held, error;
  if (ReadPrivateLine(path, &held, &error) && held == token) ::unlink(path.c_str());
  if (!held.empty()) OPENSSL_cleanse(held.data(), held.size());
  // The directory outside the runtime directory goes with its last
  // notifier, as the session would clear the runtime directory; rmdir
  // leaves a directory that still holds something.
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg == nullptr || *xdg == '\0') {
    const std::string dir = path.substr(0, path.rfind('/'));
    if (::rmdir(dir.c_str()) == 0) ::rmdir(dir.substr(0, dir.rfind('/')).c_str());
  }
}

bool TQbReadLocalToken(int port, std::string* token, std::string* path, std::string* error) {
  std::string dir;
  if (!TQbLocalRuntimeDir(false, &dir, error)) {
    path->clear();
    return false;
  }
  *path = TokenPath(dir, port);
  if (!ReadPrivateLine(*path, token, error)) return false;
  if (!IsToken(*token)) {
    OPENSSL_cleanse(token->data(), token->size());
    token->clear();
    *error = *path + " holds no local notifier credential";
    return false;
  }
  return true;
}

bool TQbLoopbackPortOwners(const std::string& host, int port, std::set<uid_t>* owners) {
  owners->clear();
  const std::vector<in6_addr> serving = AddressesServing(host);
  bool read = false;
  for (const bool v6 : {false, true}) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    if (!in) continue;
    read = true;
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      in6_addr address{};
      int p = 0, state = 0;
      uid_t uid = 0;
      // 01: established, 0A: listening. Sockets in other states (a
      // connection closing, or waiting in TIME_WAIT) show uid 0 whoever
      // had them.
      if (!ParseSocketLine(line, v6, &address, &p, &state, &uid) || p != port ||
          (state != 0x01 && state != 0x0A))
        continue;
      for (const in6_addr& a : serving)
        if (std::memcmp(&a, &address, sizeof a) == 0) owners->insert(uid);
    }
  }
  return read;
}
