// What the tqb clip commands share: the JSON of an exchange object (the
// input of encode and copy, the output of decode and paste) and the
// desktop commands.
//
// Contract:
//  - Input that is not what a command reads throws TqbClipBadInput (the
//    command exits 2); anything else that fails throws another
//    std::exception or a CException* (exit 1).
//  - TqbClipParseStdin reads all of standard input as one JSON value.
//  - TqbClipBind opens repo (nothing for the empty text) and binds x to it.
//  - TqbClipFill sets x from the JSON of encode; the keys only a reader
//    works out (session, types, typeNames) are taken and passed over, so
//    that what paste prints, copy takes.
//  - TqbClipReadAll is what an exchange object bound to repo reads from
//    data, as JSON.
//  - TqbClipCopy and TqbClipPaste are tqb clip copy and paste (their exit
//    status); see clip_desktop.cpp.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "json_text.h"
#include "platform/win/clipformat.h"

class CClipboardExchange;
class CDXConnection;
class COleDataObject;

struct TqbClipBadInput : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TqbJson TqbClipParseStdin();
std::unique_ptr<CDXConnection> TqbClipBind(CClipboardExchange& x, const std::string& repo);
void TqbClipFill(CClipboardExchange& x, const TqbJson& in);
TqbJson TqbClipReadAll(COleDataObject& data, const std::string& repo);
std::string TqbClipFormatName(CLIPFORMAT format);

int TqbClipCopy(const std::string& repo, bool delayed, double timeoutSeconds, bool foreground);
int TqbClipPaste(const std::string& repo);
