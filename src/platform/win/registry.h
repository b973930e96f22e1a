// The registry, as the settings module and the tqb tool use it: two hives,
// each kept as a text file in the .reg export format, so that settings
// exported from an existing installation can be imported as they are and an
// administrator can read and edit them.
//
// Where the hives live:
//   HKEY_LOCAL_MACHINE  $TQB_MACHINE_HIVE, else /etc/vorkel/registry.reg
//   HKEY_CURRENT_USER   $TQB_USER_HIVE, else $XDG_CONFIG_HOME/vorkel/registry.reg
//                       ($XDG_CONFIG_HOME defaults to $HOME/.config)
// The variables are looked at whenever a key is opened, so a test may point
// them at temporary files at any time; an open handle stays with the file it
// was opened in. A hive file that does not exist is an empty hive.
//
// Contract callers rely on:
//  - Keys and values persist: every change is in the hive file when the call
//    returns. A change is made under an exclusive lock (flock on the file
//    "<hive>.lock" beside it) after re-reading the file, and written to a
//    temporary file in the same directory, fsynced and renamed over the hive,
//    so concurrent writers in several processes lose nothing and a process
//    killed in the middle of a write leaves either the old or the new file.
//  - Readers see other processes' changes: every call re-reads a hive whose
//    file changed since it was last read.
//  - The per-user hive is private to its user: its file is written with mode
//    0600 and missing directories above it are created with mode 0700. The
//    machine-wide hive keeps the mode of the existing file (0644 for a new
//    one). Security attributes given to RegCreateKeyExA are accepted and not
//    used: file modes are what protects a hive.
//  - Key names compare without regard to ASCII letter case and keep the case
//    they were created with. A key path is a run of names joined by
//    backslashes; empty names (a doubled or trailing backslash) are skipped.
//    A key or value name holding a line break is refused with
//    ERROR_INVALID_PARAMETER, as the file format has no way to write it.
//    Value names compare the same way; the default value has the name "".
//  - Keys stay within the registry's limits: a key name of at most 255
//    characters, at most 512 levels below the hive's root, and a path below
//    the root of at most 32767 characters. A call naming a key beyond them
//    fails with ERROR_INVALID_PARAMETER, and a file to import holding one is
//    refused. A hive file holding one (earlier builds wrote such keys) is
//    used without it: the key is reported once per process with its line,
//    cannot be opened, and is written back with its values by every change
//    to the hive, until a key above it is deleted.
//  - A temporary file left by a writer killed in the middle of a write is
//    removed by the next write to that hive (it holds the lock, so no
//    writer that made such a file is still at work).
//  - Subkeys enumerate in case-insensitive alphabetical order, values in the
//    order they were first set.
//  - A value is a type and a run of bytes, kept exactly: REG_SZ data are the
//    bytes given, terminator included; any type number is stored and written
//    back as it came.
//  - A hive file that does not parse is reported once per version of the file
//    (RegSetHiveErrorHandler, default: a line on stderr) with the file name
//    and the line, and is never overwritten. Until it is mended, opening a key
//    in it fails with ERROR_FILE_NOT_FOUND, as for a missing key, and every
//    change to it fails with ERROR_BADDB.
//  - A key deleted while a handle to it is open makes every later call on
//    that handle fail with ERROR_KEY_DELETED. A handle that was never issued
//    or is already closed fails with ERROR_INVALID_HANDLE; handles are never
//    reused within a process, so a stale one cannot reach another key.
//  - Access rights asked for at open are enforced: querying needs
//    KEY_QUERY_VALUE, enumerating subkeys KEY_ENUMERATE_SUB_KEYS, setting or
//    deleting a value KEY_SET_VALUE, creating a subkey KEY_CREATE_SUB_KEY.
//    The predefined roots have every right.
//  - Thread-safe throughout.
//
// File format. Read: "Windows Registry Editor Version 5.00" files in
// UTF-16LE with a byte-order mark (as Windows exports them), and 8-bit files
// headed "REGEDIT4" or "Windows Registry Editor Version 5.00" (an optional
// UTF-8 byte-order mark is skipped). UTF-16 text is converted to UTF-8; 8-bit
// text is taken byte for byte. In a version 5 file (either encoding) the data
// of hex(1), hex(2) and hex(7) values are UTF-16LE, as Windows writes them,
// and are stored converted to UTF-8, so the 8-bit calls return them as they
// return the same value from a REGEDIT4 file (data of an odd length, no
// UTF-16, are kept as they came). Line ends CRLF or LF; ';' starts a comment
// line; a hex list continues over lines ending in '\'; strings know the
// escapes \\ and \"; "@" names the default value; [-KEY] deletes a key with
// its subtree and "name"=- deletes a value. Keys must lie below
// HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER (HKLM, HKCU); a hive file's keys
// belong to that hive whichever of the two roots they name. Written: the
// 8-bit "REGEDIT4" form with LF line ends, string data as "text" when they
// are one terminated run of printable bytes (else hex(1):...), DWORDs of four
// bytes as dword:xxxxxxxx, binary as hex:..., every other type as hex(N):...
// with its bytes unchanged; non-ASCII text as its UTF-8 bytes (see
// RegExportKeyVersion5 for Windows).
//
// REQUIRES: const char* arguments are null where allowed or zero-terminated;
// a data pointer with a size points at that many bytes.
#pragma once

#include <string>

#include "platform/export.h"
#include "platform/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
using LPDWORD = DWORD*;
using LPBYTE = BYTE*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

// Value types.
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

// Access rights.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu

// RegCreateKeyExA options and dispositions.
#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

// Status codes (guarded: other stand-ins may name the same ones).
#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0L
#endif
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2L
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5L
#endif
#ifndef ERROR_INVALID_HANDLE
#define ERROR_INVALID_HANDLE 6L
#endif
#ifndef ERROR_WRITE_FAULT
#define ERROR_WRITE_FAULT 29L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234L
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259L
#endif
#ifndef ERROR_BADDB
#define ERROR_BADDB 1009L
#endif
#ifndef ERROR_KEY_DELETED
#define ERROR_KEY_DELETED 1018L
#endif

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;

#define SECURITY_DESCRIPTOR_REVISION 1u

// Only its revision is looked at; see InitializeSecurityDescriptor.
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PVOID Owner;
  PVOID Group;
  PVOID Sacl;
  PVOID Dacl;
};
using PSECURITY_DESCRIPTOR = PVOID;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Opens hKey\subKey (null or "" opens hKey itself again). Fails with
// ERROR_FILE_NOT_FOUND when the key does not exist.
// REQUIRES: result is not null.
TQB_API LONG RegOpenKeyExA(HKEY hKey, LPCSTR subKey, DWORD options, REGSAM samDesired,
                           PHKEY result);

// Opens hKey\subKey, creating it and every missing key above it. The class,
// options and security attributes are accepted and not stored. disposition,
// when not null, receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
TQB_API LONG RegCreateKeyExA(HKEY hKey, LPCSTR subKey, DWORD reserved, LPSTR keyClass,
                             DWORD options, REGSAM samDesired,
                             LPSECURITY_ATTRIBUTES securityAttributes, PHKEY result,
                             LPDWORD disposition);

// Reads a value (null or "" names the default value). With data null and
// cbData not null, only the size is given. With data not null, *cbData is the
// buffer's size: when the value is larger the call fails with ERROR_MORE_DATA,
// sets *cbData to the size needed and leaves the buffer alone. On success
// *cbData is the number of bytes stored.
TQB_API LONG RegQueryValueExA(HKEY hKey, LPCSTR valueName, LPDWORD reserved, LPDWORD type,
                              LPBYTE data, LPDWORD cbData);

// Sets a value to the cbData bytes at data (data may be null when cbData is 0).
TQB_API LONG RegSetValueExA(HKEY hKey, LPCSTR valueName, DWORD reserved, DWORD type,
                            const BYTE* data, DWORD cbData);

// Counts and the longest lengths (names without terminator, data in bytes).
// Keys have no class: *cchClass becomes 0. The last write time is the hive
// file's. Every out pointer may be null.
TQB_API LONG RegQueryInfoKeyA(HKEY hKey, LPSTR keyClass, LPDWORD cchClass, LPDWORD reserved,
                              LPDWORD subKeys, LPDWORD maxSubKeyLen, LPDWORD maxClassLen,
                              LPDWORD values, LPDWORD maxValueNameLen, LPDWORD maxValueLen,
                              LPDWORD cbSecurityDescriptor, PFILETIME lastWriteTime);

// The value at index: its name into name (*cchName counts characters with the
// terminator on the way in, without it on the way out; ERROR_MORE_DATA when it
// does not fit), and optionally its type and data as RegQueryValueExA gives
// them. ERROR_NO_MORE_ITEMS past the last value.
TQB_API LONG RegEnumValueA(HKEY hKey, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved,
                           LPDWORD type, LPBYTE data, LPDWORD cbData);

// The subkey at index, as RegEnumValueA gives names. keyClass, when given,
// receives "".
TQB_API LONG RegEnumKeyExA(HKEY hKey, DWORD index, LPSTR name, LPDWORD cchName, LPDWORD reserved,
                           LPSTR keyClass, LPDWORD cchClass, PFILETIME lastWriteTime);

// Deletes hKey\subKey, which must have no subkeys (ERROR_ACCESS_DENIED
// otherwise). "" deletes the key hKey names itself; a predefined root cannot
// be deleted.
TQB_API LONG RegDeleteKeyA(HKEY hKey, LPCSTR subKey);

// Deletes hKey\subKey with everything below it, in one change of the hive
// file. A null subKey empties hKey of its values and subkeys and keeps it.
TQB_API LONG RegDeleteTreeA(HKEY hKey, LPCSTR subKey);

// Deletes a value; ERROR_FILE_NOT_FOUND when there is none of that name.
TQB_API LONG RegDeleteValueA(HKEY hKey, LPCSTR valueName);

// Closing a predefined root does nothing and succeeds.
TQB_API LONG RegCloseKey(HKEY hKey);

// Sets up an empty descriptor of the given revision (1); FALSE for any other
// revision or a null pointer.
TQB_API BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);

// ---- For hosts and the tqb tool --------------------------------------------

// Receives each hive error as one line of text naming the file and the line.
// Null restores the default, which writes the line to stderr.
using RegHiveErrorHandler = void (*)(const char* message);
TQB_API void RegSetHiveErrorHandler(RegHiveErrorHandler handler);

// The errno of the file-system call that made this thread's last change of a
// hive fail: ENOSPC for a full disk, EDQUOT, EFBIG, EIO, EROFS, EACCES and
// so on; 0 when its last change did not fail there (or none was made). The
// call itself returned the Win32 status (ERROR_WRITE_FAULT,
// ERROR_ACCESS_DENIED), which cannot tell these apart; a caller making an
// error text names the cause with strerror of this.
TQB_API int RegLastHiveErrno();

// The file that holds the hive of a predefined root, as it would be opened
// now; "" for any other handle.
TQB_API std::string RegHiveFilePath(HKEY root);

// Applies a .reg file (either form) to the hive of root in one change: its
// keys are taken below root whichever of the two roots they name; deletions
// apply. On a file that does not parse nothing changes, ERROR_BADDB is
// returned and *error (when not null) names the file and the line.
TQB_API LONG RegImportFileA(HKEY root, LPCSTR path, std::string* error);

// The "REGEDIT4" text of hKey\subKey (null: hKey itself) and everything below
// it, key lines naming the hive's root. Names and strings are written as the
// bytes stored, which on Linux are UTF-8; Windows' Registry Editor reads a
// REGEDIT4 file in its ANSI code page, so non-ASCII text needs the next form
// there.
TQB_API LONG RegExportKeyA(HKEY hKey, LPCSTR subKey, std::string* text);
// The same as a "Windows Registry Editor Version 5.00" file as that editor
// writes it: UTF-16LE with a byte-order mark, CRLF line ends, the data of
// hex(1), hex(2) and hex(7) values in UTF-16LE. Stored text that is not
// UTF-8 is written as U+FFFD.
TQB_API LONG RegExportKeyVersion5(HKEY hKey, LPCSTR subKey, std::string* text);
