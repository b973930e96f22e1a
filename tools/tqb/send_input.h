// What `tqb send` broadcasts when it is given more than ELEMENT:TYPE[:OP]
// words: whole records from JSON (--records FILE, "-" for standard input)
// and a message made by `tqb msg encode` (--message FILE).
//
// --records takes the JSON that the other commands print and take, so that
// a list can go round; each JSON value in the input is one list (a line
// tqb watch printed is one message): a list of record objects; or an object with
// "records" and, optionally, "container", "version" and "workarea" (what
// `tqb msg encode` reads); or a line that `tqb msg decode` or `tqb watch`
// printed ({"header": {...}, "records": [...]}). A record has "element",
// "second", "aux", "extra1", "extra2", "type" (decimal texts or integers,
// null or missing for NULL), "typeName" (a text, in either form of
// json_text.h) and "op" (0..99; missing: the list's default). The sender's
// own UUID, echo number and kind are the sending tool's, whatever the input
// says, so "app", "echo", "accepted", "srcIsMe", "kind" and "to" are
// allowed and passed over; any other key is refused by name.
//
// --message takes the bytes of one message that a receiver accepts (tqb msg
// encode makes one when its input has "app" and "repos"); the service
// forwards it unchanged (its sender UUID and echo number included), so its
// repository must be the one the tool is bound to.
#pragma once

#include <string>
#include <vector>

#include "tqbsvc/broadcast_svc.h"

struct TqbSendList {
  std::vector<CTQbElementDefn> entries;
  bool hasContainer = false;  // the input named a container (and its version)
  CSqlNumber containerId, containerVersion;
  bool hasWorkarea = false;
  CSqlNumber workareaId;
  std::string repos;  // the repository UUID the input was made for; "" when it names none
  std::string message;  // --message: the message's bytes, forwarded as they are
};

// Reads the records JSON at path ("-": standard input): one or more JSON
// values, each one list, appended to out in order (a {"ready": ...} object,
// as tqb watch prints first, is passed over); a record without "op" gets
// defaultOp. With
// defaultOp TQbOpSelect every record must have op 4 (a selection list
// takes no other). false, with the reason (naming the key, as
// "records[2].type: ..."), for anything that does not do.
bool TqbReadSendRecords(const std::string& path, int defaultOp, std::vector<TqbSendList>* out,
                        std::string* why);

// Reads the message at path ("-": standard input), checks it as a receiver
// does and keeps it in out->message, its repository in out->repos. false, with the reason, for bytes
// a receiver refuses, and for a selection list (select) with a record whose
// operation type is not 4.
bool TqbReadSendMessage(const std::string& path, bool select, TqbSendList* out, std::string* why);

// "" when the input was made for the repository service is bound to, or
// names none; else why it does not go. Call it on the service's thread
// after the binding.
std::string TqbCheckSendRepository(CTQbBroadcastSvc& service, const TqbSendList& list);
