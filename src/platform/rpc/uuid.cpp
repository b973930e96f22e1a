/*
 * Creates random UUIDs, converts them to and from the fixed 36-character text, and orders them.
 * The three leading fields are numbers in host order, so they are built by shifts and printed as
 * numbers instead of being copied as bytes; only Data4 is handled as plain bytes. Text made by
 * UuidToStringA is heap memory that goes back through RpcStringFreeA. The code here keeps no
 * changing state between calls.
 */
#include "platform/rpc/uuid.h"

#include <uuid/uuid.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int HexValue(unsigned char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Reads `digits` hexadecimal digits; false on any other character.
bool ReadHex(const unsigned char* text, int digits, unsigned long* out) {
  unsigned long value = 0;
  for (int i = 0; i < digits; ++i) {
    int v = HexValue(text[i]);
    if (v < 0) return false;
    value = (value << 4) | static_cast<unsigned long>(v);
  }
  *out = value;
  return true;
}

}  // namespace

RPC_STATUS UuidCreate(UUID* Uuid) {
  if (Uuid == nullptr) return RPC_S_INVALID_ARG;
  uuid_t raw;
  uuid_generate_random(raw);
  // libuuid keeps the bytes in text order (big-endian fields).
  Uuid->Data1 = (DWORD{raw[0]} << 24) | (DWORD{raw[1]} << 16) | (DWORD{raw[2]} << 8) | DWORD{raw[3]};
  // The earlier byte is the higher one: raw[4] = 0x12 and raw[5] = 0x34 give 0x1234 whatever the
  // host's byte order.
  Uuid->Data2 = static_cast<WORD>((raw[4] << 8) | raw[5]);
  Uuid->Data3 = static_cast<WORD>((raw[6] << 8) | raw[7]);
  std::memcpy(Uuid->Data4, raw + 8, 8);
  return RPC_S_OK;
}

RPC_STATUS UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid) {
  if (StringUuid == nullptr) return RPC_S_INVALID_ARG;
  *StringUuid = nullptr;
  if (Uuid == nullptr) return RPC_S_INVALID_ARG;
  auto* text = static_cast<unsigned char*>(std::malloc(kUuidTextLength + 1));
  if (text == nullptr) return RPC_S_OUT_OF_MEMORY;
  const BYTE* d4 = Uuid->Data4;
  // Zero padding keeps each hyphen at the offset UuidFromStringA checks: Data1 = 0x1A prints as
  // 0000001a.
  std::snprintf(reinterpret_cast<char*>(text), kUuidTextLength + 1,
                "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(Uuid->Data1), unsigned{Uuid->Data2}, unsigned{Uuid->Data3},
                unsigned{d4[0]}, unsigned{d4[1]}, unsigned{d4[2]}, unsigned{d4[3]}, unsigned{d4[4]},
                unsigned{d4[5]}, unsigned{d4[6]}, unsigned{d4[7]});
  *StringUuid = text;
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(RPC_CSTR* String) {
  if (String == nullptr) return RPC_S_INVALID_ARG;
  // free accepts null, and the caller's pointer is cleared afterwards, so a second call on the
  // same variable does nothing.
  std::free(*String);
  *String = nullptr;
  return RPC_S_OK;
}

RPC_STATUS UuidFromStringA(RPC_CSTR StringUuid, UUID* Uuid) {
  if (StringUuid == nullptr || Uuid == nullptr) return RPC_S_INVALID_STRING_UUID;
  const unsigned char* s = StringUuid;
  // Bounded scan: a text longer than the form is refused without reading
  // further than one byte past it.
  int length = 0;
  while (length <= kUuidTextLength && s[length] != 0) ++length;
  if (length != kUuidTextLength) return RPC_S_INVALID_STRING_UUID;
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return RPC_S_INVALID_STRING_UUID;

  unsigned long d1 = 0, d2 = 0, d3 = 0, b = 0;
  // Parsed into a local, so a bad digit late in the text leaves *Uuid as it was.
  UUID out{};
  if (!ReadHex(s, 8, &d1) || !ReadHex(s + 9, 4, &d2) || !ReadHex(s + 14, 4, &d3)) {
    return RPC_S_INVALID_STRING_UUID;
  }
  // Text offsets of the eight Data4 bytes; the step from 21 to 24 skips the hyphen at 23.
  static constexpr int kByteOffsets[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 8; ++i) {
    if (!ReadHex(s + kByteOffsets[i], 2, &b)) return RPC_S_INVALID_STRING_UUID;
    out.Data4[i] = static_cast<BYTE>(b);
  }
  out.Data1 = static_cast<DWORD>(d1);
  out.Data2 = static_cast<WORD>(d2);
  out.Data3 = static_cast<WORD>(d3);
  *Uuid = out;
  return RPC_S_OK;
}

int UuidCompare(const UUID* Uuid1, const UUID* Uuid2, RPC_STATUS* Status) {
  if (Status != nullptr) *Status = RPC_S_OK;
  static const UUID kNil{};
  const UUID& a = Uuid1 != nullptr ? *Uuid1 : kNil;
  const UUID& b = Uuid2 != nullptr ? *Uuid2 : kNil;
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1 ? -1 : 1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2 ? -1 : 1;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3 ? -1 : 1;
  // memcmp promises only the sign of its result, so the return below reduces it to -1, 0 or 1.
  int c = std::memcmp(a.Data4, b.Data4, sizeof a.Data4);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}
