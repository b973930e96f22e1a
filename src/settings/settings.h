// The product settings module: values and keys below the settings root in the
// registry.
//
// The settings root is the first line of the key file "vorkel.key" (found as
// described below), upper-cased; it must contain the
// marker "SOFTWARE\VORKEL". The product path is what follows the marker and
// the one character after it (SOFTWARE\VORKEL\TOOLS gives TOOLS). Both are
// loaded by the first call that needs them and kept for the life of the
// process; a file that is missing, empty or without the marker is looked at
// again by every later call.
//
// Every operation works on the key path root\subkey (and \subkey2 for
// SettingsKeyExists), a subkey that is null or "" adding nothing. Reads,
// counts and enumerations look in the per-user hive first and in the
// machine-wide hive second; a machineOnly argument that is not 0 skips the
// per-user hive. Writes and deletions touch the per-user hive only.
//
// Results: 1 for success, 0 for failure. Failures are not reported beyond
// the 0: no settings root, a missing key or value, a buffer too small.
//
// Limits, all refused with 0 rather than cut:
//  - a first line of 1024 characters or more (no end of line within the
//    first 1024 bytes of the file), or a product path over 39 characters:
//    the settings root is not loaded;
//  - a key path (root and subkeys with their backslashes) over 1023
//    characters;
//  - SettingsReadString: a value whose data fill the whole buffer, as the
//    terminating zero stored after the data would not fit.
//  - SettingsGetRoot / SettingsGetProductPath: a buffer smaller than the text
//    and its terminator.
//
// "vorkel.key" is looked for beside the executable first, then in the places
// key_file.h lists (TQB_KEY_FILE, the user's configuration, the file
// installed with the library); the first file that exists is the one read.
// SettingsKeyFileUsed says which it was. Tests point the module at a
// directory of their own with SettingsSetKeyFileDirForTesting and start
// afresh with SettingsResetForTesting.
#pragma once

#include <string>

#include "platform/types.h"
#include "settings/key_file.h"

int SettingsLoadRoot();
// The key file the loaded settings root came from and where it was found
// (key_file.h's names); false, both left empty, while no root is loaded.
// Either pointer may be null.
bool SettingsKeyFileUsed(std::string* path, std::string* origin);
int SettingsGetRoot(char* buffer, int bufferSize);
int SettingsGetProductPath(char* buffer, int bufferSize);

int SettingsKeyExists(const char* subkey, const char* subkey2, int machineOnly);

// *size becomes the size in bytes of the value's data.
int SettingsValueSize(const char* subkey, const char* valueName, DWORD* size, int machineOnly);

// Reads a value of any type (type is not looked at) into buffer, which holds
// *size bytes and is zeroed first; on success *size is the number of bytes
// read. A per-user key that lacks the value, or holds one too large for the
// buffer, does not hide the machine-wide value.
int SettingsReadValue(const char* subkey, const char* valueName, DWORD type, void* buffer,
                      DWORD* size, int machineOnly);

// On success buffer holds the value's bytes and a zero right after them.
int SettingsReadString(const char* subkey, const char* valueName, char* buffer, DWORD bufferSize,
                       int machineOnly);
int SettingsReadDword(const char* subkey, const char* valueName, DWORD* value, int machineOnly);
// The number of bytes actually read is not returned; the rest of buffer is 0.
int SettingsReadBinary(const char* subkey, const char* valueName, void* buffer, DWORD size,
                       int machineOnly);

// Writes in the per-user hive, creating the key when needed.
int SettingsWriteValue(const char* subkey, const char* valueName, DWORD type, const void* data,
                       DWORD size);
// Stores the text with its terminator.
int SettingsWriteString(const char* subkey, const char* valueName, const char* text);
int SettingsWriteDword(const char* subkey, const char* valueName, DWORD value);
int SettingsWriteBinary(const char* subkey, const char* valueName, const void* data, DWORD size);

// Deletes root\subkey and everything below it in the per-user hive (a null
// or empty subkey deletes the settings root itself).
int SettingsDeleteTree(const char* subkey);

int SettingsValueCount(const char* subkey, DWORD* count, int machineOnly);
int SettingsSubkeyCount(const char* subkey, DWORD* count, int machineOnly);
// The name at a zero-based index, in the registry's enumeration order; 0
// past the last one or when the name and its terminator do not fit.
int SettingsEnumValue(const char* subkey, DWORD index, char* name, DWORD nameSize,
                      int machineOnly);
int SettingsEnumSubkey(const char* subkey, DWORD index, char* name, DWORD nameSize,
                       int machineOnly);

// ---- For tests ---------------------------------------------------------------

// Forgets the loaded settings root and product path.
void SettingsResetForTesting();
// SettingsSetKeyFileDirForTesting and SettingsSetInstalledKeyFileForTesting
// (key_file.h) take effect at the next load.
