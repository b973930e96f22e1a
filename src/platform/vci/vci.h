// The database call interface: a login handle and cursor records on it, in
// the roles the system's repository binding calls.
//
// Contract the system relies on, in calling order:
//  - VciOpenCursor(cursor, login, dbName, dbNameLength, areaSize, user,
//    userLength) opens a cursor record on a login handle from VciLogon. The
//    database name, area size and user name are accepted for the call's
//    form and not used (the login already names its database).
//  - VciParse(cursor, statement, length, deferred, language) compiles one
//    statement; length -1 means zero-terminated, otherwise the byte count.
//    The statement is compiled at once whatever the deferred flag, so the
//    return-code field already reports a statement that does not compile;
//    the language flag is accepted and not used (one dialect per engine).
//  - VciReturnCode(cursor) reads the record's return-code field: 0 after a
//    call that succeeded, non-zero otherwise.
//  - VciDefine(cursor, position, buffer, bufferLength, externalType, scale,
//    indicator, format, formatLength, formatType, returnedLength,
//    columnCode) defines select-list column `position` (1 = the first) as an
//    output into buffer[bufferLength]. Only external type 5 is supported: the
//    value arrives as a zero-terminated character string. Scale and format
//    are not used; indicator, returnedLength and columnCode may be null.
//  - VciExecuteFetch(cursor, rows, cancel, exact) executes and fetches one
//    row (rows must be 1) in one call; it returns 0 when the row's value is
//    in the buffer: always zero-terminated within bufferLength, cut at
//    bufferLength - 1 bytes when longer, the empty text for NULL. Then
//    *returnedLength = the bytes written before the zero, *indicator = 0,
//    -1 for NULL, or the value's full length (at most 32767) when cut, and
//    *columnCode = 0, VCI_COL_NULL or VCI_COL_TRUNCATED. With exact set, a
//    query that yields no row returns VCI_NO_DATA (it does so without exact
//    as well); with cancel set, the statement is reset after the fetch so
//    it holds no lock. Rows beyond the first are never read.
//  - VciCloseCursor(cursor) releases the record's statement; a record that
//    is not open (zeroed, closed twice) is refused cleanly.
//
// Our own additions:
//  - VciLogon(connectString) turns a connection string (as CSqlConnection
//    takes it: a path, sqlite:PATH, postgresql://...) into a login handle,
//    or null; VciLogoff closes its cursors and frees it. A handle that is not
//    live (never made, logged off) is refused with VCI_ERR_HANDLE, never
//    dereferenced.
//  - VciErrorText() says why the last failed call on this thread failed.
//
// The cursor record is ours, 64 bytes:
//   offset 0   int16   return code of the last call (VCI_OK = 0)
//   offset 2   uint16  function code of the last call (VCI_FN_...)
//   offset 4   uint32  rows processed by the last execute-and-fetch
//   offset 8   uint32  slot of the cursor in the process's cursor table
//   offset 12  uint32  generation of that slot (a stale record never
//                      reaches a reused slot)
//   offset 16  48 bytes reserved, zero
// The statement and the defined column live in the process's cursor table,
// not in the record, so a copied or zeroed record cannot corrupt them.
//  REQUIRES: the defined buffer and the output variables stay valid until
//  the fetch; one thread uses a cursor record at a time.
#pragma once

#include <cstdint>

#include "platform/export.h"

struct VciCursorRecord {
  std::int16_t m_nReturnCode;
  std::uint16_t m_nFunction;
  std::uint32_t m_nRowsProcessed;
  std::uint32_t m_nSlot;
  std::uint32_t m_nGeneration;
  std::uint8_t m_reserved[48];
};
static_assert(sizeof(VciCursorRecord) == 64, "the cursor record is 64 bytes");

// Return codes (the record's field and the calls' results).
constexpr int VCI_OK = 0;
constexpr int VCI_NO_DATA = 100;        // the query yielded no (more) row
constexpr int VCI_ERR_HANDLE = -1;      // not a live login handle or open cursor
constexpr int VCI_ERR_ARGUMENT = -2;    // a null or out-of-range argument
constexpr int VCI_ERR_SEQUENCE = -3;    // a call out of order (no statement, no define)
constexpr int VCI_ERR_PARSE = -4;       // the statement does not compile
constexpr int VCI_ERR_EXECUTE = -5;     // running or fetching failed (lock, I/O, ...)
constexpr int VCI_ERR_TYPE = -6;        // an external type this interface does not support

// Column return codes.
constexpr unsigned short VCI_COL_OK = 0;
constexpr unsigned short VCI_COL_NULL = 1;
constexpr unsigned short VCI_COL_TRUNCATED = 2;

// Function codes.
constexpr unsigned short VCI_FN_OPEN = 1;
constexpr unsigned short VCI_FN_PARSE = 2;
constexpr unsigned short VCI_FN_DEFINE = 3;
constexpr unsigned short VCI_FN_EXECFETCH = 4;
constexpr unsigned short VCI_FN_CLOSE = 5;

// The external type of a zero-terminated character string.
constexpr int VCI_TYPE_STRING = 5;

TQB_API void* VciLogon(const char* connectString);
TQB_API int VciLogoff(void* login);

TQB_API int VciOpenCursor(VciCursorRecord* cursor, void* login, const char* dbName, int dbNameLength,
                          int areaSize, const char* user, int userLength);
TQB_API int VciParse(VciCursorRecord* cursor, const char* statement, long length, int deferred, int language);
TQB_API int VciDefine(VciCursorRecord* cursor, int position, void* buffer, int bufferLength, int externalType,
                      int scale, short* indicator, const char* format, int formatLength, int formatType,
                      unsigned short* returnedLength, unsigned short* columnCode);
TQB_API int VciExecuteFetch(VciCursorRecord* cursor, int rows, int cancel, int exact);
TQB_API int VciCloseCursor(VciCursorRecord* cursor);
TQB_API int VciReturnCode(const VciCursorRecord* cursor);
// The reason for this thread's last failed call, or "" (never null); valid
// until the thread's next call.
TQB_API const char* VciErrorText();
