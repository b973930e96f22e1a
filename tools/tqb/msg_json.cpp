/*
 * Turns the header and records of a decoded message into one JSON object with its keys in a fixed
 * order. The message function writes the header itself and has the record function write each
 * element; both pass their SQL numbers through one helper, so NULL looks the same everywhere. No
 * state is kept between calls.
 */
#include "msg_json.h"

#include <cstdint>

TqbJson TqbNumberJson(const CSqlNumber& n) {
  if (n.is_null()) return nullptr;
  char text[64];
  n.to_char(text, sizeof text, nullptr);
  return text;
}

std::string TqbUuidText(const UUID& u) {
  RPC_CSTR s = nullptr;
  if (UuidToStringA(&u, &s) != RPC_S_OK || s == nullptr) return std::string();
  // The platform allocated s, so the text is copied before RpcStringFreeA gives it back.
  std::string text(reinterpret_cast<char*>(s));
  RpcStringFreeA(&s);
  return text;
}

TqbJson TqbRecordJson(const CTQbElementDefn& e) {
  return {{"element", TqbNumberJson(*e.GetElementId())},
          {"second", TqbNumberJson(*e.GetSecondId())},
          {"aux", TqbNumberJson(*e.GetAuxNumber())},
          {"extra1", TqbNumberJson(*e.GetExtraNumber1())},
          {"extra2", TqbNumberJson(*e.GetExtraNumber2())},
          {"type", TqbNumberJson(*e.GetTypeId())},
          {"typeName", TqbTextJson(e.GetTypeName())},
          {"op", static_cast<std::int32_t>(e.GetOpType())}};
}

TqbJson TqbAcceptedMessageJson(const MessageHeader& h,
                               const std::vector<CTQbElementDefn>& records) {
  TqbJson out;
  out["accepted"] = true;
  out["header"] = {{"app", TqbUuidText(h.appUuid)},
                   {"repos", TqbUuidText(h.reposUuid)},
                   {"container", TqbNumberJson(h.containerId)},
                   {"version", TqbNumberJson(h.containerVersion)},
                   {"workarea", TqbNumberJson(h.workareaId)},
                   {"echo", h.echoNumber},
                   {"count", h.count}};
  // Made an array explicitly, so that a message without records prints [] and not null.
  TqbJson list = TqbJson::array();
  for (const CTQbElementDefn& e : records) list.push_back(TqbRecordJson(e));
  out["records"] = std::move(list);
  return out;
}
