// tqb doctor: what a tool on this desktop needs, checked one line each, with
// what to do about whatever is missing.
//
// Each check reads what a tool would read and does what a tool would do:
// the settings root and the repository's server are asked of tqb itself (a
// child `tqb settings root`, `tqb repo show`), so they say exactly what
// every other command finds; the notifier is tried with a real round trip
// (a message this tool sends to its own name through the server and waits
// to receive); JetStream is what the server announces in its INFO line;
// credential files are checked for being there, readable and not readable
// by others. Nothing is changed. Exit status 0 when nothing failed, 1
// otherwise, 2 usage error.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "host.h"
#include "platform/client/local_notifier.h"
#include "platform/client/nats/nats_auth.h"
#include "platform/repos/redact.h"
#include "platform/x11/desktop_clipboard.h"
#include "settings/settings.h"

// Runs the checks in a fixed order, from the settings root to the repository, each printing its
// result through Ok, Skip or Fail. Only Fail raises g_failures, and Doctor turns that count into
// the exit status. The first three checks stand alone. CheckRepository is a chain: a child tqb
// names the server, --server may replace it, ServerAddress splits it into host and port, and these
// feed the credentials check, the round trip and the JetStream check. Some failures end that chain
// early, so the later links then print nothing.
extern char** environ;

namespace {

// An empty repo skips the notifier checks, and server is looked at only when repo is given.
struct DoctorOptions {
  std::string repo;
  std::string server;
  double timeout = 5;
};

// Shared by all checks and reset by Doctor. A plain int is enough because only the checks
// themselves call Fail; the window's handler touches nothing but an atomic flag.
int g_failures = 0;

void Ok(const std::string& what, const std::string& detail) {
  std::printf("ok    %s: %s\n", what.c_str(), detail.c_str());
}
void Skip(const std::string& what, const std::string& why) {
  std::printf("skip  %s: %s\n", what.c_str(), why.c_str());
}
void Fail(const std::string& what, const std::string& problem, const std::string& todo) {
  std::printf("FAIL  %s: %s; %s\n", what.c_str(), problem.c_str(), todo.c_str());
  ++g_failures;
}

// A status of -1 covers a pipe or spawn that failed as well as a child ended by a signal. Callers
// compare it with 0 only.
struct ChildResult {
  int status = -1;
  std::string out, err;
};

// This tqb run again with args, both outputs captured (they are short).
ChildResult RunSelf(const std::vector<std::string>& args) {
  ChildResult r;
  int out[2], err[2];
  // Close-on-exec covers the four original descriptors; the copies made by dup2 do not carry the
  // flag. The child therefore keeps its output on 1 and 2 alone, and both pipes reach their end
  // when it exits.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> all = {"tqb"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of all, so they are taken only after that vector is
  // complete; growing it afterwards could move the strings.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends are closed in this process by now. If they were still open, the pipes would
  // never report their end and the loop below would not finish.
  if (rc == 0) {
    // Both pipes are watched together. Reading one to its end first could hang: a child blocked on
    // a full second pipe would never close the first.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, -1) >= 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          // A negative descriptor makes poll ignore the entry, while the other pipe is still read.
          // The descriptor itself stays in out or err and is closed at the end.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  }
  ::close(out[0]);
  ::close(err[0]);
  return r;
}

// Text without a newline is taken whole, and empty text stays empty.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const std::string prefix = "tqb ";
  // "tqb repo show: why" reads as "why" here.
  const std::size_t colon = line.find(": ");
  // Only the first ": " is cut, and only after the "tqb " prefix. "tqb repo show: open: denied"
  // becomes "open: denied", while a plain path containing a colon is left as it is.
  if (line.rfind(prefix, 0) == 0 && colon != std::string::npos) line = line.substr(colon + 2);
  return line;
}

void CheckSettingsRoot() {
  const ChildResult r = RunSelf({"settings", "root"});
  if (r.status == 0) {
    // On success the child's standard output gives the root, and the first line of its standard
    // error, if there is one, is added in parentheses.
    std::string from = FirstLine(r.err);
    Ok("settings root", FirstLine(r.out) + (from.empty() ? "" : " (" + from + ")"));
  } else {
    Fail("settings root", FirstLine(r.err),
         "copy <prefix>/share/tqbsvc/vorkel.key beside tqb (every setting, the local port included, is "
         "ignored without it)");
  }
}

void CheckNatsServer() {
  const std::string binary = tqbnotifier::NatsServerBinary();
  if (!binary.empty() && ::access(binary.c_str(), X_OK) != 0)
    Fail("nats-server", "TQB_NATS_SERVER names " + binary + ", which is not an executable",
         "set it to the nats-server binary, or unset it");
  else if (!binary.empty())
    Ok("nats-server", binary + " (for tqb notifier and tqb demo)");
  else
    Fail("nats-server", "not found in /usr/bin, /usr/sbin or on PATH",
         "install the Debian package nats-server, or set TQB_NATS_SERVER to the binary");
}

void CheckDisplay() {
  const char* display = std::getenv("DISPLAY");
  const char* clipboard = std::getenv("TQB_CLIPBOARD");
  // Tested before DISPLAY, so this setting wins even where a display is set. Both cases are skips,
  // not failures, so a machine without a display can still end with status 0.
  if (clipboard != nullptr && std::string(clipboard) == "inproc") {
    Skip("display", "TQB_CLIPBOARD=inproc keeps the clipboard inside each process");
    return;
  }
  if (display == nullptr || *display == '\0') {
    Skip("display", "DISPLAY is not set: the clipboard stays inside each process (set DISPLAY to "
                    "copy and paste between tools)");
    return;
  }
  if (!tqbx11::DesktopClipboardDisplay().empty())
    Ok("display", std::string(display) + " answers: copy and paste reach other processes");
  else
    Fail("display", std::string(display) + " does not answer within 2 s",
         "start the X server (or XWayland) of that display, or unset DISPLAY");
}

// A file a tool reads a secret from: there, a regular file, readable, and
// neither group nor others may read or write it.
void CheckFile(const std::string& what, const TQbNatsSecurity::Item& item, bool secret) {
  // An item without a source is not configured and prints nothing. From here on the first problem
  // found returns, so one file gives one line.
  if (item.source.empty()) return;
  const std::string named = what + " from " + item.source;
  struct stat st {};
  // stat follows symbolic links, so the type and mode tested below are those of the target.
  if (::stat(item.value.c_str(), &st) != 0) {
    Fail(named, item.value + " does not exist", "fix " + item.source + " or create the file");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    Fail(named, item.value + " is not a regular file", "point " + item.source + " at the file itself");
    return;
  }
  if (::access(item.value.c_str(), R_OK) != 0) {
    Fail(named, item.value + " is not readable by this user",
         "chown it to the user that runs the tools (chown USER " + item.value + ")");
    return;
  }
  // The mask 077 keeps the bits of group and others: 0640 leaves 040 and fails, 0600 leaves 0 and
  // passes. An execute bit alone, as in 0610 or 0701, counts too.
  if (secret && (st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    Fail(named, item.value + " is mode " + mode + ", open to group or others (tools refuse it)",
         "chmod 600 " + item.value);
    return;
  }
  Ok(named, item.value + (secret ? ", readable by this user only" : ", readable"));
}

// An empty url means that no server is known; the options are then checked against the default
// local address.
void CheckCredentials(const std::string& url) {
  const TQbNatsSecurity security = TQbNatsReadSecurity();
  const bool any = !security.creds.source.empty() || !security.nkey.source.empty() ||
                   !security.user.source.empty() || !security.ca.source.empty() ||
                   !security.cert.source.empty() || !security.key.source.empty();
  if (!any) {
    Ok("credentials", "none configured (the desktop-local notifier needs none)");
  } else {
    CheckFile("credentials file", security.creds, true);
    CheckFile("NKey seed file", security.nkey, true);
    CheckFile("password file", security.passwordFile, true);
    CheckFile("client key", security.key, true);
    // Certificates are public, so only their presence, type and readability matter, not who else
    // can read them.
    CheckFile("client certificate", security.cert, false);
    CheckFile("CA certificate", security.ca, false);
  }
  if (!security.serversError.empty())
    Fail("NotifierServers", security.serversError, "list servers as host:port, separated by commas");
  // The same checks the client makes before it connects, as one sentence.
  natsOptions* opts = nullptr;
  // These options never open a connection. They exist only so that the security settings can be
  // applied to them, and are destroyed once the resulting sentence is held.
  if (natsOptions_Create(&opts) == NATS_OK) {
    const std::string why = TQbNatsApplySecurity(opts, security, url.empty() ? "nats://127.0.0.1:4222" : url);
    natsOptions_Destroy(opts);
    if (!why.empty()) Fail("credentials", why, "fix the variable or setting it names");
  }
}

// "host,port" as the binding selects it ("0,0": the desktop-local
// notifier) into host and port; false for anything else.
bool ServerAddress(const std::string& text, std::string* host, int* port) {
  // Splits at the last comma: "alpha,4222" gives host alpha and port 4222.
  const std::size_t comma = text.rfind(',');
  if (comma == std::string::npos) return false;
  *host = text.substr(0, comma);
  *port = std::atoi(text.c_str() + comma + 1);
  if (*host == "0" && *port == 0) {
    *host = "127.0.0.1";
    DWORD configured = 0;
    *port = SettingsReadDword("MAVLET61", "BroadcastLocalPort", &configured, 1) ? static_cast<int>(configured)
                                                                                : 53927;
  }
  // Text after the comma that is no number reads as 0 and is refused here, as is a port above
  // 65535. Host and port have been written even when this returns false.
  return !host->empty() && *port > 0 && *port < 65536;
}

// The server's INFO line (sent to every client before anything else), or
// "" when none came within the timeout.
std::string ServerInfo(const std::string& host, int port, int timeoutMs) {
  addrinfo hints{};
  // Naming the socket type keeps getaddrinfo from listing the same address once per type. The
  // family stays open, so IPv4 and IPv6 addresses are both tried.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return {};
  std::string line;
  for (addrinfo* a = found; a != nullptr && line.empty(); a = a->ai_next) {
    // With a non-blocking socket, connect returns at once and its result is not needed: a refused
    // connection wakes poll, the read then fails, and the next address gets its turn.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    ::connect(fd, a->ai_addr, a->ai_addrlen);
    // The deadline is set anew for each address, so a name with three silent addresses can take
    // three times timeoutMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string got;
    // The size limit ends the loop for a peer that keeps sending without a newline.
    while (got.find('\n') == std::string::npos && got.size() < 65536) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Five is the length of "INFO ", so the JSON text between it and the newline remains. A
    // carriage return at its end does no harm, as JSON parsing skips it as white space.
    if (got.rfind("INFO ", 0) == 0 && got.find('\n') != std::string::npos) line = got.substr(5, got.find('\n') - 5);
  }
  ::freeaddrinfo(found);
  return line;
}

// A non-empty environment variable decides alone: "1" turns the mode on, and another value such as
// "true" turns it off without a look at the setting. The setting counts as on only when it is
// exactly 1.
bool DurableMode() {
  const char* env = std::getenv("TQB_BROADCAST_DURABLE");
  if (env != nullptr && *env != '\0') return std::string(env) == "1";
  DWORD value = 0;
  return SettingsReadDword("MAVLET61", "BroadcastDurable", &value, 0) == 1 && value == 1;
}

void CheckJetStream(const std::string& host, int port, int timeoutMs) {
  const bool durable = DurableMode();
  const std::string info = ServerInfo(host, port, timeoutMs);
  const std::string where = host + ":" + std::to_string(port);
  if (info.empty()) {
    // Without durable mode a silent server is no JetStream problem, so nothing is printed.
    if (durable) Fail("JetStream", "the server at " + where + " sent no INFO", "start the notifier first");
    return;
  }
  bool jetstream = false;
  // Text that is not JSON, or a field of the wrong type, throws and leaves jetstream false, the
  // same as a server that does not announce it.
  try {
    const auto j = nlohmann::json::parse(info);
    jetstream = j.value("jetstream", false);
  } catch (const nlohmann::json::exception&) {
  }
  if (jetstream)
    Ok("JetStream", "the server at " + where + " has it" + (durable ? " (durable mode is on)" : ""));
  else if (durable)
    Fail("JetStream", "durable mode is on and the server at " + where + " has no JetStream",
         "run tqb notifier (it turns JetStream on) or enable JetStream on the server; until then "
         "delivery is at most once");
  else
    Ok("JetStream", "not at " + where + "; durable mode is off, so none is needed");
}

void CheckRepository(const DoctorOptions& o) {
  if (o.repo.empty()) {
    Skip("repository", "no --repo (or TQB_REPO) given: the notifier, JetStream and the credentials "
                       "for it are not tried");
    CheckCredentials("");
    return;
  }
  // The printed lines use this redacted form; the child and the binding below need the full
  // connection text.
  const std::string shown = ReposRedactConnection(o.repo);
  std::vector<std::string> args = {"repo", "show", "--repo", o.repo};
  const ChildResult show = RunSelf(args);
  std::string serverText;
  try {
    const auto j = nlohmann::json::parse(show.out.substr(0, show.out.find('\n')));
    if (j.value("bound", false) && j["server"].is_string()) serverText = j["server"].get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  // Reached when the child failed, when its first line could not be parsed, and when the
  // repository is not bound to a server. The credentials do not depend on the repository and are
  // still checked.
  if (show.status != 0 || serverText.empty()) {
    Fail("repository " + shown, FirstLine(show.err), "make one with tqb repo init, or fix the connection text");
    CheckCredentials("");
    return;
  }
  std::string why;
  // The override comes after the binding was read, so --server does not help a repository that is
  // not bound. The converted text has the same host,port form as the binding.
  if (!o.server.empty()) {
    serverText = TqbServerTextFromUrl(o.server, &why);
    if (serverText.empty()) {
      Fail("--server", why, "give nats://HOST[:PORT]");
      return;
    }
  }
  std::string host;
  int port = 0;
  // Noted before ServerAddress replaces 0,0 with a real address; afterwards the local notifier
  // could not be told from a server named explicitly. It selects the wording here and the advice
  // given on failure.
  const bool local = serverText == "0,0";
  ServerAddress(serverText, &host, &port);
  Ok("repository " + shown, std::string("bound; its tools meet at ") +
                                (local ? "the desktop-local notifier " : "") + host + ":" + std::to_string(port));
  CheckCredentials("nats://" + host + ":" + std::to_string(port));

  // The round trip: a message to this tool's own name goes out through the
  // server and comes back to its window.
  if (!o.server.empty()) TqbOverrideServer(serverText);
  // Comes before the window starts, because new threads inherit the signal mask, and after the
  // last RunSelf, so that those children do not start with the signals blocked.
  TqbBlockStopSignals();
  TqbInstallStderrMessageBox("tqb doctor");
  // Declared before the window, whose handler refers to it, so that it outlives the window on
  // every return path.
  std::atomic<bool> received{false};
  // The process id keeps two doctors running at once on this machine from sharing a name and
  // taking each other's message.
  const std::string name = "tqb-doctor-" + std::to_string(::getpid());
  TqbToolWindow window([&](CTQbBroadcastSvc& service, const COPYDATASTRUCT* cds) {
    if (TqbDeliveryKind() >= 0 && service.OnWmCopyData(0, reinterpret_cast<long>(cds), 0, 1)) received = true;
  });
  const std::string what = "notifier at " + host + ":" + std::to_string(port);
  if (!window.Start(name, &why)) {
    Fail(what, why, "see TQB_TRACE=1 tqb doctor");
    return;
  }
  std::unique_ptr<CSqlConnection> connection;
  // An empty why means the tool is bound. Otherwise the loop below does not run, subscribed stays
  // false and nothing is sent.
  why = TqbBindTool(window, connection, o.repo, CSqlNumber(), CSqlNumber(), CSqlNumber());
  const auto started = std::chrono::steady_clock::now();
  // One deadline covers both waits: with the default of 5 s, a subscription that took 1200 ms
  // leaves 3800 ms for the message. Binding is not counted, as the clock starts after it.
  const auto deadline = started + std::chrono::milliseconds(static_cast<long long>(o.timeout * 1000));
  const auto leftMs = [&] {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now()).count());
  };
  bool subscribed = false;
  // Nothing is sent until the flush succeeds, since a message published before the subscription is
  // in place could not come back. Slices of at most 500 ms let the deadline be looked at between
  // tries.
  while (why.empty() && leftMs() > 0 && !subscribed)
    subscribed = TQbBroadcastSvcFlush(window.Service(), std::min(leftMs(), 500)) == 1;
  if (subscribed) {
    window.Run([&] {
      CTQbBroadcastSvc& service = window.Service();
      // The target is added before the broadcast so that the log goes to this tool's name. The
      // values in the entry are arbitrary: the handler notes the arrival and does not look at
      // them.
      service.AddTarget(name.c_str());
      CSqlNumber element(1), type(1);
      service.AddLogEntry(element, type, static_cast<TQbOpType>(1));
      service.BroadcastLog(nullptr, 0, 0);
    });
    // The wait for a stop signal is also the pause between looks at received, and a signal ends
    // the loop before the deadline.
    while (!received && leftMs() > 0 && TqbWaitForStopSignal(20) == 0) {
    }
  }
  // Taken before the teardown, so the time reported covers the subscription and the delivery only.
  const long long took = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - started).count();
  // The window stops first, because its service was bound together with this connection and must
  // not be delivering when the connection goes.
  window.Stop();
  connection.reset();
  const std::string start = local ? "start it: tqb notifier, or systemctl --user enable --now tqb-notifier"
                                  : "check that the server runs and that this machine reaches it";
  // The order matters: a failed binding also leaves subscribed and received false, so the earliest
  // cause is tested first.
  if (!why.empty())
    Fail(what, why, start);
  else if (!subscribed)
    Fail(what, "did not answer within " + std::to_string(static_cast<int>(o.timeout)) + " s", start);
  else if (!received)
    Fail(what, "took a message for this tool but did not deliver it back within the timeout",
         "look at the server's log (its permissions for this repository)");
  else
    Ok(what, "a message to this tool came back through it (" + std::to_string(took) + " ms)");
  // Uses a connection of its own and a fixed 2 s, independent of --timeout, and runs after a
  // failed round trip as well.
  CheckJetStream(host, port, 2000);
}

int Doctor(const DoctorOptions& o) {
  g_failures = 0;
  CheckSettingsRoot();
  CheckNatsServer();
  CheckDisplay();
  CheckRepository(o);
  std::fflush(stdout);
  return g_failures == 0 ? 0 : 1;
}

const TqbCommand kDoctorCommand(85, [](CLI::App& app, int* exitCode) {
  // Shared ownership, because the parser writes into these options and the callback reads them
  // after this function has returned.
  auto o = std::make_shared<DoctorOptions>();
  CLI::App* cmd = app.add_subcommand(
      "doctor",
      "Check what the tools of this desktop need, one line each: the settings root, nats-server,\n"
      "the X display, and with --repo the repository, a round trip through its notifier, JetStream\n"
      "for durable mode and the credential files (there, readable, not readable by others).\n"
      "Each line is \"ok\", \"skip\" (not tried, and why) or \"FAIL\" with what to do.\n"
      "Exit status: 0 nothing failed, 1 something did, 2 usage error.");
  cmd->add_option("--repo", o->repo, "connection: a file path, sqlite:PATH or postgresql://...");
  cmd->add_option("--server", o->server,
                  "try another notification server than the repository's NOTIFIER: nats://HOST[:PORT]");
  // Zero and negative values are refused while parsing, so the deadline of the round trip lies
  // after its start.
  cmd->add_option("--timeout", o->timeout, "seconds to wait for the round trip (default 5)")
      ->check(CLI::PositiveNumber);
  cmd->callback([o, exitCode] { *exitCode = Doctor(*o); });
});

}  // namespace
