// Which clipboard this process uses: the X11 CLIPBOARD selection of the
// desktop, or the process's own (in-process) clipboard.
//
// Contract the data source and data object rely on:
//  - DesktopClipboardDisplay() decides once per process, on first call, and
//    returns the display to use, or the empty text for the in-process
//    clipboard. The desktop's is chosen when the environment variable
//    TQB_CLIPBOARD is not "inproc", DISPLAY is set and that display's
//    server completes a connection within two seconds. The choice and its
//    reason are traced (DxdgTrace, "Clipboard: ...").
//  - DesktopClipboardOwner() is the process's one selection owner, started
//    on first call on the chosen display; null, with the reason in *why,
//    when there is no display or it cannot be reached. It lives until the
//    process ends.
//  - DesktopClipboardOwnerIfStarted() is that owner when it was started
//    already, else null (a reader asks it whether the data is its own).
//  - DesktopReadLimits() are the limits a reader of the desktop clipboard
//    applies (see selection_reader.h).
//  - All are thread-safe.
#pragma once

#include <string>

#include "platform/x11/selection_owner.h"
#include "platform/x11/selection_reader.h"

namespace tqbx11 {

const std::string& DesktopClipboardDisplay();
SelectionOwner* DesktopClipboardOwner(std::string* why);
SelectionOwner* DesktopClipboardOwnerIfStarted();
ReadLimits DesktopReadLimits();

}  // namespace tqbx11
