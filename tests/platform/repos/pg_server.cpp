// A fresh cluster (initdb) in a directory below /tmp, and postgres on a free
// 127.0.0.1 port with its socket in that directory, both run through
// support/server_process.h. Run as root, both run as "nobody", which must
// reach the directory: hence /tmp itself rather than a TMPDIR that may be
// private to root.
#include "platform/repos/pg_server.h"

#include <glob.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/client/local_notifier.h"
#include "platform/repos/sqlconnection.h"

namespace repos_test {
namespace {

std::string FindPgBin() {
  glob_t g{};
  std::string found;
  if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
    // glob sorts its matches, so with versions 14 and 16 installed the last one is 16. The parent
    // path is the bin directory.
    found = std::filesystem::path(g.gl_pathv[g.gl_pathc - 1]).parent_path();
  }
  globfree(&g);
  return found;
}

}  // namespace

bool PgServer::Start(std::string* why) {
  const std::string bin = FindPgBin();
  if (bin.empty()) {
    *why = "PostgreSQL server binaries (initdb, postgres) not found below /usr/lib/postgresql";
    return false;
  }
  char pattern[] = "/tmp/tqb-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *why = "cannot make a temporary directory";
    return false;
  }
  m_dir = pattern;
  tqbtest::ServerProcess::Options options;
  if (geteuid() == 0) {
    passwd* pw = getpwnam("nobody");
    if (pw == nullptr || chown(m_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *why = "cannot hand the temporary directory to nobody";
      return false;
    }
    options.uid = pw->pw_uid;
    options.gid = pw->pw_gid;
  }
  const std::string data = m_dir + "/data";
  const std::string log = m_dir + "/server.log";
  options.output = log;
  // SIGINT: the server's fast shutdown; its children go with it.
  options.deathSignal = SIGINT;
  options.stopSignal = SIGINT;
  options.stopGrace = std::chrono::seconds(10);
  {
    tqbtest::ServerProcess init;
    if (!init.Start({bin + "/initdb", "-D", data, "-U", "tqb", "-A", "trust", "--no-sync", "-E", "UTF8"},
                    options, why)) {
      return false;
    }
    const std::optional<int> status = init.WaitForExit(std::chrono::minutes(5));
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      *why = "initdb failed (see " + log + ")";
      return false;
    }
  }
  // Another process may take the port between its choice and the server's
  // start: then the server leaves at once, and another port is tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    m_port = tqbnotifier::FreeLoopbackPort();
    if (!m_process.Start({bin + "/postgres", "-D", data, "-p", std::to_string(m_port), "-c",
                          "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + m_dir, "-c",
                          "fsync=off"},
                         options, why)) {
      return false;
    }
    auto accepts = [this] {
      CSqlConnection probe;
      return probe.connect(Uri().c_str()) == 0;
    };
    if (m_process.WaitReady(accepts, std::chrono::seconds(30), "postgres", why)) return true;
    *why += " (see " + log + ")";
    if (!m_process.ExitedAtStart()) break;
  }
  return false;
}

std::string PgServer::Uri() const {
  return "postgresql://tqb@127.0.0.1:" + std::to_string(m_port) + "/postgres";
}

PgServer::~PgServer() {
  m_process.Stop();
  if (!m_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
}

}  // namespace repos_test
