#include "platform/repos/sqlnumber.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

const char* const kFm = "FM999999999999999999999999999999999999990";
const std::string k38Nines(38, '9');

std::string Render(const CSqlNumber& n, const char* fmt, int size = 64) {
  std::string buf(static_cast<size_t>(size) + 8, 'x');
  n.to_char(buf.data(), size, fmt);
  size_t end = buf.find('\0');
  EXPECT_LT(end, static_cast<size_t>(size)) << "not terminated within size";
  return buf.substr(0, end);
}

TEST(SqlNumber, NullAndZeroAreDistinct) {
  CSqlNumber null;
  CSqlNumber zero(0);
  EXPECT_EQ(null.is_null(), 1);
  EXPECT_EQ(zero.is_null(), 0);
  EXPECT_TRUE(null == CSqlNumber());
  EXPECT_FALSE(null != CSqlNumber());
  EXPECT_FALSE(null == zero);
  EXPECT_TRUE(null != zero);
  EXPECT_FALSE(zero == null);
  EXPECT_EQ(Render(null, nullptr), "");
  EXPECT_EQ(Render(null, kFm), "");
  EXPECT_EQ(Render(zero, nullptr), "0");
  EXPECT_EQ(long(null), 0);

  CSqlNumber n(42);
  n.set_null();
  EXPECT_EQ(n.is_null(), 1);
  EXPECT_TRUE(n == null);
  CSqlNumber copy = zero;
  EXPECT_TRUE(copy == zero);
  copy = null;
  EXPECT_EQ(copy.is_null(), 1);
}

// Texts that read as numbers, with their plain and FM renderings.
TEST(SqlNumber, TextReadsAndRendersAsExpected) {
  struct Case {
    std::string in, plain, fm;
  };
  const Case cases[] = {
      {"0", "0", "0"},
      {"-0", "0", "0"},
      {"-0.000", "0", "0"},
      {"12", "12", "12"},
      {"+12", "12", "12"},
      {"007", "7", "7"},
      {"  -12\t", "-12", "-12"},
      {"1.50", "1.5", "2"},
      {"0.5", "0.5", "1"},
      {"-0.5", "-0.5", "-1"},
      {"-0.4", "-0.4", "0"},
      {"2.49", "2.49", "2"},
      {".25", "0.25", "0"},
      {"5.", "5", "5"},
      {"0.007", "0.007", "0"},
      {"1000", "1000", "1000"},
      // Integers take a path of their own up to the 64-bit limit and the
      // general one above it; both are written two digits at a time.
      {"9", "9", "9"},
      {"10", "10", "10"},
      {"99", "99", "99"},
      {"101", "101", "101"},
      {"-100000000000", "-100000000000", "-100000000000"},
      {"10000000000000000000", "10000000000000000000", "10000000000000000000"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"-18446744073709551615", "-18446744073709551615", "-18446744073709551615"},
      {"18446744073709551616", "18446744073709551616", "18446744073709551616"},
      {"100.001", "100.001", "100"},
      {"2147483648", "2147483648", "2147483648"},
      {k38Nines, k38Nines, k38Nines},
      {"-" + k38Nines, "-" + k38Nines, "-" + k38Nines},
      {std::string(37, '9') + ".5", std::string(37, '9') + ".5", "1" + std::string(37, '0')},
      {"0." + std::string(37, '0') + "1", "0." + std::string(37, '0') + "1", "0"},
      {"00000000000000000000000000000000000000000000001", "1", "1"},
      {"1" + std::string(37, '0') + ".000000000", "1" + std::string(37, '0'), "1" + std::string(37, '0')},
  };
  for (const Case& c : cases) {
    CSqlNumber n(c.in.c_str());
    ASSERT_EQ(n.is_null(), 0) << c.in;
    EXPECT_EQ(Render(n, nullptr), c.plain) << c.in;
    EXPECT_EQ(Render(n, ""), c.plain) << c.in;
    EXPECT_EQ(Render(n, kFm), c.fm) << c.in;
    // What to_char writes reads back as the same number.
    EXPECT_TRUE(CSqlNumber(c.plain.c_str()) == n) << c.in;
    CSqlNumber parsed;
    EXPECT_EQ(parsed.to_number(c.plain.c_str(), nullptr), 0) << c.in;
    EXPECT_TRUE(parsed == n) << c.in;
  }
}

TEST(SqlNumber, TextThatIsNotANumberGivesNull) {
  const std::string bad[] = {
      "", "   ", "-", "+", ".", "-.", "1e5", "0x10", "12a", "a12", "1 2", "1..2", "1.2.3", "--1",
      "+-1", "1,5", "١",  // not an ASCII digit
      std::string(39, '9'),                            // 39 significant digits
      "1" + std::string(38, '0'),                      // 10^38
      std::string(20, '1') + "." + std::string(19, '1'),  // 39 significant digits
      "0." + std::string(38, '0') + "1",               // 39 digits after the point
  };
  for (const std::string& text : bad) {
    EXPECT_EQ(CSqlNumber(text.c_str()).is_null(), 1) << '"' << text << '"';
    CSqlNumber n(5);
    EXPECT_NE(n.to_number(text.c_str(), nullptr), 0) << text;
    EXPECT_EQ(n.is_null(), 1) << text;
  }
  EXPECT_EQ(CSqlNumber(static_cast<const char*>(nullptr)).is_null(), 1);
  // A text with an embedded zero ends there.
  EXPECT_TRUE(CSqlNumber("12\0" "34") == CSqlNumber(12));
}

TEST(SqlNumber, EqualityComparesValuesNotTexts) {
  EXPECT_TRUE(CSqlNumber("1.0") == CSqlNumber(1));
  EXPECT_TRUE(CSqlNumber("-0") == CSqlNumber(0));
  EXPECT_TRUE(CSqlNumber(" 0012 ") == CSqlNumber("12.000"));
  EXPECT_FALSE(CSqlNumber("12") == CSqlNumber("-12"));
  EXPECT_FALSE(CSqlNumber("1.2") == CSqlNumber("12"));
  EXPECT_FALSE(CSqlNumber("0.12") == CSqlNumber("1.2"));
  EXPECT_FALSE(CSqlNumber(k38Nines.c_str()) == CSqlNumber(("9" + std::string(37, '8')).c_str()));
}

TEST(SqlNumber, IntConstructorCoversTheIntRange) {
  struct Case {
    int value;
    const char* text;
  } cases[] = {{0, "0"}, {1, "1"}, {-1, "-1"}, {2147483647, "2147483647"}, {-2147483647 - 1, "-2147483648"}};
  for (const Case& c : cases) {
    CSqlNumber n(c.value);
    EXPECT_EQ(Render(n, nullptr), c.text);
    EXPECT_EQ(long(n), c.value);
    EXPECT_TRUE(n == CSqlNumber(c.text));
  }
}

TEST(SqlNumber, LongConversionTakesIntegerPartWrappedTo32Bits) {
  struct Case {
    const char* text;
    long expected;
  } cases[] = {
      {"12.9", 12},
      {"-12.9", -12},
      {"0.99", 0},
      {"2147483647", 2147483647L},
      {"2147483648", -2147483648L},
      {"4294967295", -1},
      {"4294967296", 0},
      {"4294967297", 1},
      {"-2147483649", 2147483647L},
      // 10^38 is a multiple of 2^32, so 10^38 - 1 wraps to -1.
      {"99999999999999999999999999999999999999", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(long(CSqlNumber(c.text)), c.expected) << c.text;
  }
  // A type id in the DWORD range comes back whole through a DWORD.
  EXPECT_EQ(static_cast<std::uint32_t>(long(CSqlNumber("3000000000"))), 3000000000u);
}

TEST(SqlNumber, SmallBufferIsAlwaysTerminatedAndNeverHoldsAnotherNumber) {
  CSqlNumber n("-12345");
  char buf[16];
  for (int size = 1; size <= 6; ++size) {
    std::memset(buf, 'x', sizeof buf);
    EXPECT_NE(n.to_char(buf, size, nullptr), 0) << size;
    EXPECT_EQ(buf[size - 1], '\0') << size;
    EXPECT_EQ(std::string(buf), std::string(static_cast<size_t>(size - 1), '#'));
    EXPECT_EQ(buf[size], 'x') << "wrote past size " << size;
    EXPECT_EQ(CSqlNumber(buf).is_null(), 1);
  }
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(n.to_char(buf, 7, nullptr), 0);
  EXPECT_STREQ(buf, "-12345");
  EXPECT_EQ(n.to_char(buf, 7, kFm), 0);
  EXPECT_STREQ(buf, "-12345");
  EXPECT_NE(n.to_char(buf, 6, kFm), 0);
  EXPECT_STREQ(buf, "#####");

  // The message format's 39-byte buffer holds every non-negative 38-digit id.
  char field[39];
  EXPECT_EQ(CSqlNumber(k38Nines.c_str()).to_char(field, sizeof field, nullptr), 0);
  EXPECT_EQ(std::string(field), k38Nines);
  // The longest texts fit the 50-byte buffers the element tables use.
  char key[50];
  const std::string longest = "-0." + std::string(37, '0') + "1";
  EXPECT_EQ(CSqlNumber(longest.c_str()).to_char(key, sizeof key, nullptr), 0);
  EXPECT_EQ(std::string(key), longest);
  EXPECT_EQ(static_cast<int>(longest.size()), CSqlNumber::kMaxTextLength);

  EXPECT_NE(n.to_char(nullptr, 10, nullptr), 0);
  EXPECT_NE(n.to_char(buf, 0, nullptr), 0);
}

TEST(SqlNumber, FormatModels) {
  CSqlNumber n(1234);
  EXPECT_EQ(Render(n, "FM90", 8), "#######") << "too few positions";
  EXPECT_EQ(Render(n, "FM9990"), "1234");
  EXPECT_EQ(Render(n, "fm9990"), "1234");
  for (const char* unknown : {"999", "FM", "FM99", "FM9.90", "FM990X", "L999"}) {
    char buf[8] = "xxxxxxx";
    EXPECT_NE(n.to_char(buf, sizeof buf, unknown), 0) << unknown;
    EXPECT_STREQ(buf, "") << unknown;
    CSqlNumber m(7);
    EXPECT_NE(m.to_number("12", unknown), 0) << unknown;
    EXPECT_EQ(m.is_null(), 1) << unknown;
  }
}

TEST(SqlNumber, ToNumberWithTheFmModelReadsIntegersOnly) {
  struct Case {
    const char* text;
    const char* expected;  // null: the number stays NULL
  } cases[] = {
      {"42", "42"},
      {" -42 ", "-42"},
      {"0", "0"},
      {"99999999999999999999999999999999999999", "99999999999999999999999999999999999999"},
      {"12.5", nullptr},
      {"", nullptr},
      {"abc", nullptr},
      {"999999999999999999999999999999999999999", nullptr},
  };
  for (const Case& c : cases) {
    CSqlNumber n(1);
    int rc = n.to_number(c.text, kFm);
    if (c.expected == nullptr) {
      EXPECT_NE(rc, 0) << c.text;
      EXPECT_EQ(n.is_null(), 1) << c.text;
    } else {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_TRUE(n == CSqlNumber(c.expected)) << c.text;
    }
  }
  CSqlNumber n(1);
  EXPECT_NE(n.to_number(nullptr, kFm), 0);
  EXPECT_EQ(n.is_null(), 1);
  EXPECT_NE(n.to_number("1234", "FM990"), 0) << "more digits than positions";
}

TEST(SqlNumber, AllocatingToCharMatchesTheBufferForm) {
  for (const char* text : {"0", "-17", "0.125", "99999999999999999999999999999999999999"}) {
    CSqlNumber n(text);
    for (const char* fmt : {static_cast<const char*>(nullptr), kFm}) {
      char* s = n.to_char(fmt);
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(std::string(s), Render(n, fmt));
      ::operator delete(s);
    }
  }
  char* s = CSqlNumber().to_char(nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  ::operator delete(s);
}

}  // namespace
