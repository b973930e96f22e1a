// The data source and data object on the desktop clipboard: what
// SetClipboard, EmptyClipboard and AttachClipboard do when the process uses
// the X11 CLIPBOARD selection (platform/x11/desktop_clipboard.h decides).
//
// Contract oledata.cpp relies on:
//  - AfxDesktopClipboard() is true when the desktop's clipboard is in use.
//  - AfxDesktopPublish(source) offers every format of source on the
//    desktop by its registered name, holding a reference to the source for
//    as long as it is offered; each request renders through the source
//    (GetGlobalData), so a cached format answers its block's bytes and a
//    delayed one renders as the source renders for any reader on another
//    thread. When another client takes the selection the process clipboard
//    lets go of source, as EmptyClipboard would (AfxReleaseClipboardSource),
//    and the reference is released. False, with a trace, when the desktop
//    did not take it (the process clipboard still holds it).
//  - Text for other programs: once a renderer is set
//    (AfxSetDesktopTextRenderer), every source published from then on also
//    offers UTF8_STRING, text/plain;charset=utf-8 and STRING, after its own
//    formats. They are rendered when asked and only then, by the renderer
//    from the source as published (UTF-8; STRING gets ISO-8859-1, with '?'
//    for what it cannot hold). A renderer that fails refuses the request.
//  - AfxDesktopWithdraw(source) gives the selection up if it offers source.
//  - While publishing or withdrawing waits for the owner's thread, the
//    calling thread answers messages sent to it (not its posted ones): the
//    owner's thread may be waiting for it to render a delayed format.
//  - AfxDesktopAttach(&ownedHere) attaches a reader to the owner of the
//    selection now. When that owner is this process, it returns null with
//    *ownedHere true: the caller reads the process clipboard. Null with
//    *ownedHere false: nothing to read (no owner, or it failed, traced).
//  - Attaching registers the names the owner offers under the library's
//    prefix ("VORKEL-ARB/5000:") that this process has not registered yet,
//    so that readers that only look ids up find them: at most 1024 a paste,
//    and never into the last 4096 ids of the table, which stay for the
//    process's own formats (a hostile owner cannot take them all). Names
//    left out by either bound make the paste not whole: traced, and the
//    reason is AfxDesktopLastFailure() (the attach itself succeeds, so a
//    host still reads what could be registered).
//  - The reader answers for one owner: IsDataAvailable by its TARGETS,
//    GetFileData and GetGlobalData by one conversion each (null on any
//    failure, traced; within about two seconds for an owner that does not
//    answer), BeginEnumFormats by the names it listed that are registered
//    formats here.
//  REQUIRES: the reader is used by one thread at a time.
#pragma once

#include <string>
#include <vector>

#include "platform/afx/cfile.h"
#include "platform/afx/globalmem.h"
#include "platform/export.h"
#include "platform/types.h"
#include "platform/win/clipformat.h"

class COleDataSource;
struct COleDesktopReader;

bool AfxDesktopClipboard();

// Renders a published source as UTF-8 text for other programs; called on
// the desktop clipboard's thread, with the source referenced. The layer
// that knows the payloads sets it (null: no text targets); thread-safe.
using AfxDesktopTextRenderer = bool (*)(COleDataSource* source, std::string& utf8);
TQB_API void AfxSetDesktopTextRenderer(AfxDesktopTextRenderer renderer);
bool AfxDesktopPublish(COleDataSource* source);
void AfxDesktopWithdraw(COleDataSource* source);

COleDesktopReader* AfxDesktopAttach(bool* ownedHere);
void AfxDesktopRelease(COleDesktopReader* reader);
BOOL AfxDesktopIsDataAvailable(COleDesktopReader* reader, const FORMATETC& request);
CFile* AfxDesktopGetFileData(COleDesktopReader* reader, const FORMATETC& request);
HGLOBAL AfxDesktopGetGlobalData(COleDesktopReader* reader, const FORMATETC& request);
std::vector<FORMATETC> AfxDesktopFormats(COleDesktopReader* reader);

// True while the desktop clipboard serves source.
bool AfxDesktopServes(COleDataSource* source);
// Why the calling thread's desktop paste failed: its attach, or the first
// read that failed since (the owner gone, replaced, silent, refusing a
// format it lists, or refused by the reader's limits), or the attach's
// note that the paste is not whole; empty when nothing failed since its
// last attach. A format the owner does not offer is no failure.
std::string AfxDesktopLastFailure();

// Defined in oledata.cpp: lets go of source when the process clipboard
// still holds it, as EmptyClipboard would; nothing otherwise.
void AfxReleaseClipboardSource(COleDataSource* source);
