// The fixed-width scalar types and handles that the system's interfaces are
// written in. Widths match the 32-bit platform the interfaces come from where
// a wire format or a stored value depends on them (WORD, DWORD, LONG); the
// pointer-sized ones (WPARAM, LPARAM, ULONG_PTR) follow this platform.
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPTSTR = char*;
using LPCTSTR = const char*;
using LPVOID = void*;
using PVOID = void*;
using LPCVOID = const void*;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using CLIPFORMAT = WORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// An opaque position in a class-library list or map. Callers only compare it
// with nullptr and hand it back.
struct __POSITION {};
using POSITION = __POSITION*;

// The data block of a WM_COPYDATA message. lpData points at cbData bytes;
// the receiver must not read beyond them.
struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  PVOID lpData;
};
using PCOPYDATASTRUCT = COPYDATASTRUCT*;

constexpr UINT WM_COPYDATA = 0x004A;
