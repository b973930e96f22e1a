// The readable text that the desktop clipboard offers other programs
// (editors, terminals, chats) beside the element formats.
//
// Contract:
//  - TqbClipRenderText(source, utf8) reads source as a tool without a
//    repository would and writes one line per element, in the order of
//    each type's list: its type (the record's type name, else its type
//    id), a tab,
//    its element id, a tab, its text. Line breaks and tabs inside a text
//    become blanks, so that a line is always one element. Texts are given
//    as they are stored (UTF-8 on Linux). No elements: empty text. False
//    when the source cannot be read.
//  - TqbClipOfferDesktopText() has every source published on the desktop
//    clipboard from then on offer that text (it is rendered only when a
//    program asks for it). Idempotent and thread-safe.
//  - TqbClipForEachElement(x, visit) calls visit(element, text) for every
//    element list x has read into its tables, the lists by type id first,
//    then by type name, each in the order it was published (the reader
//    files a payload's records last to first); text is empty where the
//    list has none for that element.
#pragma once

#include <functional>
#include <string>

class COleDataSource;
class CClipboardExchange;
class CClipElement;
class CString;

void TqbClipForEachElement(CClipboardExchange& x,
                           const std::function<void(const CClipElement&, const CString&)>& visit);

bool TqbClipRenderText(COleDataSource* source, std::string& utf8);
void TqbClipOfferDesktopText();
