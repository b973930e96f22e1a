/*
 * Checks that CString counts its length instead of relying on the terminator, clamps bad ranges,
 * and lends out its buffer for direct writing.
 */
#include "platform/afx/cstring.h"

#include <gtest/gtest.h>

TEST(CString, HoldsZeroBytesAndTerminates) {
  const char raw[] = {'a', '\0', 'b'};
  CString s(raw, 3);
  EXPECT_EQ(s.GetLength(), 3);
  EXPECT_EQ(static_cast<const char*>(s)[3], '\0');
  // Comparison covers the full length; stopping at the first zero byte would make these two equal.
  EXPECT_NE(s, CString("a"));
  EXPECT_EQ(s, CString(raw, 3));
}

TEST(CString, SlicesClampOutOfRange) {
  CString s("hello");
  // A negative start becomes 0 with the count kept, so Mid(-2, 2) is "he"; counts past the end are
  // cut to what is there.
  struct Case { CString got; const char* want; } cases[] = {
      {s.Left(2), "he"},  {s.Left(99), "hello"}, {s.Left(-1), ""},
      {s.Mid(3), "lo"},   {s.Mid(9), ""},        {s.Mid(-2, 2), "he"},
      {s.Right(3), "llo"}, {s.Right(50), "hello"}, {s.Mid(1, 99), "ello"},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.got, c.want);
  EXPECT_EQ(s.GetAt(5), '\0');
  EXPECT_EQ(s.GetAt(-1), '\0');
}

TEST(CString, BufferRoundTrip) {
  CString s("ab");
  char* p = s.GetBuffer(10);
  EXPECT_STREQ(p, "ab");
  // 10 characters plus the terminator. ReleaseBuffer without an argument then finds the length
  // from that terminator.
  std::snprintf(p, 11, "0123456789");
  s.ReleaseBuffer();
  EXPECT_EQ(s.GetLength(), 10);
  s.GetBuffer(4);
  s.ReleaseBuffer(3);
  EXPECT_STREQ(s, "012");
}

TEST(CString, FormatSizesFromTheResult) {
  CString s;
  std::string big(5000, 'x');
  // 5000 + 1 + 2 = 5003 characters.
  s.Format("%s,%d", big.c_str(), 42);
  EXPECT_EQ(s.GetLength(), 5003);
  EXPECT_EQ(s.Right(3), CString(",42"));
}

TEST(CString, FindUpperCompare) {
  CString s("Software\\Vorkel");
  EXPECT_EQ(s.Find('\\'), 8);
  EXPECT_EQ(s.Find("Vor"), 9);
  EXPECT_EQ(s.Find("zz"), -1);
  s.MakeUpper();
  EXPECT_STREQ(s, "SOFTWARE\\VORKEL");
  EXPECT_EQ(s.CompareNoCase("software\\vorkel"), 0);
  EXPECT_LT(CString("a").Compare("b"), 0);
  EXPECT_TRUE(CString(static_cast<const char*>(nullptr)).IsEmpty());
}
