// tqb notifier: a notification server in the foreground.
//
// Runs nats-server from a configuration file written into a temporary
// directory of its own: nats-server takes max_payload only from a file, and
// the payload is raised so that a list of 9999 elements (206 + 470 * 9999
// bytes) travels in one message (clients cut larger texts into parts anyway).
//
// Without options it is the desktop-local notifier: 127.0.0.1, the port of
// --port, else the machine-wide setting "BroadcastLocalPort" under MAVLET61,
// else 53927, the port every tool's client looks at for "0,0". It admits
// only the user who started it: a token made at start in that user's
// runtime directory (local_credential.h), which the user's tools read and
// nobody else can. --listen,
// --tls-*, --shared and --cluster make it a notifier for several machines
// (notifier_config.h says what the shared state directory holds), and
// `tqb notifier add-repo` admits a repository's tools to one.
//
// The server is the child of this process's main thread and is asked to die
// with it (PR_SET_PDEATHSIG), so a notifier killed outright (SIGKILL, OOM)
// takes its server along instead of leaving the port held. The temporary
// directory names its owner (pid and start time); a directory whose owner
// has gone is removed at the next start. notifier_supervise.h keeps the
// server within bounds: SIGINT and SIGTERM are passed on to it and it is
// killed after a grace period, a server that stops answering is killed and
// started again, and the store gets a limit its file system can hold.
// SIGHUP writes the configuration afresh (repositories added or removed
// meanwhile) and has the server reload it. Once the server has gone tqb
// removes the directory and exits with 128 + the signal when it was
// interrupted, else with the server's exit status.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "notifier_advisories.h"
#include "notifier_config.h"
#include "notifier_exposure.h"
#include "notifier_run.h"
#include "platform/client/local_credential.h"
#include "notifier_supervise.h"
#include "platform/client/local_notifier.h"
#include "platform/client/nats/nats_durable.h"
#include "settings/settings.h"

extern char** environ;

namespace {

constexpr int kDefaultPort = 53927;
constexpr long kMaxPayload = 8L << 20;  // above 206 + 470 * 9999 = 4699736
constexpr const char* kDirPrefix = "tqb-notifier-";
constexpr const char* kOwnerFile = "owner";

int SettingsPort() {
  DWORD value = 0;
  if (SettingsReadDword("MAVLET61", "BroadcastLocalPort", &value, 1) == 1 && value >= 1 &&
      value <= 65535)
    return static_cast<int>(value);
  return kDefaultPort;
}

// Field 22 of /proc/<pid>/stat: with the pid, it names one process for good.
std::string StartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return "";
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  return field;
}

// Removes the directories of notifiers of this user that have gone; a
// directory without an owner file (another version, or one being made
// right now) is left alone.
void RemoveStaleDirectories(const std::string& temp) {
  DIR* d = ::opendir(temp.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(kDirPrefix, 0) != 0) continue;
    const std::string path = temp + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      continue;
    std::ifstream owner(path + "/" + kOwnerFile);
    long pid = 0;
    std::string start;
    if (!(owner >> pid >> start) || pid <= 0) continue;
    const bool alive = StartTime(static_cast<pid_t>(pid)) == start;
    if (!alive) stale.push_back(path);
  }
  ::closedir(d);
  for (const auto& path : stale) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
}

// JetStream's store for tools in durable mode: --store, else one per port
// in the state directory, outside the temporary directory, so that a
// notifier restarted on the same port still holds what it had taken and
// its streams go on from the sequences its tools last saw. Empty (no
// JetStream), with *why, when there is no state directory or the store
// cannot be made.
std::string JetStreamDir(const std::string& store, int port, bool create, std::string* why) {
  std::string dir = store;
  if (dir.empty()) {
    const char* state = std::getenv("XDG_STATE_HOME");
    const char* home = std::getenv("HOME");
    const std::string base = state != nullptr && *state != '\0' ? state
                             : home != nullptr && *home != '\0'
                                 ? std::string(home) + "/.local/state"
                                 : std::string();
    if (base.empty()) {
      *why = "neither XDG_STATE_HOME nor HOME is set (give --store DIR)";
      return "";
    }
    dir = base + "/vorkel/notifier-" + std::to_string(port) + "/jetstream";
  }
  if (!create) return dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    *why = "cannot create " + dir + ": " + ec.message();
    return "";
  }
  return dir;
}

// Routes over TLS (notifier_config.h), which a cluster that leaves this
// machine needs.
void AddRouteTlsOptions(CLI::App* cmd, std::string* ca, std::string* cert, std::string* key) {
  cmd->add_option("--route-ca", *ca,
                  "CA (PEM) of the members' certificates: routes use TLS, and each member must "
                  "show a certificate for the DNS name the others list it by in --routes");
  cmd->add_option("--route-cert", *cert,
                  "this member's certificate for routes (PEM; default --tls-cert), for its name "
                  "in the other members' --routes");
  cmd->add_option("--route-key", *key, "the route certificate's key (default --tls-key)");
}

// A cluster member's default name: stable across restarts and distinct
// for members on one machine.
std::string DefaultServerName(int port) {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') std::strcpy(host, "localhost");
  return std::string(host) + "-" + std::to_string(port);
}

struct Options {
  int port = 0;
  std::string listen;
  std::string tlsCert, tlsKey, tlsCa;
  std::string routeCa, routeCert, routeKey;
  std::string shared;
  std::string cluster;
  std::string advertise;
  std::vector<std::string> routes;
  std::string clusterName = "tqb";
  std::string serverName;
  std::string store;
  bool printConfig = false;
  bool insecure = false;
  double healthSeconds = 2;  // notifier_supervise.h
  double stopSeconds = 10;
  std::int64_t streamBytes = 0;  // --stream-size; 0: sized to the store
};

// A shared notifier keeps its store in its state directory unless told
// otherwise, under DIR/jetstream where `tqb notifier add-repo` measures it
// too: one per port, since members of a cluster on one machine may share
// the state directory, and two servers in one store corrupt it.
std::string StoreFor(const Options& o, int port) {
  if (!o.store.empty() || o.shared.empty()) return o.store;
  return o.shared + "/jetstream/" + std::to_string(port);
}

bool BuildConfig(const Options& o, NotifierServerConfig* c, std::string* error) {
  c->maxPayload = kMaxPayload;
  c->streamBytes = kTQbStreamMaxBytes;
  if (!o.listen.empty()) {
    if (o.port != 0) {
      *error = "--listen and --port exclude one another";
      return false;
    }
    if (!ParseHostPort(o.listen, &c->listenHost, &c->port)) {
      *error = "--listen " + o.listen + " is not a host and port";
      return false;
    }
  } else {
    c->port = o.port != 0 ? o.port : SettingsPort();
  }
  c->tlsCert = o.tlsCert;
  c->tlsKey = o.tlsKey;
  c->tlsCa = o.tlsCa;
  c->routeCa = o.routeCa;
  c->routeCert = o.routeCert;
  c->routeKey = o.routeKey;
  c->sharedDir = o.shared;
  c->clusterListen = o.cluster;
  c->advertise = o.advertise;
  c->routes = o.routes;
  c->clusterName = o.clusterName;
  c->serverName = !o.serverName.empty() ? o.serverName : DefaultServerName(c->port);
  if (!o.serverName.empty() && o.cluster.empty()) {
    *error = "--server-name names a member of a cluster (--cluster)";
    return false;
  }
  if (!o.shared.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(o.shared, ec)) {
      *error = "--shared " + o.shared + " is not a directory (tqb notifier add-repo makes it)";
      return false;
    }
  }
  return CheckClusterRoutes(*c, error);
}

// Where the notifier's own health probe reaches its server: a loopback
// address for a wildcard listen.
std::string ProbeHost(const std::string& listenHost) {
  if (listenHost.empty() || listenHost == "0.0.0.0") return "127.0.0.1";
  if (listenHost == "::" || listenHost == "[::]") return "::1";
  if (listenHost.size() > 2 && listenHost.front() == '[') return listenHost.substr(1, listenHost.size() - 2);
  return listenHost;
}

// The store's limit (max_file_store): what its file system can hold now,
// so that JetStream refuses a durable publish before the disk is full.
// Said when not even one stream of the smallest size fits.
void LimitStore(NotifierServerConfig* config) {
  if (config->jetStreamDir.empty() || config->storeBytes != 0) return;
  std::string why;
  if (!StoreCapacity(config->jetStreamDir, &config->storeBytes, &why)) {
    std::fprintf(stderr, "tqb notifier: warning: %s\n", why.c_str());
    config->storeBytes = -1;
    return;
  }
  std::fprintf(stderr, "tqb notifier: the JetStream store %s may take %s\n",
               config->jetStreamDir.c_str(), ByteText(config->storeBytes).c_str());
  const std::int64_t least = AccountReservation(kTQbStreamMinBytes);
  if (config->storeBytes < least)
    std::fprintf(stderr,
                 "tqb notifier: warning: the JetStream store %s can hold %s, and a repository's "
                 "stream needs at least %s: tools in durable mode get no stream until %s more is "
                 "free there (or --store names a larger place)\n",
                 config->jetStreamDir.c_str(), ByteText(config->storeBytes).c_str(),
                 ByteText(least).c_str(), ByteText(least - config->storeBytes).c_str());
}

// Each repository's stream in shared mode: --stream-size, else the store
// shared among the repositories admitted at the start, at most
// kTQbStreamMaxBytes and at least kTQbStreamMinBytes (a repository that does
// not fit then goes without, with a warning saying how much is missing).
// Fixed for the notifier's run: a reload that resized every stream would
// throw away what they hold.
void SizeStreams(const Options& o, NotifierServerConfig* config) {
  if (o.streamBytes > 0) {
    config->streamBytes = o.streamBytes;
    return;
  }
  config->streamBytes = kTQbStreamMaxBytes;
  if (config->storeBytes <= 0 || config->repositories.empty()) return;
  const std::int64_t copies = config->clusterListen.empty() ? 1 : kTQbStreamReplicas;
  const std::int64_t each = config->storeBytes / copies /
                            static_cast<std::int64_t>(config->repositories.size());
  // AccountReservation adds a sixteenth.
  std::int64_t bytes = each / 17 * 16;
  bytes = std::max(kTQbStreamMinBytes, std::min(kTQbStreamMaxBytes, bytes));
  if (bytes < kTQbStreamMaxBytes)
    std::fprintf(stderr, "tqb notifier: each repository's stream holds %s (the store's share)\n",
                 ByteText(bytes).c_str());
  config->streamBytes = bytes;
}

bool Plain(const Options& o) {
  return o.listen.empty() && o.tlsCert.empty() && o.tlsKey.empty() && o.tlsCa.empty() &&
         o.shared.empty() && o.cluster.empty() && o.routes.empty() && o.advertise.empty();
}

// localToken: the desktop-local notifier's (Plain) credential.
bool WriteConfig(const Options& o, const NotifierServerConfig& c, const std::string& path,
                 const std::string& localToken, NotifierRenderInfo* info, std::string* error) {
  if (Plain(o)) {
    const long long maxFileStore =
        c.storeBytes > 0 ? std::min<long long>(c.storeBytes, tqbnotifier::kLocalMaxFileStore)
                         : tqbnotifier::kLocalMaxFileStore;
    if (tqbnotifier::WriteNatsConfig(path, c.port, kMaxPayload, "", c.jetStreamDir, localToken,
                                     maxFileStore))
      return true;
    *error = "cannot write " + path;
    return false;
  }
  std::string text;
  if (!RenderNotifierConfig(c, &text, error, info)) return false;
  for (const auto& w : info->warnings) std::fprintf(stderr, "tqb notifier: warning: %s\n", w.c_str());
  return WritePrivateFile(path, text, error);
}

// The shared mode reads its state afresh: the repositories (a bad entry
// skipped with a warning), and what the store can hold, which each
// repository's reservation must fit in.
void PrepareShared(const Options& o, SharedState* shared, NotifierServerConfig* config) {
  if (o.shared.empty()) return;
  shared->Prepare(config);
  // Measured once: nats-server takes no new store limit at a reload.
  if (config->jetStreamDir.empty() || config->storeBytes != 0) return;
  std::string why;
  if (!StoreCapacity(config->jetStreamDir, &config->storeBytes, &why)) {
    std::fprintf(stderr, "tqb notifier: warning: %s\n", why.c_str());
    config->storeBytes = -1;
  }
}

std::int64_t StreamReplicas(const NotifierServerConfig& c) {
  return c.clusterListen.empty() ? 1 : kTQbStreamReplicas;
}

// Refuses (false, said on stderr) a notifier open to whoever reaches it,
// unless --insecure (notifier_exposure.h); warnings on stderr.
bool AllowedExposure(const Options& o, const NotifierServerConfig& c) {
  std::vector<std::string> warnings;
  const std::string refusal = NotifierExposure(
      {c.listenHost, !c.tlsCert.empty(), !c.tlsCa.empty(), !o.shared.empty(), !o.cluster.empty(),
       o.insecure},
      &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "tqb notifier: warning: %s\n", w.c_str());
  if (!refusal.empty()) std::fprintf(stderr, "tqb notifier: %s\n", refusal.c_str());
  return refusal.empty();
}

int RunNotifier(const Options& o) {
  NotifierServerConfig config;
  std::string error;
  if (!BuildConfig(o, &config, &error)) {
    std::fprintf(stderr, "tqb notifier: %s\n", error.c_str());
    return 2;
  }
  if (!AllowedExposure(o, config)) return 2;
  if (o.printConfig) {
    std::string text;
    if (Plain(o)) {
      std::fprintf(stderr,
                   "tqb notifier: --print-config is for a notifier with --listen, --tls-*, "
                   "--shared or --cluster\n");
      return 2;
    }
    config.redactSecrets = true;
    std::string why;
    config.jetStreamDir = JetStreamDir(StoreFor(o, config.port), config.port, false, &why);
    SharedState shared;
    PrepareShared(o, &shared, &config);
    SizeStreams(o, &config);
    if (!RenderNotifierConfig(config, &text, &error)) {
      std::fprintf(stderr, "tqb notifier: %s\n", error.c_str());
      return 1;
    }
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  const std::string binary = tqbnotifier::NatsServerBinary();
  if (binary.empty()) {
    std::fprintf(stderr,
                 "tqb notifier: nats-server not found (install the nats-server package or set "
                 "TQB_NATS_SERVER)\n");
    return 1;
  }
  // A second local notifier on a port in use would replace the running
  // one's credential, and take it away when it failed to start.
  if (Plain(o) && tqbnotifier::LoopbackPortAccepts(config.port)) {
    std::fprintf(stderr,
                 "tqb notifier: 127.0.0.1:%d takes connections already (a notifier runs there, or "
                 "another program): this one does not start\n",
                 config.port);
    return 1;
  }
  std::string temp;
  if (!tqbnotifier::TempDirectory(&temp, &error)) {
    std::fprintf(stderr, "tqb notifier: %s\n", error.c_str());
    return 1;
  }
  RemoveStaleDirectories(temp);
  std::string dir;
  if (!tqbnotifier::MakeTempDir(kDirPrefix, &dir, &error)) {
    std::fprintf(stderr, "tqb notifier: %s\n", error.c_str());
    return 1;
  }
  std::ofstream(dir + "/" + kOwnerFile) << ::getpid() << " " << StartTime(::getpid()) << "\n";
  std::string why;
  config.jetStreamDir = JetStreamDir(StoreFor(o, config.port), config.port, true, &why);
  if (config.jetStreamDir.empty())
    std::fprintf(stderr,
                 "tqb notifier: no JetStream store, %s: tools in durable mode fall back to "
                 "delivery at most once\n",
                 why.c_str());
  if (!config.jetStreamDir.empty() && LockStore(config.jetStreamDir, &error) < 0) {
    std::fprintf(stderr, "tqb notifier: %s\n", error.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 1;
  }
  // The desktop-local notifier admits only its user's tools: they read the
  // token from the user's runtime directory. Without one it does not start.
  std::string tokenPath, token;
  if (Plain(o) && !TQbMakeLocalToken(config.port, &tokenPath, &token, &error)) {
    std::fprintf(stderr,
                 "tqb notifier: no credential for the local notifier, so it does not start: %s\n",
                 error.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 1;
  }
  const std::string conf = dir + "/notifier.conf";
  LimitStore(&config);
  SharedState shared;
  PrepareShared(o, &shared, &config);
  SizeStreams(o, &config);
  NotifierRenderInfo info;
  if (!WriteConfig(o, config, conf, token, &info, &error)) {
    std::fprintf(stderr, "tqb notifier: %s\n", error.c_str());
    if (!tokenPath.empty()) TQbRemoveLocalToken(tokenPath, token);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 1;
  }

  int exitCode = 1;
  ServerLog log;
  NotifierStreamMaker streams;
  StoreAdvisories advisories;
  std::uint64_t reloadCount = 0;
  NotifierSupervision supervision;
  supervision.binary = binary;
  supervision.conf = conf;
  supervision.host = ProbeHost(config.listenHost);
  supervision.port = config.port;
  supervision.healthSeconds = o.healthSeconds;
  supervision.stopSeconds = o.stopSeconds;
  supervision.storeDir = config.jetStreamDir;
  supervision.storeLimit = config.storeBytes;
  supervision.authToken = token;
  // The shared server admits no connection of the probe's own: its health
  // check asks JetStream as the notifier's user of one account with
  // JetStream, taken afresh after each reload.
  std::mutex probeMutex;
  std::optional<NotifierStreamTarget> probeTarget;
  auto setProbeTarget = [&](const NotifierRenderInfo& rendered) {
    std::vector<NotifierStreamTarget> targets = shared.Targets(rendered);
    std::lock_guard<std::mutex> lock(probeMutex);
    if (targets.empty()) {
      probeTarget.reset();
    } else {
      probeTarget = targets.front();
    }
  };
  if (!o.shared.empty()) {
    setProbeTarget(info);
    supervision.jetStreamAnswers = [&, self = SelfConnection(config)](int timeoutMs) {
      std::optional<NotifierStreamTarget> target;
      {
        std::lock_guard<std::mutex> lock(probeMutex);
        target = probeTarget;
      }
      return !target || NotifierJetStreamAnswers(self, *target, timeoutMs);
    };
  }
  NotifierHooks hooks;
  pid_t first = 0;
  hooks.started = [&](pid_t pid, int logFd) {
    if (first == 0) first = pid;
    // A server started again after it hung: its log is read afresh once
    // the old one's output has closed.
    log.Join();
    log.Start(logFd);
    std::fprintf(stderr, "tqb notifier: nats-server on %s:%d (pid %d), Ctrl-C to stop\n",
                 config.listenHost.c_str(), config.port, static_cast<int>(pid));
    if (!o.shared.empty())
      streams.Start(SelfConnection(config), shared.Targets(info), config.streamBytes,
                    StreamReplicas(config));
    // Where the tools make their streams themselves; once, its connection
    // outlives a restart of the server.
    else if (Plain(o) && !config.jetStreamDir.empty() && pid == first)
      advisories.Start(SelfConnection(config).url, config.jetStreamDir, config.storeBytes, token);
  };
  hooks.reload = [&](pid_t pid) {
    // Answered in the server's log: a refusal leaves the old configuration
    // in force, revoked keys included, and must not pass for a reload.
    std::string failure;
    NotifierRenderInfo next;
    PrepareShared(o, &shared, &config);
    if (WriteConfig(o, config, conf, token, &next, &error)) {
      const std::uint64_t before = log.Reloads();
      ::kill(pid, SIGHUP);
      failure = log.WaitReload(before, 10000);
    } else {
      failure = error;
    }
    ++reloadCount;
    if (failure.empty()) {
      info = next;
      if (!o.shared.empty()) setProbeTarget(next);
      std::fprintf(stderr, "tqb notifier: configuration written afresh and reloaded\n");
      if (!o.shared.empty())
        streams.Start(SelfConnection(config), shared.Targets(next), config.streamBytes,
                      StreamReplicas(config));
    } else {
      std::fprintf(stderr,
                   "tqb notifier: reload failed, the server keeps its previous configuration "
                   "(a key revoked meanwhile is still admitted): %s\n",
                   failure.c_str());
    }
    std::string ignored;
    WritePrivateFile(dir + "/" + kReloadResultFile,
                     std::to_string(reloadCount) + (failure.empty() ? " ok" : " failed " + failure) +
                         "\n",
                     &ignored);
  };
  exitCode = SuperviseNotifier(supervision, hooks);
  advisories.Stop();
  streams.Stop();
  log.Join();
  if (!tokenPath.empty()) TQbRemoveLocalToken(tokenPath, token);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return exitCode;
}

std::vector<std::string> SplitList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::size_t start = 0;
    while (start <= item.size()) {
      std::size_t comma = item.find(',', start);
      if (comma == std::string::npos) comma = item.size();
      if (comma > start) out.push_back(item.substr(start, comma - start));
      start = comma + 1;
    }
  }
  return out;
}

const TqbCommand kNotifierCommand(90, [](CLI::App& app, int* exitCode) {
  auto* cmd = app.add_subcommand(
      "notifier",
      "Run a notification server (nats-server) in the foreground until interrupted.\n"
      "Without options: the desktop-local notifier on 127.0.0.1, for tools whose repository names\n"
      "no notifier; the port: --port, else the machine-wide setting BroadcastLocalPort under\n"
      "MAVLET61, else 53927. It admits only your own tools: a token made at start in\n"
      "$XDG_RUNTIME_DIR/vorkel (mode 0600), which they read.\n"
      "For several machines: --listen HOST:PORT, --tls-cert/--tls-key (and --tls-ca to demand "
      "client\n"
      "certificates), --shared DIR to admit only the repositories of `tqb notifier add-repo` "
      "(each\n"
      "an account of its own), --cluster HOST:PORT with --routes to run one member of a cluster\n"
      "(routes that leave this machine need TLS: --route-ca, members named by their certificates).\n"
      "SIGHUP writes the configuration afresh and reloads it (a repository added meanwhile).\n"
      "Tools in durable mode (TQB_BROADCAST_DURABLE=1, or the setting BroadcastDurable) need\n"
      "JetStream, which keeps one stream per repository in --store, else in\n"
      "$XDG_STATE_HOME/vorkel/notifier-PORT/jetstream (~/.local/state/...). The store stays after\n"
      "exit, so a notifier started again on that port resumes its streams; each stream keeps a\n"
      "broadcast 15 minutes and at most 1 GiB in all (less where the store holds less, at least\n"
      "32 MiB; --stream-size with --shared). Remove the store of a port no longer used.\n"
      "In a cluster each member keeps a store of its own and needs a name of its own that stays\n"
      "the same across restarts (--server-name, default HOSTNAME-PORT); streams get three replicas.\n"
      "Examples:\n"
      "  tqb notifier\n"
      "  tqb notifier add-repo --dir /var/lib/tqb-notifier 8e0c...\n"
      "  tqb notifier --shared /var/lib/tqb-notifier --listen 0.0.0.0:4222 --route-ca ca.pem \\\n"
      "      --tls-cert server.pem --tls-key server.key --cluster 0.0.0.0:6222 --routes "
      "b:6222,c:6222\n"
      "The store gets a limit its file system can hold at the start (durable publishes are refused\n"
      "beyond it), and a warning says when the space under it runs short. A server that stops\n"
      "answering (--health-interval) is killed and started again; after SIGINT or SIGTERM it has\n"
      "--stop-timeout seconds to end (a second signal: at once) before it is killed.\n"
      "Exit status: 130 after Ctrl-C, 143 after SIGTERM; otherwise the server's (1 when it cannot\n"
      "be started); 2 usage error.");
  auto o = std::make_shared<Options>();
  auto routes = std::make_shared<std::vector<std::string>>();
  cmd->add_option("--port", o->port, "port to listen on, on 127.0.0.1")
      ->check(CLI::Range(1, 65535));
  cmd->add_option("--listen", o->listen,
                  "HOST:PORT to listen on instead (0.0.0.0:4222 for every address)");
  cmd->add_option("--tls-cert", o->tlsCert, "the server's certificate (PEM): clients must use TLS");
  cmd->add_option("--tls-key", o->tlsKey, "the server certificate's key (PEM)");
  cmd->add_option(
      "--tls-ca", o->tlsCa,
      "CA (PEM) whose certificates clients must show; with --cluster and no --route-ca, also "
      "the members' CA for routes");
  AddRouteTlsOptions(cmd, &o->routeCa, &o->routeCert, &o->routeKey);
  cmd->add_option("--shared", o->shared,
                  "state directory: admit only the repositories added to it");
  cmd->add_option("--cluster", o->cluster, "HOST:PORT this member's routes listen on");
  cmd->add_option("--routes", *routes,
                  "HOST:PORT of the other members (comma-separated or repeated)");
  cmd->add_option(
      "--advertise", o->advertise,
      "HOST:PORT the other members tell tools to reach this one by (the name in its certificate)");
  cmd->add_option("--cluster-name", o->clusterName,
                  "the cluster's name (default tqb), the same on every member");
  cmd->add_option("--server-name", o->serverName,
                  "this member's name in the cluster, stable across restarts (default: host "
                  "name-port)");
  cmd->add_option("--store", o->store,
                  "JetStream's store for tools in durable mode (default: DIR/jetstream/PORT with "
                  "--shared DIR, else $XDG_STATE_HOME/vorkel/notifier-PORT/jetstream)");
  cmd->add_flag("--print-config", o->printConfig, "print the server configuration and exit");
  cmd->add_flag("--insecure", o->insecure,
                "start even open to whoever reaches it: --listen beyond loopback without "
                "--shared, or --shared there without TLS (a try-out on a trusted network)");
  cmd->add_option("--health-interval", o->healthSeconds,
                  "seconds between checks that the server answers; after 3 missed in a row it is "
                  "killed and started again (default 2, 0 for none)")
      ->check(CLI::Range(0.0, 3600.0));
  cmd->add_option("--stream-size", o->streamBytes,
                  "each repository's stream with --shared, e.g. 256MiB (default: the store shared "
                  "among the repositories, at most 1 GiB; at least 32 MiB)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(kTQbStreamMinBytes, kTQbStreamMaxBytes * 64));
  cmd->add_option("--stop-timeout", o->stopSeconds,
                  "seconds the server has to end after SIGINT or SIGTERM before it is killed "
                  "(default 10)")
      ->check(CLI::Range(0.0, 3600.0));

  auto* add = cmd->add_subcommand(
      "add-repo",
      "Admit the tools of one repository to a shared notifier: make a key pair, keep its public "
      "key\n"
      "in DIR/repos/UUID/LABEL.pub and write its seed to DIR/repos/UUID/LABEL.nk (mode 0600) for "
      "you\n"
      "to hand to the tools (TQB_NOTIFIER_NKEY, or the setting NotifierNKeyFile under MAVLET61).\n"
      "A running notifier admits it after SIGHUP. Revoke by removing the .pub file and SIGHUP.");
  auto dir = std::make_shared<std::string>();
  auto uuid = std::make_shared<std::string>();
  auto label = std::make_shared<std::string>("tools");
  add->add_option("--dir", *dir, "the shared notifier's state directory (made when missing)")
      ->required();
  add->add_option("uuid", *uuid, "the repository's UUID (tqb repo show)")->required();
  add->add_option("--label", *label,
                  "which tools the key is for (default tools), one key per label");
  auto store = std::make_shared<std::string>();
  add->add_option("--store", *store,
                  "the notifier's JetStream store, where a new repository's stream must fit "
                  "(default DIR/jetstream, the shared notifier's default)");
  add->callback([dir, uuid, label, store, exitCode] {
    std::string seedPath, error;
    if (!AddRepository(*dir, *uuid, *label, store->empty() ? *dir + "/jetstream" : *store,
                       &seedPath, &error)) {
      std::fprintf(stderr, "tqb notifier add-repo: %s\n", error.c_str());
      *exitCode = 1;
      return;
    }
    std::printf("%s\n", seedPath.c_str());
    std::fprintf(
        stderr,
        "tqb notifier add-repo: the seed is in %s (mode 0600): copy it to the tools' machines, "
        "point\n"
        "TQB_NOTIFIER_NKEY or the setting NotifierNKeyFile at it, delete it here, and send the\n"
        "notifier SIGHUP\n",
        seedPath.c_str());
    *exitCode = 0;
  });
  auto* reload = cmd->add_subcommand(
      "reload",
      "Have a running notifier read its state directory afresh (as SIGHUP does) and wait for\n"
      "the server's answer: exit status 0 when it reloaded, 1 when the server refused the new\n"
      "configuration (it keeps the previous one) or did not answer, 2 when no such notifier runs\n"
      "with its directory in TMPDIR.");
  auto reloadPid = std::make_shared<long>(0);
  reload->add_option("--pid", *reloadPid, "the notifier's process id (systemd: $MAINPID)")
      ->required();
  reload->callback([reloadPid, exitCode] {
    std::string temp, error;
    if (!tqbnotifier::TempDirectory(&temp, &error)) {
      std::fprintf(stderr, "tqb notifier reload: %s\n", error.c_str());
      *exitCode = 2;
      return;
    }
    *exitCode = ReloadRunningNotifier(*reloadPid, temp, kDirPrefix);
  });
  cmd->callback([add, reload, o, routes, exitCode] {
    if (add->parsed() || reload->parsed()) return;
    o->routes = SplitList(*routes);
    *exitCode = RunNotifier(*o);
  });
});

}  // namespace
