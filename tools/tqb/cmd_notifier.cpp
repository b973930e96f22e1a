// tqb notifier: the desktop-local notification server, in the foreground.
//
// Runs nats-server on 127.0.0.1 from a configuration file written into a
// temporary directory of its own: nats-server takes max_payload only from a
// file, and the payload is raised so that a list of 9999 elements
// (206 + 470 * 9999 bytes) travels in one message (clients cut larger texts
// into parts anyway). The port is --port, else the machine-wide setting
// "BroadcastLocalPort" under MAVLET61, else 53927: the port every tool's
// client looks at for "0,0". SIGINT and SIGTERM are passed on to the server;
// once it has gone tqb removes the directory and exits with 128 + the signal
// when it was interrupted, else with the server's exit status.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "command.h"
#include "platform/client/local_notifier.h"
#include "settings/settings.h"

extern char** environ;

namespace {

constexpr int kDefaultPort = 53927;
constexpr long kMaxPayload = 8L << 20;  // above 206 + 470 * 9999 = 4699736

volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_signal = 0;  // the last SIGINT or SIGTERM we were sent

void Forward(int sig) {
  g_signal = sig;
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

int SettingsPort() {
  DWORD value = 0;
  if (SettingsReadDword("MAVLET61", "BroadcastLocalPort", &value, 1) == 1 && value >= 1 && value <= 65535)
    return static_cast<int>(value);
  return kDefaultPort;
}

int RunNotifier(int port) {
  if (port == 0) port = SettingsPort();
  const std::string binary = tqbnotifier::NatsServerBinary();
  if (binary.empty()) {
    std::fprintf(stderr, "tqb notifier: nats-server not found (install the nats-server package or set TQB_NATS_SERVER)\n");
    return 1;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tqb-notifier-XXXXXX").string();
  std::vector<char> dirBuf(tmpl.begin(), tmpl.end());
  dirBuf.push_back('\0');
  if (::mkdtemp(dirBuf.data()) == nullptr) {
    std::fprintf(stderr, "tqb notifier: cannot create a temporary directory: %s\n", std::strerror(errno));
    return 1;
  }
  const std::string dir = dirBuf.data();
  const std::string conf = dir + "/notifier.conf";
  if (!tqbnotifier::WriteNatsConfig(conf, port, kMaxPayload)) {
    std::fprintf(stderr, "tqb notifier: cannot write %s\n", conf.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }

  struct sigaction sa {};
  sa.sa_handler = Forward;
  sigemptyset(&sa.sa_mask);
  struct sigaction oldInt {}, oldTerm {};
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);

  // The server gets default signal handling and a process group of its own,
  // so that a Ctrl-C reaches it once, through us.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string bin = binary, flag = "-c", confArg = conf;
  char* argv[] = {bin.data(), flag.data(), confArg.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  int exitCode = 1;
  if (rc != 0) {
    std::fprintf(stderr, "tqb notifier: cannot start %s: %s\n", binary.c_str(), std::strerror(rc));
  } else {
    g_child = pid;
    // A signal that came while the server was being started found no one
    // to pass it on to.
    if (g_signal != 0) ::kill(pid, g_signal);
    std::fprintf(stderr, "tqb notifier: nats-server on 127.0.0.1:%d (pid %d), Ctrl-C to stop\n", port,
                 static_cast<int>(pid));
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    g_child = 0;
    if (w == pid) {
      if (WIFEXITED(status)) exitCode = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) exitCode = 128 + WTERMSIG(status);
    }
    // Interrupted, we end as a foreground program ended by that signal
    // would (130 after Ctrl-C, 143 after SIGTERM): nats-server's own status
    // after a signal is 0 or 1 depending on how far it had got.
    if (g_signal != 0) exitCode = 128 + g_signal;
  }
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return exitCode;
}

const TqbCommand kNotifierCommand(90, [](CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand(
      "notifier",
      "Run the desktop-local notification server (nats-server on 127.0.0.1) in the foreground\n"
      "until interrupted. Tools whose repository names no notifier reach one another through it.\n"
      "The port: --port, else the machine-wide setting BroadcastLocalPort under MAVLET61, else 53927.\n"
      "Exit status: 130 after Ctrl-C, 143 after SIGTERM; otherwise the server's (1 when it cannot\n"
      "be started); 2 usage error.");
  auto port = std::make_shared<int>(0);
  cmd->add_option("--port", *port, "port to listen on")->check(CLI::Range(1, 65535));
  cmd->callback([port, exitCode] { *exitCode = RunNotifier(*port); });
});

}  // namespace
