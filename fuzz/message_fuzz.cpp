// Feeds a broadcast message, as any client of the notification server can
// send one, to the reader: CheckMessage and ParseRecord as OnWmCopyData runs
// them, and then OnWmCopyData itself through a service object
// (CTQbBroadcastSvc on the recording transport), each on a block of exactly
// the message's length, so that ASan sees a read past it. The first input
// byte chooses validateOnly and the repository check; the rest is the
// message.
//
// Properties: an accepted message is exactly 206 + 470 * count long; what
// the reader makes of it, written again by BuildMessage, reads back to the
// same values and writes back to the same bytes (the writer's form is a
// fixed point), and the writer refuses only a record whose operation type or
// numbers do not fit; the service keeps exactly the parsed header values and
// records of a message it accepts, and a message it refuses (or one only
// validated) leaves what it held before unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "broadcast/message_format.h"
#include "fuzz_check.h"
#include "platform/client/tqbclient.h"
#include "platform/rpc/uuid.h"
#include "tqbsvc/broadcast_svc.h"

namespace {

std::string Text(const CSqlNumber& n) {
  if (n.is_null()) return "NULL";
  char buf[64];
  if (n.to_char(buf, sizeof buf, nullptr) != 0) return "#";
  return buf;
}

bool Fits(const CSqlNumber& n) {
  char buf[64];
  return n.is_null() || (n.to_char(buf, sizeof buf, nullptr) == 0 && std::strlen(buf) <= 38);
}

std::string Record(const CTQbElementDefn& e) {
  return Text(*e.GetElementId()) + "|" + Text(*e.GetSecondId()) + "|" + Text(*e.GetAuxNumber()) +
         "|" + Text(*e.GetExtraNumber1()) + "|" + Text(*e.GetExtraNumber2()) + "|" +
         Text(*e.GetTypeId()) + "|" + e.GetTypeName() + "|" + std::to_string(e.GetOpType());
}

std::string UuidText(const UUID& u) {
  RPC_CSTR s = nullptr;
  if (UuidToStringA(&u, &s) != RPC_S_OK) return {};
  std::string out(reinterpret_cast<char*>(s));
  RpcStringFreeA(&s);
  return out;
}

std::string Header(const MessageHeader& h) {
  return UuidText(h.appUuid) + "|" + UuidText(h.reposUuid) + "|" + Text(h.containerId) + "|" +
         Text(h.containerVersion) + "|" + Text(h.workareaId) + "|" + std::to_string(h.echoNumber) +
         "|" + std::to_string(h.count);
}

// Everything a host can read of what the service holds.
std::string Held(CTQbBroadcastSvc& svc) {
  CSqlNumber id, version, workarea;
  svc.GetContainerId(id, version);
  svc.GetWorkareaId(workarea);
  std::string out = Text(id) + "|" + Text(version) + "|" + Text(workarea) + "|" +
                    (svc.GetSrcIsMe() ? "me" : "other");
  for (POSITION pos = svc.GetFirstElementPosition(); pos != nullptr;) {
    CTQbElementDefn e;
    svc.GetNextElement(pos, e);
    out += "\n" + Record(e);
  }
  return out;
}

CTQbBroadcastSvc& Service() {
  static CTQbBroadcastSvc* svc = [] {
    // No settings of the machine's: the local port stays the default.
    setenv("TQB_MACHINE_HIVE", "/nonexistent/tqb-fuzz/machine.reg", 1);
    setenv("TQB_USER_HIVE", "/nonexistent/tqb-fuzz/user.reg", 1);
    TQbClientUseTransport("record");
    return new CTQbBroadcastSvc("fuzz", nullptr);
  }();
  return *svc;
}

// Reads an accepted message: its header and records.
std::vector<CTQbElementDefn> Records(const COPYDATASTRUCT& cds, const MessageHeader& h) {
  std::vector<CTQbElementDefn> out(h.count);
  for (unsigned i = 0; i < h.count; ++i) FUZZ_CHECK(ParseRecord(MessageRecordAt(&cds, i), out[i]), "record refused");
  return out;
}

// The writer's form of what was read: null when the writer refuses it.
std::vector<char> Rebuild(const MessageHeader& h, const std::vector<CTQbElementDefn>& records) {
  std::vector<const CTQbElementDefn*> ptrs;
  for (const auto& r : records) ptrs.push_back(&r);
  char* buffer = nullptr;
  const std::string app = UuidText(h.appUuid), repos = UuidText(h.reposUuid);
  const int len = BuildMessage(app.c_str(), repos.c_str(), h.containerId, h.containerVersion,
                               h.workareaId, static_cast<unsigned long>(static_cast<std::uint32_t>(h.echoNumber)),
                               ptrs.data(), static_cast<int>(ptrs.size()), buffer);
  std::vector<char> out;
  if (len >= 0) out.assign(buffer, buffer + len);
  std::free(buffer);
  return out;
}

void CheckFormat(const std::uint8_t* data, std::size_t size) {
  std::vector<char> block(data, data + size);
  COPYDATASTRUCT cds{0, static_cast<DWORD>(size), size ? block.data() : nullptr};
  MessageHeader h;
  if (CheckMessage(&cds, std::time(nullptr), h) != kCheckOk) return;
  FUZZ_CHECK(static_cast<long>(size) == MessageLength(h.count), "%zu bytes for %u records", size,
             static_cast<unsigned>(h.count));
  const std::vector<CTQbElementDefn> records = Records(cds, h);

  std::vector<char> first = Rebuild(h, records);
  if (first.empty()) {
    bool unwritable = !Fits(h.containerId) || !Fits(h.containerVersion) || !Fits(h.workareaId) ||
                      h.count > kMaxMessageRecords;
    for (const auto& r : records)
      unwritable = unwritable || r.GetOpType() < 0 || r.GetOpType() > kMaxMessageOpType ||
                   !Fits(*r.GetElementId()) || !Fits(*r.GetSecondId()) || !Fits(*r.GetAuxNumber()) ||
                   !Fits(*r.GetExtraNumber1()) || !Fits(*r.GetExtraNumber2()) || !Fits(*r.GetTypeId());
    FUZZ_CHECK(unwritable, "the writer refused what it can write");
    return;
  }
  COPYDATASTRUCT again{0, static_cast<DWORD>(first.size()), first.data()};
  MessageHeader h2;
  FUZZ_CHECK(CheckMessage(&again, std::time(nullptr), h2) == kCheckOk, "the rebuilt message is refused");
  const std::vector<CTQbElementDefn> records2 = Records(again, h2);
  // The echo number is written modulo 10^8 (a negative one read with atol
  // wraps); everything else reads back as it was read.
  MessageHeader hEcho = h;
  hEcho.echoNumber = h2.echoNumber;
  FUZZ_CHECK(Header(hEcho) == Header(h2), "header %s became %s", Header(h).c_str(), Header(h2).c_str());
  for (size_t i = 0; i < records.size(); ++i)
    FUZZ_CHECK(Record(records[i]) == Record(records2[i]), "record %zu: %s became %s", i,
               Record(records[i]).c_str(), Record(records2[i]).c_str());
  FUZZ_CHECK(Rebuild(h2, records2) == first, "the writer's form is not a fixed point");
}

void CheckService(unsigned flags, const std::uint8_t* data, std::size_t size) {
  CTQbBroadcastSvc& svc = Service();
  std::vector<char> block(data, data + size);
  COPYDATASTRUCT cds{static_cast<ULONG_PTR>(flags & 4 ? std::time(nullptr) + 100 : 0),
                     static_cast<DWORD>(size), size ? block.data() : nullptr};
  const int validateOnly = flags & 1, sameRepos = (flags >> 1) & 1;
  const std::string before = Held(svc);
  const int accepted = svc.OnWmCopyData(0, reinterpret_cast<long>(&cds), validateOnly, sameRepos);
  const std::string after = Held(svc);
  if (accepted == 0 || validateOnly) {
    FUZZ_CHECK(after == before, "a %s message changed what the service holds",
               accepted ? "validated" : "refused");
    return;
  }
  MessageHeader h;
  FUZZ_CHECK(CheckMessage(&cds, std::time(nullptr), h) == kCheckOk, "accepted what the reader refuses");
  std::string expected = Text(h.containerId) + "|" + Text(h.containerVersion) + "|" +
                         Text(h.workareaId) + "|" + (svc.GetSrcIsMe() ? "me" : "other");
  for (const auto& r : Records(cds, h)) expected += "\n" + Record(r);
  FUZZ_CHECK(after == expected, "the service holds something else than the message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  CheckFormat(data + 1, size - 1);
  CheckService(data[0], data + 1, size - 1);
  return 0;
}
