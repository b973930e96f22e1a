// The JetStream side of durable mode (see nats_durable.h).
#include "platform/client/nats/nats_durable.h"

#include <cstdlib>
#include <cstring>

#include "settings/settings.h"

bool TQbDurableChosen() {
  static const bool chosen = [] {
    const char* env = std::getenv("TQB_BROADCAST_DURABLE");
    if (env != nullptr && *env != '\0') return std::strcmp(env, "0") != 0;
    DWORD value = 0;
    return SettingsReadDword("MAVLET61", "BroadcastDurable", &value, 0) == 1 && value == 1;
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

}  // namespace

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
  jsStreamInfo* existing = nullptr;
  jsErrCode infoCode = static_cast<jsErrCode>(0);
  const natsStatus found = js_GetStreamInfo(&existing, js, name.c_str(), &jo, &infoCode);
  if (existing != nullptr) jsStreamInfo_Destroy(existing);
  if (found == NATS_OK) return "";
  if (found == NATS_NO_RESPONDERS) return NoJetStream(name);
  if (found != NATS_NOT_FOUND)
    return Failed("the stream " + name + " cannot be read", found, infoCode);
  const std::string subject = "tqb." + reposToken + ".>";
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = name.c_str();
  cfg.Subjects = subjects;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Retention = js_LimitsPolicy;
  cfg.Discard = js_DiscardOld;
  cfg.MaxAge = kTQbStreamMaxAgeSeconds * 1000000000LL;
  cfg.MaxBytes = kTQbStreamMaxBytes;
  cfg.Duplicates = kTQbStreamDuplicatesSeconds * 1000000000LL;
  natsStatus s = NATS_OK;
  jsErrCode code = static_cast<jsErrCode>(0);
  // In a cluster a stream lives on as many members as it has replicas, and
  // with one it is gone while its member is: three outlive the loss of one.
  // A single server refuses more than one. Never fewer than three in a
  // cluster: a cluster still forming, or short of a member for a moment,
  // would leave the repository a stream for good that the next loss stops.
  for (int64_t replicas : {kTQbStreamReplicas, int64_t{1}}) {
    cfg.Replicas = replicas;
    jsStreamInfo* info = nullptr;
    code = static_cast<jsErrCode>(0);
    s = js_AddStream(&info, js, &cfg, &jo, &code);
    if (info != nullptr) jsStreamInfo_Destroy(info);
    // Made by another tool first, with the same settings or others: it is
    // there, which is all this tool needs.
    if (s == NATS_OK || code == JSStreamNameExistErr) return "";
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
                                std::uint64_t startSeq, natsMsgHandler handler, void* closure) {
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
  natsStatus s = js_Subscribe(sub, js, subject.c_str(), handler, closure, &jo, &so, &code);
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
