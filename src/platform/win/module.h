// Modules: the path of the running executable and loading of libraries, as
// the settings module and the service context use them.
//
// Contract callers rely on:
//  - GetModuleFileNameA(nullptr, ...) gives the absolute path of the running
//    executable (from /proc/self/exe), with '/' separating its directories.
//    A handle from LoadLibraryA gives the path the library was loaded from.
//    The result is the number of characters copied, without the terminator.
//    A path that does not fit is cut to size - 1 characters and terminated,
//    and the result is then size, so a caller that needs the whole path
//    treats a result equal to its buffer size as a failure. 0 on failure.
//  - LoadLibraryA is dlopen (RTLD_NOW | RTLD_LOCAL) of the name as given; a
//    library that cannot be loaded gives null, never an abort. FreeLibrary
//    is dlclose: TRUE on success, FALSE for null or a failed close.
//  - LoadSiblingLibraryA loads a library that ships beside the caller's own
//    module (the shared library or program holding codeInModule), from that
//    directory only: the loader's search path (LD_LIBRARY_PATH, its empty
//    or "." entries, the cache) is never consulted, so a file of that name
//    elsewhere never runs inside the process. Null when fileName is not a
//    bare file name, when the directory cannot be told, or when no regular
//    file of that name is there.
//  - GetModuleFileNameOfCodeA gives the absolute path of the module (shared
//    library or program) holding codeInModule, with the result convention of
//    GetModuleFileNameA; 0 when no module holds it.
//  - Thread-safe.
//  REQUIRES: fileName points at size writable bytes.
#pragma once

#include "platform/types.h"

// The same handle types as the window layer declares.
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;
using HMODULE = HINSTANCE;

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadSiblingLibraryA(const void* codeInModule, LPCSTR fileName);
DWORD GetModuleFileNameOfCodeA(const void* codeInModule, LPSTR fileName, DWORD size);
BOOL FreeLibrary(HMODULE module);
