// The JSON form of an accepted broadcast message, shared by `tqb msg decode`
// and `tqb watch`, so that a line that watch prints reads exactly like what
// decode prints for the same bytes.
//
//   {"accepted": true,
//    "header": {"app", "repos", "container", "version", "workarea", "echo", "count"},
//    "records": [{"element", "second", "aux", "extra1", "extra2", "type", "typeName", "op"}]}
//
// Numbers are decimal texts, or null for NULL. Type names are single-byte
// texts; each byte becomes the character of the same code (ISO-8859-1).
#pragma once

#include <string>
#include <vector>

#include "broadcast/message_format.h"
#include "json_text.h"  // TqbJson: keys print in the message's order

TqbJson TqbNumberJson(const CSqlNumber& n);
// The platform's 36-character text; empty when the UUID cannot be written.
std::string TqbUuidText(const UUID& u);

TqbJson TqbRecordJson(const CTQbElementDefn& e);
// The whole object for an accepted message with these header values and
// records (header.count is written as given).
TqbJson TqbAcceptedMessageJson(const MessageHeader& header,
                               const std::vector<CTQbElementDefn>& records);
