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

std::string TQbDurableStreamName(const std::string& reposToken) {
  std::string name = "tqb_" + reposToken;
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

std::string TQbDurableEnsureStream(jsCtx* js, const std::string& reposToken) {
  const std::string name = TQbDurableStreamName(reposToken);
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
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_AddStream(&info, js, &cfg, nullptr, &code);
  if (info != nullptr) jsStreamInfo_Destroy(info);
  // Made by another tool first, with the same settings or others: it is
  // there, which is all this tool needs.
  if (s == NATS_OK || code == JSStreamNameExistErr) return "";
  return std::string("the stream ") + name + " cannot be made: " + natsStatus_GetText(s) +
         (code != 0 ? " (JetStream error " + std::to_string(static_cast<int>(code)) + ")" : "");
}

std::string TQbDurableSubscribe(natsSubscription** sub, jsCtx* js, const std::string& reposToken,
                                std::uint64_t startSeq, natsMsgHandler handler, void* closure) {
  const std::string name = TQbDurableStreamName(reposToken);
  const std::string subject = "tqb." + reposToken + ".>";
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = name.c_str();
  so.Config.AckPolicy = js_AckNone;
  so.Config.FilterSubject = subject.c_str();
  if (startSeq > 0) {
    so.Config.DeliverPolicy = js_DeliverByStartSequence;
    so.Config.OptStartSeq = startSeq;
  } else {
    so.Config.DeliverPolicy = js_DeliverNew;
  }
  // An old consumer whose tool has gone is removed by the server.
  so.Config.InactiveThreshold = 60LL * 1000000000LL;
  jsErrCode code = static_cast<jsErrCode>(0);
  natsStatus s = js_Subscribe(sub, js, subject.c_str(), handler, closure, nullptr, &so, &code);
  if (s == NATS_OK) return "";
  *sub = nullptr;
  return std::string("no consumer on the stream ") + name + ": " + natsStatus_GetText(s) +
         (code != 0 ? " (JetStream error " + std::to_string(static_cast<int>(code)) + ")" : "");
}

std::uint64_t TQbDurableSequence(natsMsg* msg) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) != NATS_OK || meta == nullptr) return 0;
  const std::uint64_t seq = meta->Sequence.Stream;
  jsMsgMetaData_Destroy(meta);
  return seq;
}
