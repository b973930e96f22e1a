// Running a notification server on this machine: where the nats-server
// binary is, the configuration it starts from, and the loopback ports it
// listens on. Header-only, for `tqb notifier` / `tqb demo` and for whatever
// starts a server of its own (the test and benchmark helpers).
//
// Contract callers rely on:
//  - NatsServerBinary() is the program TQB_NATS_SERVER names when it is set
//    and not empty, else the first executable of /usr/bin/nats-server,
//    /usr/sbin/nats-server (where the Debian package puts it) and
//    nats-server in a directory of PATH; empty when there is none.
//  - WriteNatsConfig writes a server that listens on 127.0.0.1:port only
//    and cuts off a client that has not taken what it was sent within 2 s.
//    maxPayload > 0 raises the server's maximum payload (nats-server takes it
//    only from a file) and raises max_pending along with it, to at least
//    64 MB and twice the payload: the server refuses a payload above
//    max_pending. An empty logFile leaves the log on standard error. A
//    jetStreamDir turns JetStream on with its store there (tools in durable
//    mode need it), bounded to maxFileStore (at most kLocalMaxFileStore,
//    the default; less where the file system holds less) on disk and
//    kLocalMaxMemoryStore in memory. An authToken makes the server admit
//    only clients that give it (local_credential.h).
//    False when the file could not be written.
//  - FreeLoopbackPort() is a port that was free on 127.0.0.1 a moment ago
//    (0 when none was found); another process may take it before it is used.
//  - LoopbackPortAccepts(port): a TCP connection to 127.0.0.1:port succeeds.
//  - TempDirectory: TMPDIR when it is set and not empty, else /tmp; false,
//    with a sentence naming the directory and what is wrong, when it does
//    not exist or is not a directory (where std::filesystem would throw).
//  - MakeTempDir(prefix): a new private directory <temp>/<prefix>XXXXXX;
//    false with the reason otherwise.
// REQUIRES: 1 <= port <= 65535 for WriteNatsConfig and LoopbackPortAccepts.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace tqbnotifier {

inline std::string NatsServerBinary() {
  const char* env = std::getenv("TQB_NATS_SERVER");
  if (env != nullptr && *env != '\0') return env;
  for (const char* p : {"/usr/bin/nats-server", "/usr/sbin/nats-server"})
    if (::access(p, X_OK) == 0) return p;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    if (colon > start) {
      std::string candidate = dirs.substr(start, colon - start) + "/nats-server";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = colon + 1;
  }
  return "";
}

// What a notifier of one desktop may keep: room for the streams of a few
// repositories in durable mode (each reserves 1 GiB), so that nothing fills
// the user's disk.
inline constexpr long long kLocalMaxFileStore = 8LL << 30;
inline constexpr long long kLocalMaxMemoryStore = 256LL << 20;

inline bool WriteNatsConfig(const std::string& path, int port, long maxPayload = 0,
                            const std::string& logFile = "", const std::string& jetStreamDir = "",
                            const std::string& authToken = "",
                            long long maxFileStore = kLocalMaxFileStore) {
  std::ofstream out(path, std::ios::trunc);
  out << "listen: \"127.0.0.1:" << port << "\"\n";
  // Hex digits only (TQbMakeLocalToken), so nothing in it is the file's syntax.
  if (!authToken.empty()) out << "authorization {\n  token: \"" << authToken << "\"\n}\n";
  // A tool that stops reading (a stopped or hung process) is cut off after
  // this, rather than the server's 10 s: until then the server throttles
  // whoever publishes to it.
  out << "write_deadline: \"2s\"\n";
  if (!logFile.empty()) out << "log_file: \"" << logFile << "\"\n";
  // Durable delivery (JetStream) keeps its streams here, across restarts.
  if (!jetStreamDir.empty())
    out << "jetstream {\n  store_dir: \"" << jetStreamDir << "\"\n  max_file_store: " << maxFileStore
        << "\n  max_memory_store: " << kLocalMaxMemoryStore << "\n}\n";
  if (maxPayload > 0) {
    long pending = 64L << 20;
    if (pending < 2 * maxPayload) pending = 2 * maxPayload;
    out << "max_payload: " << maxPayload << "\n";
    out << "max_pending: " << pending << "\n";
  }
  out.flush();
  if (!authToken.empty()) ::chmod(path.c_str(), 0600);
  return static_cast<bool>(out);
}

inline int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// A TCP connection to 127.0.0.1:port, or -1 when none could be made.
inline int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool LoopbackPortAccepts(int port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

inline bool TempDirectory(std::string* dir, std::string* error) {
  const char* env = std::getenv("TMPDIR");
  const bool fromEnv = env != nullptr && *env != '\0';
  const std::string path = fromEnv ? env : "/tmp";
  const std::string named = fromEnv ? "TMPDIR names " + path : path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error =
        named + (errno == ENOENT ? ", which does not exist"
                                 : ", which cannot be used: " + std::string(std::strerror(errno)));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = named + ", which is not a directory";
    return false;
  }
  *dir = path;
  return true;
}

inline bool MakeTempDir(const std::string& prefix, std::string* dir, std::string* error) {
  std::string base;
  if (!TempDirectory(&base, error)) return false;
  std::string tmpl = base + (base.empty() || base.back() != '/' ? "/" : "") + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    *error = "cannot create a temporary directory in " + base + ": " + std::strerror(errno);
    return false;
  }
  *dir = buf.data();
  return true;
}

}  // namespace tqbnotifier
