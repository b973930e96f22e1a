// The national-language message catalogue: numbered texts a tool shows its
// user.
//
// Contract the system relies on:
//  - TQnLocateMessage fills text with the message of that number and returns
//    non-zero when the catalogue holds the number; for any other number it
//    returns 0 and leaves text as it was.
//  - Message 3003 tells the user that no notification server is named for
//    the repository, so broadcasts reach only the tools on this computer.
//  - The catalogue is fixed for the life of the process; lookups are
//    thread-safe.
#pragma once

#include "platform/afx/cstring.h"
#include "platform/export.h"

TQB_API int TQnLocateMessage(int number, CString& text);
