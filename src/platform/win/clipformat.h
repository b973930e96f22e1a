// Clipboard format names and the format descriptions data objects speak in.
//
// Contract the system relies on:
//  - RegisterClipboardFormatA(name) returns a format id from 0xC000 up; the
//    same name gives the same id for the life of the process, from every
//    thread. Names compare without regard to ASCII letter case, as the
//    platform's atom table does: "Vorkel-Arb/5000:TOOL" and
//    "VORKEL-ARB/5000:TOOL" are one format, whose name keeps the spelling of
//    its first registration. Bytes above 0x7F compare exactly.
//  - A null or empty name returns 0 (no format), and so does a registration
//    once all 16384 ids of the range are taken.
//  - GetClipboardFormatNameA(id, buffer, size) copies the registered name,
//    cut to size - 1 bytes and zero-terminated, and returns the number of
//    bytes copied; 0 for an id that was not registered (the predefined
//    formats below 0xC000 included), a null buffer or a size below 1.
//  - TqbLookupClipboardFormat(name) gives the id that RegisterClipboardFormatA
//    gave the name, or 0 when it was never registered; it registers nothing,
//    so a reader can test names taken from outside bytes without filling
//    the table.
//  - FORMATETC describes one format on offer or asked for: the format id,
//    no target device, the aspect (DVASPECT_CONTENT), lindex -1 and the
//    media (TYMED_*) it travels in.
#pragma once

#include "platform/export.h"
#include "platform/types.h"

constexpr UINT CF_TEXT = 1;

// Opaque: the system never passes a target device.
struct DVTARGETDEVICE;

enum TYMED : DWORD {
  TYMED_NULL = 0,
  TYMED_HGLOBAL = 1,
  TYMED_FILE = 2,
  TYMED_ISTREAM = 4,
  TYMED_ISTORAGE = 8,
  TYMED_GDI = 16,
  TYMED_MFPICT = 32,
  TYMED_ENHMF = 64,
};

enum DVASPECT : DWORD {
  DVASPECT_CONTENT = 1,
  DVASPECT_THUMBNAIL = 2,
  DVASPECT_ICON = 4,
  DVASPECT_DOCPRINT = 8,
};

struct FORMATETC {
  CLIPFORMAT cfFormat;
  DVTARGETDEVICE* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};
using LPFORMATETC = FORMATETC*;

TQB_API UINT RegisterClipboardFormatA(LPCSTR lpszFormat);
TQB_API int GetClipboardFormatNameA(UINT format, LPSTR lpszFormatName, int cchMaxCount);
TQB_API UINT TqbLookupClipboardFormat(LPCSTR lpszFormat);
