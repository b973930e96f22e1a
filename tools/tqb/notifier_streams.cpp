// The notifier's own user makes the repositories' streams (see
// notifier_streams.h).
//
// The connection goes to this notifier's own server, at the address it was
// just told to listen on (a loopback address for a wildcard), so the
// server's certificate is not checked against a name: the certificate is
// named for the tools' way in, and nothing but this machine's own server
// answers at that address while the notifier runs it. With client
// certificates demanded (--tls-ca), the server's own certificate is shown
// as the client's: the CA that signed the members' certificates for their
// routes signed it. The user's key is made for this run only and can do
// nothing but make and read that one stream.
#include "notifier_streams.h"

#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/client/nats/nats_durable.h"
#include "platform/client/nats/nkey.h"

namespace {

natsStatus Sign(char** customErrTxt, unsigned char** signature, int* signatureLength,
                const char* nonce, void* closure) {
  const auto* seed = static_cast<const std::string*>(closure);
  std::string sig;
  if (!TQbNKeySignNoLeadingZero(*seed, nonce != nullptr ? nonce : "", &sig)) {
    *customErrTxt = strdup("the notifier's own key cannot sign");
    return NATS_ERR;
  }
  *signature = static_cast<unsigned char*>(std::malloc(sig.size()));
  if (*signature == nullptr) return NATS_NO_MEMORY;
  std::memcpy(*signature, sig.data(), sig.size());
  *signatureLength = static_cast<int>(sig.size());
  return NATS_OK;
}

std::string Why(const std::string& what, natsStatus s, jsErrCode code) {
  const char* last = nats_GetLastError(nullptr);
  return what + ": " + (last != nullptr && *last != '\0' ? last : natsStatus_GetText(s)) +
         (code != 0 ? " (JetStream error " + std::to_string(static_cast<int>(code)) + ")" : "");
}

// A connection of the notifier's own user in target's account, without
// reconnects; NATS_OK and *nc, or why not.
natsStatus ConnectAs(const NotifierSelfConnection& self, const NotifierStreamTarget& target,
                     int timeoutMs, natsConnection** nc) {
  std::string publicKey;
  if (!TQbNKeyPublicFromSeed(target.adminSeed, &publicKey)) return NATS_INVALID_ARG;
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return NATS_NO_MEMORY;
  natsOptions_SetURL(opts, self.url.c_str());
  natsOptions_SetAllowReconnect(opts, false);
  natsOptions_SetTimeout(opts, timeoutMs);
  natsOptions_SetNKey(opts, publicKey.c_str(), Sign,
                      const_cast<std::string*>(&target.adminSeed));
  if (!self.cert.empty()) {
    natsOptions_SetSecure(opts, true);
    natsOptions_SkipServerVerification(opts, true);
    if (self.clientCert) natsOptions_LoadCertificatesChain(opts, self.cert.c_str(), self.key.c_str());
  }
  const natsStatus s = natsConnection_Connect(nc, opts);
  natsOptions_Destroy(opts);
  return s;
}

// "" once the repository's stream is in place with the fixed configuration.
std::string Ensure(const NotifierSelfConnection& self, const NotifierStreamTarget& target,
                   std::int64_t streamBytes, std::int64_t replicas) {
  natsConnection* nc = nullptr;
  natsStatus s = ConnectAs(self, target, 5000, &nc);
  if (s == NATS_INVALID_ARG) return "the notifier's own key is unusable";
  if (s != NATS_OK) return Why("cannot connect to the notifier's own server " + self.url, s, jsErrCode(0));

  std::string why;
  jsCtx* js = nullptr;
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = 5000;
  if (natsConnection_JetStream(&js, nc, &jo) == NATS_OK) {
    TQbDurableStreamSpec spec;
    TQbDurableStreamConfig(&spec, target.uuid, streamBytes, replicas);
    spec.config.DenyDelete = true;
    spec.config.DenyPurge = true;
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    s = js_GetStreamInfo(&info, js, spec.name.c_str(), &jo, &code);
    bool make = s == NATS_NOT_FOUND;
    if (s == NATS_OK && info != nullptr && info->Config != nullptr) {
      const std::string foreign = TQbDurableCheckStream(*info->Config, target.uuid);
      if (!foreign.empty()) {
        // Nothing in it can be trusted to be the repository's.
        std::fprintf(stderr, "tqb notifier: the stream %s is removed and made anew: %s\n",
                     spec.name.c_str(), foreign.c_str());
        code = static_cast<jsErrCode>(0);
        s = js_DeleteStream(js, spec.name.c_str(), &jo, &code);
        if (s != NATS_OK) why = Why("cannot remove the stream " + spec.name, s, code);
        make = s == NATS_OK;
      } else if (info->Config->MaxBytes != streamBytes || info->Config->Replicas != replicas ||
                 !info->Config->DenyDelete || !info->Config->DenyPurge) {
        code = static_cast<jsErrCode>(0);
        jsStreamInfo* updated = nullptr;
        s = js_UpdateStream(&updated, js, &spec.config, &jo, &code);
        if (updated != nullptr) jsStreamInfo_Destroy(updated);
        if (s != NATS_OK) why = Why("cannot resize the stream " + spec.name, s, code);
      }
    } else if (s != NATS_OK && !make) {
      why = s == NATS_NO_RESPONDERS ? "JetStream is not ready yet"
                                    : Why("cannot read the stream " + spec.name, s, code);
    }
    if (info != nullptr) jsStreamInfo_Destroy(info);
    if (make) {
      code = static_cast<jsErrCode>(0);
      jsStreamInfo* made = nullptr;
      s = js_AddStream(&made, js, &spec.config, &jo, &code);
      if (made != nullptr) jsStreamInfo_Destroy(made);
      if (s != NATS_OK)
        why = code == JSClusterNoPeersErr
                  ? "fewer than " + std::to_string(kTQbStreamReplicas) +
                        " members of the cluster run JetStream yet"
                  : Why("cannot make the stream " + spec.name, s, code);
    }
    jsCtx_Destroy(js);
  } else {
    why = "no JetStream context";
  }
  natsConnection_Destroy(nc);
  return why;
}

}  // namespace

bool NotifierJetStreamAnswers(const NotifierSelfConnection& self, const NotifierStreamTarget& target,
                              int timeoutMs) {
  natsConnection* nc = nullptr;
  if (ConnectAs(self, target, timeoutMs, &nc) != NATS_OK) return true;  // the INFO check judges that
  natsMsg* reply = nullptr;
  const natsStatus s = natsConnection_RequestString(&reply, nc, "$JS.API.INFO", "", timeoutMs);
  natsMsg_Destroy(reply);
  natsConnection_Destroy(nc);
  return s != NATS_TIMEOUT;
}

void NotifierStreamMaker::Start(const NotifierSelfConnection& self,
                                std::vector<NotifierStreamTarget> targets,
                                std::int64_t streamBytes, std::int64_t replicas) {
  Stop();
  m_stop = false;
  m_thread = std::thread(&NotifierStreamMaker::Run, this, self, std::move(targets), streamBytes,
                         replicas);
}

void NotifierStreamMaker::Stop() {
  m_stop = true;
  if (m_thread.joinable()) m_thread.join();
}

void NotifierStreamMaker::Run(NotifierSelfConnection self, std::vector<NotifierStreamTarget> targets,
                              std::int64_t streamBytes, std::int64_t replicas) {
  std::map<std::string, std::string> said;  // per repository, the last reason given
  auto pause = std::chrono::milliseconds(100);
  const auto sayAfter = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!m_stop && !targets.empty()) {
    for (auto it = targets.begin(); it != targets.end() && !m_stop;) {
      const std::string why = Ensure(self, *it, streamBytes, replicas);
      if (why.empty()) {
        if (said.count(it->uuid) != 0)
          std::fprintf(stderr, "tqb notifier: the stream of %s is in place\n", it->uuid.c_str());
        it = targets.erase(it);
        continue;
      }
      // A moment's wait after a start is normal; what lasts is said once.
      if (std::chrono::steady_clock::now() > sayAfter && said[it->uuid] != why) {
        said[it->uuid] = why;
        std::fprintf(stderr,
                     "tqb notifier: the stream of %s is not in place yet (%s); trying again\n",
                     it->uuid.c_str(), why.c_str());
      }
      ++it;
    }
    for (auto waited = std::chrono::milliseconds(0); waited < pause && !m_stop && !targets.empty();
         waited += std::chrono::milliseconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
}
