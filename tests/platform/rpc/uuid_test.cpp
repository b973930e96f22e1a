/*
 * Exercises the UUID calls through text and back: a value is formatted, checked against the exact
 * lower-case layout, parsed again and compared with the original. Formatting goes through one
 * helper that also frees the returned string, so tests using it check that pairing too. The
 * refused forms, the sort order and the null arguments are pinned by separate tests that share no
 * state.
 */
#include "platform/rpc/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

RPC_CSTR Text(const char* s) { return reinterpret_cast<RPC_CSTR>(const_cast<char*>(s)); }

// Uses EXPECT because gtest's ASSERT macros need a function returning void. The text is copied
// into out before the free, after which s must read as null.
std::string ToText(const UUID& u) {
  RPC_CSTR s = nullptr;
  EXPECT_EQ(UuidToStringA(&u, &s), RPC_S_OK);
  std::string out = s ? reinterpret_cast<char*>(s) : "";
  EXPECT_EQ(RpcStringFreeA(&s), RPC_S_OK);
  EXPECT_EQ(s, nullptr);
  return out;
}

TEST(Uuid, TextLayoutPutsFieldsAsNumbersAndData4AsBytes) {
  // The first three fields print as numbers whatever their byte order in memory. Data4 prints byte
  // by byte: 10 32 makes the fourth group and the other six bytes the last.
  UUID u{0x01234567, 0x89ab, 0xcdef, {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe}};
  EXPECT_EQ(ToText(u), "01234567-89ab-cdef-1032-547698badcfe");

  UUID back{};
  // Upper-case digits are accepted on input, though output is lower case.
  ASSERT_EQ(UuidFromStringA(Text("01234567-89AB-CDEF-1032-547698BADCFE"), &back), RPC_S_OK);
  EXPECT_EQ(back.Data1, 0x01234567u);
  EXPECT_EQ(back.Data2, 0x89abu);
  EXPECT_EQ(back.Data3, 0xcdefu);
  EXPECT_EQ(std::memcmp(back.Data4, u.Data4, 8), 0);
}

TEST(Uuid, CreatedUuidsAreDistinctAndRoundTrip) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    UUID u{};
    ASSERT_EQ(UuidCreate(&u), RPC_S_OK);
    std::string text = ToText(u);
    // 32 hex digits and 4 hyphens.
    ASSERT_EQ(text.size(), 36u);
    for (char c : text) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
    EXPECT_TRUE(seen.insert(text).second);
    UUID back{};
    ASSERT_EQ(UuidFromStringA(Text(text.c_str()), &back), RPC_S_OK);
    // Starts at -1 so that the check below proves the call wrote the status.
    RPC_STATUS st = -1;
    EXPECT_EQ(UuidCompare(&u, &back, &st), 0);
    EXPECT_EQ(st, RPC_S_OK);
    // Random (version 4) UUIDs carry their version in Data3's top nibble.
    EXPECT_EQ(u.Data3 >> 12, 4);
  }
}

TEST(Uuid, FromStringRefusesAnythingButTheExactForm) {
  const char* bad[] = {
      "",
      "01234567-89ab-cdef-1032-547698badcf",     // 35
      "01234567-89ab-cdef-1032-547698badcfe0",   // 37
      "{01234567-89ab-cdef-1032-547698badcfe}",  // braces
      "0123456789ab-cdef-1032-547698badcfe-",    // hyphens elsewhere
      "01234567_89ab_cdef_1032_547698badcfe",
      "0123456g-89ab-cdef-1032-547698badcfe",    // not hex
      "01234567-89ab-cdef-1032-547698badcf ",
      " 1234567-89ab-cdef-1032-547698badcfe",
      "+1234567-89ab-cdef-1032-547698badcfe",
      "01234567-+9ab-cdef-1032-547698badcfe",
      "01234567-89ab-cdef-10-2-547698badcfe",
  };
  // No byte group is zero here, so a refused parse that cleared or partly filled its output would
  // show.
  const UUID before{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  for (const char* text : bad) {
    UUID u = before;
    EXPECT_EQ(UuidFromStringA(Text(text), &u), RPC_S_INVALID_STRING_UUID) << '"' << text << '"';
    EXPECT_EQ(std::memcmp(&u, &before, sizeof u), 0) << text;
  }
  UUID u{};
  EXPECT_EQ(UuidFromStringA(nullptr, &u), RPC_S_INVALID_STRING_UUID);
  // An embedded zero ends the text early: refused as too short.
  char embedded[] = "01234567-89ab-cdef-1032-547698badcfe";
  // Index 20 lies inside the fourth group, so 20 characters remain before the terminator.
  embedded[20] = '\0';
  EXPECT_EQ(UuidFromStringA(Text(embedded), &u), RPC_S_INVALID_STRING_UUID);
}

TEST(Uuid, CompareOrdersFieldsAsNumbersThenBytes) {
  struct Case {
    UUID a, b;
    int expected;
  };
  const Case cases[] = {
      {{1, 0, 0, {}}, {2, 0, 0, {}}, -1},
      // Data1 compares as a number, not by its in-memory bytes.
      {{0x00000100, 0, 0, {}}, {0x00000001, 0, 0, {}}, 1},
      {{1, 0x0100, 0, {}}, {1, 0x00ff, 0, {}}, 1},
      {{1, 1, 0x0001, {}}, {1, 1, 0x0100, {}}, -1},
      {{1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 1}}, {1, 1, 1, {0, 0, 0, 0, 0, 0, 0, 2}}, -1},
      {{1, 1, 1, {9}}, {1, 1, 1, {9}}, 0},
  };
  for (const Case& c : cases) {
    RPC_STATUS st = -1;
    EXPECT_EQ(UuidCompare(&c.a, &c.b, &st), c.expected);
    // Swapping the arguments must flip the sign, and equal values stay at 0.
    EXPECT_EQ(UuidCompare(&c.b, &c.a, &st), -c.expected);
    EXPECT_EQ(st, RPC_S_OK);
  }
  UUID nil{};
  UUID one{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  // A null UUID pointer compares as the all-zero UUID, and the status pointer may be null as well.
  EXPECT_EQ(UuidCompare(nullptr, &nil, nullptr), 0);
  EXPECT_EQ(UuidCompare(nullptr, &one, nullptr), -1);
  EXPECT_EQ(UuidCompare(&one, nullptr, nullptr), 1);
}

TEST(Uuid, NullArgumentsFailCleanly) {
  EXPECT_NE(UuidCreate(nullptr), RPC_S_OK);
  // Starts non-null so that the reset to null on failure can be seen.
  RPC_CSTR s = Text("x");
  EXPECT_NE(UuidToStringA(nullptr, &s), RPC_S_OK);
  EXPECT_EQ(s, nullptr);
  UUID u{};
  EXPECT_NE(UuidToStringA(&u, nullptr), RPC_S_OK);
  RPC_CSTR none = nullptr;
  EXPECT_EQ(RpcStringFreeA(&none), RPC_S_OK);
}

}  // namespace
