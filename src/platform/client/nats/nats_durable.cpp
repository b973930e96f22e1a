// The JetStream side of durable mode (see nats_durable.h).
#include "platform/client/nats/nats_durable.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/client/nats/nats_auth.h"
#include "platform/client/nats/nkey.h"
#include "platform/client/notifier_credentials.h"

namespace {
// What the service read from the settings (notifier_credentials.h).
std::atomic<bool> g_durableSetting{false};
}  // namespace

void TQbClientSetDurableSetting(bool durable) { g_durableSetting.store(durable); }

bool TQbDurableChosen() {
  static const bool chosen = [] {
    const char* env = std::getenv("TQB_BROADCAST_DURABLE");
    if (env != nullptr && *env != '\0') return std::strcmp(env, "0") != 0;
    return g_durableSetting.load();
  }();
  return chosen;
}

namespace {

// Nothing answering the JetStream API is a server (or, on a shared
// notifier, an account) without JetStream: said so rather than the bare
// status.
const char kNoJetStream[] =
    "the notifier does not run JetStream for this tool's repository (nothing answers its "
    "JetStream API)";

std::string NoJetStream(const std::string& stream) {
  return std::string(kNoJetStream) + ", so the stream " + stream + " cannot be made";
}

// Why a JetStream request failed: what was asked, libnats's status and the
// server's error code, when it gave one.
std::string Failed(const std::string& what, natsStatus s, jsErrCode code) {
  return what + ": " + natsStatus_GetText(s) +
         (code != 0 ? " (JetStream error " + std::to_string(static_cast<int>(code)) + ")" : "");
}

// Each request is bounded well below the time the transport gives a new
// tool to find JetStream, so that a slow answer is asked again rather than
// taken for a server without it.
jsOptions BoundedRequests() {
  jsOptions options;
  jsOptions_Init(&options);
  options.Wait = kTQbApiWaitMs;
  return options;
}

const char kForeign[] = "not this repository's stream: ";
const char kNoRoom[] = "no room in the notifier's JetStream store for the stream ";

// The store cannot hold even the smallest stream: what is missing, in words
// the notifier's administrator can act on.
std::string NoRoom(const std::string& stream, jsErrCode code) {
  return std::string(kNoRoom) + stream + ": not even " + std::to_string(kTQbStreamMinBytes >> 20) +
         " MiB fit beside what it holds already (JetStream error " +
         std::to_string(static_cast<int>(code)) +
         ", insufficient storage); durable mode needs at least that much more free space where the "
         "notifier keeps its store (the notifier's log says how much it may take)";
}

std::string Foreign(const std::string& stream, const std::string& what) {
  return std::string(kForeign) + stream + " " + what +
         "; the tool does not use it (durable mode needs the stream the notifier or the first tool "
         "made with the fixed configuration: ask the notifier's administrator)";
}

}  // namespace

std::string TQbDurableOwnPublicKey(const TQbNotifierCredentials& credentials) {
  if (credentials.nkey.value.empty()) return "";
  std::string seed, key;
  if (!TQbNatsReadSecretLine(credentials.nkey.value, credentials.nkey.source, &seed).empty())
    return "";
  const bool ok = TQbNKeyPublicFromSeed(seed, &key);
  std::fill(seed.begin(), seed.end(), '\0');
  return ok ? key : "";
}

std::string TQbDurableConsumerName(const std::string& publicKey, int slot) {
  return "k" + publicKey.substr(1, 16) + "_" + std::to_string(slot);
}

void TQbDurableStreamConfig(TQbDurableStreamSpec* spec, const std::string& reposToken,
                            int64_t maxBytes, int64_t replicas) {
  spec->name = TQbDurableStreamName(reposToken);
  spec->subject = "tqb." + reposToken + ".>";
  spec->subjects[0] = spec->subject.c_str();
  jsStreamConfig& cfg = spec->config;
  jsStreamConfig_Init(&cfg);
  cfg.Name = spec->name.c_str();
  cfg.Subjects = spec->subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Retention = js_LimitsPolicy;
  cfg.Discard = js_DiscardOld;
  cfg.MaxAge = kTQbStreamMaxAgeSeconds * 1000000000LL;
  cfg.MaxBytes = maxBytes;
  cfg.Duplicates = kTQbStreamDuplicatesSeconds * 1000000000LL;
  cfg.Replicas = replicas;
}

std::string TQbDurableCheckStream(const jsStreamConfig& c, const std::string& reposToken) {
  const std::string name = TQbDurableStreamName(reposToken);
  const std::string subject = "tqb." + reposToken + ".>";
  // Each of these either sends the repository's texts (or the server's own
  // requests) somewhere the permissions do not reach, brings in texts that
  // no tool of the repository sent, or drops texts before their time.
  if (c.Name == nullptr || name != c.Name) return Foreign(name, "has another name");
  if (c.SubjectsLen != 1 || c.Subjects == nullptr || c.Subjects[0] == nullptr ||
      subject != c.Subjects[0])
    return Foreign(name, "keeps other subjects than " + subject);
  if (c.RePublish != nullptr) return Foreign(name, "re-publishes what it keeps");
  if (c.Mirror != nullptr || c.SourcesLen > 0) return Foreign(name, "mirrors or sources another stream");
  if (c.AllowRollup) return Foreign(name, "lets a publish purge it (roll-ups)");
  if (c.Sealed || c.NoAck) return Foreign(name, "is sealed or does not acknowledge publishes");
  if (c.Retention != js_LimitsPolicy || c.Discard != js_DiscardOld)
    return Foreign(name, "removes texts when read or refuses new ones when full");
  if (c.Storage != js_FileStorage) return Foreign(name, "is not kept on disk");
  if (c.MaxAge != kTQbStreamMaxAgeSeconds * 1000000000LL || c.MaxBytes <= 0 ||
      c.MaxMsgs > 0 || c.MaxMsgsPerSubject > 0 || c.MaxMsgSize > 0 ||
      c.Duplicates < kTQbStreamDuplicatesSeconds * 1000000000LL)
    return Foreign(name, "has other limits (age, size, counts or duplicate window)");
  return "";
}

bool TQbDurableIsForeignStream(const std::string& why) {
  return why.compare(0, sizeof kForeign - 1, kForeign) == 0;
}

bool TQbDurableIsNoRoom(const std::string& why) {
  return why.compare(0, sizeof kNoRoom - 1, kNoRoom) == 0;
}

bool TQbDurableIsNoJetStream(const std::string& why) {
  return why.compare(0, sizeof kNoJetStream - 1, kNoJetStream) == 0;
}

std::string TQbDurableStreamName(const std::string& reposToken) {
  std::string name = "tqb_" + reposToken;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

std::string TQbDurableEnsureStream(jsCtx* js, const std::string& reposToken) {
  const std::string name = TQbDurableStreamName(reposToken);
  jsOptions jo = BoundedRequests();
  // Asked of the stream itself first: in a cluster a create goes through
  // the cluster's leader even for a stream that exists, a slower and
  // busier way, and the stream exists for every tool but the first.
  auto check = [&](natsStatus* status, jsErrCode* code) {
    jsStreamInfo* existing = nullptr;
    *code = static_cast<jsErrCode>(0);
    *status = js_GetStreamInfo(&existing, js, name.c_str(), &jo, code);
    std::string why;
    if (*status == NATS_OK)
      why = existing != nullptr && existing->Config != nullptr
                ? TQbDurableCheckStream(*existing->Config, reposToken)
                : Foreign(name, "has no configuration");
    if (existing != nullptr) jsStreamInfo_Destroy(existing);
    return why;
  };
  natsStatus found = NATS_OK;
  jsErrCode infoCode = static_cast<jsErrCode>(0);
  std::string why = check(&found, &infoCode);
  if (found == NATS_OK) return why;
  if (found == NATS_NO_RESPONDERS) return NoJetStream(name);
  if (found != NATS_NOT_FOUND)
    return Failed("the stream " + name + " cannot be read", found, infoCode);
  // Not there. A shared notifier makes it itself and does not let its tools
  // (a create would be a permissions violation, which ends the tool's
  // connection): its accounts are limited to one stream, the desktop-local
  // notifier's has no limit.
  {
    jsAccountInfo* account = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s = js_GetAccountInfo(&account, js, &jo, &code);
    const bool provisioned = s == NATS_OK && account != nullptr && account->Limits.MaxStreams == 1;
    if (account != nullptr) jsAccountInfo_Destroy(account);
    if (s == NATS_NO_RESPONDERS) return NoJetStream(name);
    if (provisioned)
      return "the stream " + name +
             " is not there yet: the shared notifier makes it (its log says why it has not)";
  }
  TQbDurableStreamSpec spec;
  natsStatus s = NATS_OK;
  jsErrCode code = static_cast<jsErrCode>(0);
  // In a cluster a stream lives on as many members as it has replicas, and
  // with one it is gone while its member is: three outlive the loss of one.
  // A single server refuses more than one. Never fewer than three in a
  // cluster: a cluster still forming, or short of a member for a moment,
  // would leave the repository a stream for good that the next loss stops.
  // The size: as large as the store still holds, halved from
  // kTQbStreamMaxBytes down to kTQbStreamMinBytes (the server says only
  // that a size does not fit, not how much would).
  for (int64_t replicas : {kTQbStreamReplicas, int64_t{1}}) {
    for (int64_t bytes = kTQbStreamMaxBytes;; bytes /= 2) {
      TQbDurableStreamConfig(&spec, reposToken, bytes, replicas);
      jsStreamInfo* info = nullptr;
      code = static_cast<jsErrCode>(0);
      s = js_AddStream(&info, js, &spec.config, &jo, &code);
      if (info != nullptr) jsStreamInfo_Destroy(info);
      if (s == NATS_OK) return "";
      if (code != JSInsufficientResourcesErr && code != JSStorageResourcesExceededErr) break;
      if (bytes / 2 < kTQbStreamMinBytes) {
        // The server weighs the space before the name: a tool that made the
        // stream a moment ago took the room this one was refused.
        why = check(&found, &infoCode);
        if (found == NATS_OK) return why;
        return NoRoom(name, code);
      }
    }
    // Made by another tool first: used when it is what this one would make.
    if (code == JSStreamNameExistErr) {
      why = check(&found, &infoCode);
      return found == NATS_OK ? why
                              : Failed("the stream " + name + " cannot be read", found, infoCode);
    }
    if (code != JSStreamReplicasNotSupportedErr) break;
  }
  if (s == NATS_NO_RESPONDERS) return NoJetStream(name);
  if (code == JSClusterNoPeersErr)
    return "the stream " + name + " cannot be made: fewer than " +
           std::to_string(kTQbStreamReplicas) +
           " members of the notifier's cluster run JetStream (durable mode needs them, so that "
           "the stream outlives the loss of one)";
  return Failed("the stream " + name + " cannot be made", s, code);
}

std::string TQbDurableLastSequence(jsCtx* js, const std::string& reposToken, std::uint64_t* lastSeq) {
  const std::string name = TQbDurableStreamName(reposToken);
  jsOptions jo = BoundedRequests();
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&info, js, name.c_str(), &jo, &code);
  if (s == NATS_OK && info != nullptr) {
    *lastSeq = info->State.LastSeq;
    jsStreamInfo_Destroy(info);
    return "";
  }
  if (info != nullptr) jsStreamInfo_Destroy(info);
  if (s == NATS_NO_RESPONDERS) return NoJetStream(name);
  return Failed("the stream " + name + " cannot be read", s, code);
}

std::string TQbDurableSubscribe(natsSubscription** sub, jsCtx* js, const std::string& reposToken,
                                std::uint64_t startSeq, natsMsgHandler handler, void* closure,
                                const std::string& publicKey) {
  const std::string name = TQbDurableStreamName(reposToken);
  const std::string subject = "tqb." + reposToken + ".>";
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = name.c_str();
  // Ordered: no acknowledgements, and the library makes the consumer anew
  // (from the next sequence) when the server's heartbeats stop or a
  // sequence is skipped. In a cluster the consumer may live on another
  // member than the tool's, and dies with it while the tool's own
  // connection stays up: without heartbeats nothing would tell.
  so.Ordered = true;
  so.Config.Heartbeat = kTQbConsumerHeartbeatSeconds * 1000000000LL;
  so.Config.FilterSubject = subject.c_str();
  if (startSeq > 0) {
    so.Config.DeliverPolicy = js_DeliverByStartSequence;
    so.Config.OptStartSeq = startSeq;
  } else {
    so.Config.DeliverPolicy = js_DeliverNew;
  }
  // An old consumer whose tool has gone is removed by the server.
  so.Config.InactiveThreshold = 60LL * 1000000000LL;
  jsOptions jo = BoundedRequests();
  jsErrCode code = static_cast<jsErrCode>(0);
  const std::string& key = publicKey;
  natsStatus s = NATS_ERR;
  if (key.empty()) {
    s = js_Subscribe(sub, js, subject.c_str(), handler, closure, &jo, &so, &code);
  } else {
    // From a random slot on, so that tools of one key starting together
    // seldom try the same names; a name another tool of the key holds is
    // refused by the server (it exists with another delivery subject) and
    // the next one is tried.
    static thread_local std::minstd_rand random{std::random_device{}()};
    const int first = static_cast<int>(random() % kTQbConsumerSlots);
    for (int i = 0; i < kTQbConsumerSlots; ++i) {
      const std::string consumer = TQbDurableConsumerName(key, (first + i) % kTQbConsumerSlots);
      so.Config.Name = consumer.c_str();
      code = static_cast<jsErrCode>(0);
      s = js_Subscribe(sub, js, subject.c_str(), handler, closure, &jo, &so, &code);
      if (s == NATS_OK || s == NATS_NO_RESPONDERS || s == NATS_TIMEOUT ||
          s == NATS_CONNECTION_CLOSED)
        break;
    }
  }
  if (s == NATS_OK) return "";
  *sub = nullptr;
  if (s == NATS_NO_RESPONDERS) return NoJetStream(name);
  return Failed("no consumer on the stream " + name, s, code);
}

std::string TQbDurableHoldsAt(jsCtx* js, const std::string& reposToken, std::uint64_t seq, const std::string& id,
                              bool* agrees) {
  *agrees = false;
  const std::string name = TQbDurableStreamName(reposToken);
  jsOptions jo = BoundedRequests();
  natsMsg* msg = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetMsg(&msg, js, name.c_str(), seq, &jo, &code);
  if (s == NATS_OK && msg != nullptr) {
    const char* held = nullptr;
    *agrees = natsMsgHeader_Get(msg, kTQbDurableMsgIdHeader, &held) == NATS_OK && held != nullptr && id == held;
    natsMsg_Destroy(msg);
    return "";
  }
  if (msg != nullptr) natsMsg_Destroy(msg);
  // Nothing there: never written, or gone (its age, a purge).
  if (s == NATS_NOT_FOUND || code == JSNoMessageFoundErr) return "";
  if (s == NATS_NO_RESPONDERS) return NoJetStream(name);
  return Failed("the stream " + name + " cannot be read at " + std::to_string(seq), s, code);
}

std::uint64_t TQbDurableSequence(natsMsg* msg) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) != NATS_OK || meta == nullptr) return 0;
  const std::uint64_t seq = meta->Sequence.Stream;
  jsMsgMetaData_Destroy(meta);
  return seq;
}
