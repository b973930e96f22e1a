// UUIDs as the system's RPC runtime gives them: create, to text, from text,
// compare.
//
// Contract the system relies on:
//  - A UUID is 16 bytes: Data1 (32 bits), Data2 and Data3 (16 bits each) held
//    as numbers in host order, then Data4[8] as bytes. Its text is the
//    36-character 8-4-4-4-12 form: Data1, Data2 and Data3 as hexadecimal
//    numbers, then Data4[0..1] and Data4[2..7] byte by byte. Text and binary
//    round-trip exactly.
//  - UuidCreate fills a fresh random UUID and returns RPC_S_OK.
//  - UuidToStringA writes the lower-case 36-character text into a new
//    zero-terminated string that the caller frees with RpcStringFreeA.
//  - UuidFromStringA accepts exactly the 36-character form, hexadecimal
//    digits of either letter case and hyphens at offsets 8, 13, 18 and 23.
//    Anything else (a null text, another length, other characters, braces)
//    returns RPC_S_INVALID_STRING_UUID and leaves *Uuid unchanged.
//  - UuidCompare orders by Data1, Data2, Data3 as numbers, then Data4 byte by
//    byte, and returns -1, 0 or 1; a null UUID pointer counts as the nil UUID
//    (all zeros). *Status, when given, is set to RPC_S_OK.
//  REQUIRES: Uuid output pointers are valid; RpcStringFreeA is given a string
//  that UuidToStringA made (or a pointer to null).
#pragma once

#include "platform/export.h"
#include "platform/types.h"

struct UUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
static_assert(sizeof(UUID) == 16, "a UUID is 16 bytes");

using RPC_STATUS = long;
using RPC_CSTR = unsigned char*;

// Callers only tell RPC_S_OK from the rest; the failure values are our own.
constexpr RPC_STATUS RPC_S_OK = 0;
constexpr RPC_STATUS RPC_S_INVALID_STRING_UUID = 1;
constexpr RPC_STATUS RPC_S_INVALID_ARG = 2;
constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 3;

// The length of the text form, without its terminating zero.
constexpr int kUuidTextLength = 36;

TQB_API RPC_STATUS UuidCreate(UUID* Uuid);
TQB_API RPC_STATUS UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid);
TQB_API RPC_STATUS RpcStringFreeA(RPC_CSTR* String);
TQB_API RPC_STATUS UuidFromStringA(RPC_CSTR StringUuid, UUID* Uuid);
TQB_API int UuidCompare(const UUID* Uuid1, const UUID* Uuid2, RPC_STATUS* Status);
