// The broadcast message: a fixed-width single-byte text of a 206-character
// header and one 470-character record per element, with no separators and
// no terminator (the length travels beside the text).
//
// Header: signature "VORTQB10" (0, 8), application UUID text (8, 36),
// repository UUID text (44, 36), container id (80, 38), container version
// (118, 38), work area id (156, 38), echo number (194, 8), record count
// (202, 4). Record at 206 + 470*i: element id (0), second id (38), aux
// number (76), extra number 1 (114), extra number 2 (152), type id (190),
// each 38 wide; type name (228, 240); operation type (468, 2).
// Numbers and counts are right-aligned and blank-padded on the left; a NULL
// number is 38 blanks.
//
// Writer and reader keep no state: every call works on its arguments only.
//
// How the service uses it:
//   char* buffer = nullptr;                       // kept by the outgoing list
//   int len = BuildMessage(app, repos, id, version, workarea, echo, entries,
//                          buffer);               // -1: send nothing
//   ... hand CString(buffer, len) on; free(buffer) when the list goes ...
//
//   MessageHeader h;
//   if (CheckMessage(cds, time(nullptr), h) != kCheckOk) return 0;
//   if (sameRepositoryWanted && !CheckSameRepository(h, ownRepos)) return 0;
//   for (unsigned i = 0; i < h.count; ++i) {      // all within cbData now
//     CTQbElementDefn e;
//     ParseRecord(MessageRecordAt(cds, i), e);
//   }
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/afx/collections.h"
#include "platform/repos/sqlnumber.h"
#include "platform/rpc/uuid.h"
#include "platform/types.h"
#include "tqbsvc/elements.h"

constexpr int kMessageHeaderLength = 206;
constexpr int kMessageRecordLength = 470;
// The count field has four digits, the echo field eight.
constexpr int kMaxMessageRecords = 9999;
constexpr unsigned long kEchoModulus = 100000000UL;
constexpr int kMaxMessageOpType = 99;

// The signature and the five formats of the message, in this order: the
// signature, type name, every number, echo number, count, operation type.
enum MessageText { kTextSignature, kTextTypeName, kTextNumber, kTextEcho, kTextCount, kTextOpType };
extern const char* const kMessageTexts[6];

// The in-memory form of a header.
struct MessageHeader {
  UUID appUuid{};
  UUID reposUuid{};
  CSqlNumber containerId;  // NULL when its field is blank
  CSqlNumber containerVersion;
  CSqlNumber workareaId;
  std::int32_t echoNumber = 0;
  std::uint16_t count = 0;
};

// The checks of a delivered message, in the order CheckMessage runs them;
// kCheckReposMismatch comes from CheckSameRepository.
enum CheckResult {
  kCheckOk = 0,
  kCheckTimestamp,
  kCheckHeaderLength,
  kCheckSignature,
  kCheckHeaderContent,
  kCheckDataLength,
  kCheckReposMismatch,
};

// The trace text of a failed check ("CTQbSvcCtxt::OnWmCopyData()[... ]\n"),
// and the bracketed word alone ("SIGNATURE ERROR"); empty for kCheckOk.
const char* CheckResultTrace(CheckResult result);
const char* CheckResultWord(CheckResult result);

// Length of a message with n records.
constexpr long MessageLength(long n) { return kMessageHeaderLength + kMessageRecordLength * n; }

// Writes the message into buffer, which is the caller's: it is resized with
// realloc (or allocated with malloc when null) to exactly 207 + 470*n bytes,
// every one of which is written; the last is a terminating zero that is not
// part of the message. Returns the message length 206 + 470*n, or -1 for no
// text: the buffer could not be obtained (the caller's buffer is then kept
// as it was), there are more than 9999 records, a record's operation type
// lies outside 0..99, or a number's text does not fit its 38 characters.
// A UUID text that is not exactly 36 characters is written as 36 blanks, so
// that a receiver refuses the message. The echo number is written modulo
// 100,000,000.
// REQUIRES: records holds CTQbElementDefn* (non-null); buffer is null or
// came from malloc/realloc.
int BuildMessage(const char* appUuidText, const char* reposUuidText,
                 const CSqlNumber& containerId, const CSqlNumber& containerVersion,
                 const CSqlNumber& workareaId, unsigned long echoNumber,
                 const CPtrList& records, char*& buffer);
// The same for an array of count records.
int BuildMessage(const char* appUuidText, const char* reposUuidText,
                 const CSqlNumber& containerId, const CSqlNumber& containerVersion,
                 const CSqlNumber& workareaId, unsigned long echoNumber,
                 const CTQbElementDefn* const* records, int count, char*& buffer);

// True when BuildMessage can write the record: its operation type lies in
// 0..99 and each of its six numbers renders in at most 38 characters (a
// negative number of 38 digits needs 39).
bool MessageRecordFits(const CTQbElementDefn& record);

// Copies the text of the width characters at field into out: leading blanks
// are skipped, the rest up to the field's end is kept (trailing blanks too),
// and a zero byte ends the text early. out is zero-terminated. Returns true
// when the text is not empty.
// REQUIRES: field points at width readable bytes; out holds width + 1.
bool ReadField(const char* field, int width, char* out);

// Reads the 206 header characters into header. Returns false when either
// UUID field does not convert; the values are filled as far as read.
// REQUIRES: header points at 206 readable bytes.
bool ParseHeader(const char* header, MessageHeader& out);

// Reads one 470-character record into entry (every field is set; a blank
// number field gives NULL). A record is never refused: returns true.
// REQUIRES: record points at 470 readable bytes.
bool ParseRecord(const char* record, CTQbElementDefn& entry);

// Checks a delivered message: time stamp (dwData as a signed 32-bit number
// later than now), header length, signature, header content (both UUIDs
// convert, and the count is one the writer writes: at most 9999), data
// length, in this order. The first failed check is traced and returned; on kCheckOk
// the header is filled and all count records lie within cbData. A null
// structure, or null data, is refused as too short for a header.
CheckResult CheckMessage(const COPYDATASTRUCT* cds, std::time_t now, MessageHeader& header);

// The repository check the receiver asks for: true when the header's
// repository UUID equals ownRepos byte for byte; otherwise traces the
// mismatch and returns false.
bool CheckSameRepository(const MessageHeader& header, const UUID& ownRepos);

// Record i of a message that CheckMessage accepted.
inline const char* MessageRecordAt(const COPYDATASTRUCT* cds, unsigned i) {
  return static_cast<const char*>(cds->lpData) + kMessageHeaderLength +
         static_cast<long>(kMessageRecordLength) * i;
}
