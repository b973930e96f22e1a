/*
 * Runs a private PostgreSQL server for the tests. Start finds the binaries, makes a temporary
 * directory, runs initdb to completion, launches postgres on a free loopback port and tries
 * connections until one succeeds. Its steps fill m_dir, m_port and m_pid as they go, and the
 * destructor uses what has been set, so it also cleans up after a Start that failed halfway. Uri
 * depends on m_port and is meaningful only once Start has chosen it.
 */
#include "platform/repos/pg_server.h"

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/repos/sqlconnection.h"

extern char** environ;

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

// Binds to port 0 so that the kernel picks a port, then closes the socket to leave that port to
// postgres. Returns 0 on failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// Starts argv (as "nobody" when we are root); returns the child's pid.
pid_t Spawn(std::vector<std::string> args, const std::string& logFile) {
  if (geteuid() == 0) {
    passwd* pw = getpwnam("nobody");
    if (pw == nullptr) return -1;
    // PostgreSQL refuses to run as root. setpriv replaces itself with the command, so the pid
    // returned is still that of the program itself.
    std::vector<std::string> wrap = {"/usr/bin/setpriv", "--reuid=" + std::to_string(pw->pw_uid),
                                     "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", "--"};
    args.insert(args.begin(), wrap.begin(), wrap.end());
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so they are taken after the insertion above, which
  // may move them.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

bool PgServer::Start(std::string* why) {
  const std::string bin = FindPgBin();
  if (bin.empty()) {
    *why = "PostgreSQL server binaries (initdb, postgres) not found below /usr/lib/postgresql";
    return false;
  }
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/tqb-pg-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *why = "cannot make a temporary directory";
    return false;
  }
  m_dir = pattern;
  if (geteuid() == 0) {
    passwd* pw = getpwnam("nobody");
    if (pw == nullptr || chown(m_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      *why = "cannot hand the temporary directory to nobody";
      return false;
    }
  }
  const std::string data = m_dir + "/data";
  const std::string log = m_dir + "/server.log";
  // With "trust" the server asks for no password, which is why Uri carries none.
  pid_t init = Spawn({bin + "/initdb", "-D", data, "-U", "tqb", "-A", "trust", "--no-sync", "-E", "UTF8"}, log);
  int status = 0;
  if (init < 0 || waitpid(init, &status, 0) != init || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *why = "initdb failed (see " + log + ")";
    return false;
  }
  m_port = FreePort();
  m_pid = Spawn({bin + "/postgres", "-D", data, "-p", std::to_string(m_port), "-c", "listen_addresses=127.0.0.1",
                 "-c", "unix_socket_directories=" + m_dir, "-c", "fsync=off"},
                log);
  if (m_pid < 0) {
    *why = "cannot start postgres";
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    CSqlConnection probe;
    if (probe.connect(Uri().c_str()) == 0) return true;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      // The child has been reaped and its pid may be reused, so the destructor must not signal it.
      m_pid = -1;
      *why = "postgres exited at start (see " + log + ")";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *why = "postgres did not accept connections within 30 seconds";
  return false;
}

std::string PgServer::Uri() const {
  return "postgresql://tqb@127.0.0.1:" + std::to_string(m_port) + "/postgres";
}

PgServer::~PgServer() {
  if (m_pid > 0) {
    // SIGINT: the server's fast shutdown; its children go with it.
    kill(m_pid, SIGINT);
    int status = 0;
    // Waits up to 100 times 100 ms, about ten seconds, before resorting to SIGKILL.
    for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // If the loop has already reaped the server, waitpid gives -1 here, not 0, and no second
    // signal is sent.
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
  }
  if (!m_dir.empty()) {
    // With an error code remove_all reports failures there instead of throwing a filesystem error
    // out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
}

}  // namespace repos_test
