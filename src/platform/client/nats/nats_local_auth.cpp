// The desktop-local notifier's side of a connection's options (see
// nats_local_auth.h).
#include "platform/client/nats/nats_local_auth.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <set>

#include "platform/client/local_credential.h"
#include "platform/client/nats/nats_auth.h"
#include "platform/diag/diagnostics.h"

namespace {

char* Copy(const std::string& text) {
  char* c = static_cast<char*>(std::malloc(text.size() + 1));
  if (c != nullptr) std::memcpy(c, text.c_str(), text.size() + 1);
  return c;
}

int PortOf(const std::string& url) {
  return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

// What a connection to the local notifier on one port checks with, for the
// life of the process (libnats keeps the closure, as with SigningFile).
struct LocalPeer {
  std::string host;
  int port;
  std::atomic<bool> reported{false};  // the squatter was reported; again after a good check
};

LocalPeer* KeepLocal(const std::string& url) {
  const std::string host = TQbNatsUrlHost(url);
  const int port = PortOf(url);
  static std::mutex mutex;
  static auto* kept = new std::list<LocalPeer>;  // callbacks may still run at exit
  std::lock_guard<std::mutex> lock(mutex);
  for (LocalPeer& p : *kept)
    if (p.host == host && p.port == port) return &p;
  kept->emplace_back();
  kept->back().host = host;
  kept->back().port = port;
  return &kept->back();
}

// Why the port is not the user's own notifier's, or "".
std::string LocalPortProblem(const std::string& host, int port) {
  std::set<uid_t> owners;
  const std::string where =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (!TQbLoopbackPortOwners(host, port, &owners) || owners.empty())
    return "cannot tell who holds the local notifier's port " + where +
           " (the kernel's socket tables cannot be read): nothing is sent to it";
  for (uid_t uid : owners)
    if (uid != ::geteuid())
      return "the local notifier's port " + where + " is held by a process of another user (uid " +
             std::to_string(uid) +
             "), not by a notifier of yours: nothing is sent to it (stop that process, or run your "
             "notifier on another port, setting BroadcastLocalPort)";
  return "";
}

// libnats asks for a user JWT at every connect, after the server's INFO
// and before anything is sent: the one moment at which a connection can be
// dropped unseen by whoever answered. No JWT is given.
natsStatus LocalCheck(char** userJWT, char** customErrTxt, void* closure) {
  auto& peer = *static_cast<LocalPeer*>(closure);
  const std::string problem = LocalPortProblem(peer.host, peer.port);
  if (problem.empty()) {
    peer.reported.store(false);
    *userJWT = nullptr;
    return NATS_OK;
  }
  // Once, not at every reconnect attempt.
  if (!peer.reported.exchange(true)) TQbNatsReport(problem);
  // The connection's own error: the whole problem was said just now.
  *customErrTxt = Copy("nothing is sent to it: its port is not held by a notifier of this user's");
  return NATS_ERR;
}

// Never called: no JWT or NKey is given, so there is nothing to sign.
natsStatus LocalNoSignature(char** customErrTxt, unsigned char**, int*, const char*, void*) {
  *customErrTxt = Copy("the local notifier signs in with no key");
  return NATS_ERR;
}

// The token, read afresh at every connect (a restarted notifier makes a new
// one). libnats copies it into CONNECT on the calling thread right away.
const char* LocalToken(void* closure) {
  auto& peer = *static_cast<LocalPeer*>(closure);
  thread_local std::string token;
  if (!token.empty()) OPENSSL_cleanse(token.data(), token.size());
  token.clear();
  std::string path, error;
  if (!TQbReadLocalToken(peer.port, &token, &path, &error)) {
    if (!error.empty()) DxdgTrace("NATS: the local notifier's credential: %s\n", error.c_str());
    return nullptr;
  }
  return token.c_str();
}

}  // namespace

std::string TQbNatsUrlHost(const std::string& url) {
  const std::size_t scheme = url.find("://");
  std::string host = url.substr(scheme == std::string::npos ? 0 : scheme + 3);
  host = host.substr(0, host.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

std::string TQbNatsUseLocalCredential(natsOptions* opts, const std::string& url) {
  LocalPeer* peer = KeepLocal(url);
  natsStatus st =
      natsOptions_SetUserCredentialsCallbacks(opts, LocalCheck, peer, LocalNoSignature, peer);
  if (st == NATS_OK) st = natsOptions_SetTokenHandler(opts, LocalToken, peer);
  if (st == NATS_OK) return "";
  const char* last = nats_GetLastError(nullptr);
  return std::string("cannot use the local notifier's credential: ") + natsStatus_GetText(st) +
         (last != nullptr && *last != '\0' ? std::string(" (") + last + ")" : "");
}

std::string TQbNatsDescribeLocalCredential(const std::string& url) {
  std::string token, path, error;
  const bool found = TQbReadLocalToken(PortOf(url), &token, &path, &error);
  if (!token.empty()) OPENSSL_cleanse(token.data(), token.size());
  if (found) return "the local notifier's credential " + path;
  return "no local notifier credential (" +
         (error.empty() ? "none at " + (path.empty() ? "the runtime directory" : path) : error) +
         ")";
}

std::string TQbNatsLocalRefusedText(const std::string& url, const std::string& description) {
  if (KeepLocal(url)->reported.load())
    return "nothing was sent to " + url +
           ", held by another user (said above); no broadcast goes out or comes in until the "
           "server is selected again";
  return "the local notifier " + url + " did not accept this tool (" + description +
         "): it wants another credential than this user's file holds (a notifier of another "
         "user, or of a tqb that makes none), or it is no notifier; no broadcast goes out or "
         "comes in until the server is selected again";
}
