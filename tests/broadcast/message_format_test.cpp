/*
 * Checks the broadcast message format from both sides. BuildMessage turns records into text, which
 * is compared with fixed offsets and with a second rendering through printf; the reader is given
 * valid, altered and random texts. A message is a 206-character header followed by 470 characters
 * per record, with numbers and names right-aligned in blanks. On the reading side CheckMessage
 * comes first and fills the MessageHeader; once it returns kCheckOk, h.count says how many records
 * MessageRecordAt and ParseRecord may take. Refusals are traced, and DiagCapture collects the
 * traces.
 */
#include "broadcast/message_format.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/diag/diag_capture.h"

namespace {

const char* const kApp = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
// Mixed case on purpose of the comparison: the writer copies the text as given, while a UUID read
// back and printed comes out in lower case.
const char* const kRepos = "12345678-9ABC-def0-1234-56789abcdef0";

std::string NumText(const CSqlNumber& n) {
  char buf[64];
  n.to_char(buf, sizeof buf, nullptr);
  return buf;
}

// The RPC runtime allocates the string, so it is copied first and then released with
// RpcStringFreeA rather than free.
std::string UuidText(const UUID& u) {
  RPC_CSTR s = nullptr;
  UuidToStringA(&u, &s);
  std::string out(reinterpret_cast<char*>(s));
  RpcStringFreeA(&s);
  return out;
}

// A null pointer for second, aux, x1 or x2 makes that field NULL; id, type and name must be given.
// The constructor receives addresses of locals that end with this function, so the record has to
// hold its own copies of the numbers.
CTQbElementDefn Rec(const char* id, const char* second, const char* aux, const char* type,
                    const char* name, const char* x1, const char* x2, int op) {
  CSqlNumber s(second ? second : ""), a(aux ? aux : ""), e1(x1 ? x1 : ""), e2(x2 ? x2 : "");
  return CTQbElementDefn(CSqlNumber(id), second ? &s : nullptr, aux ? &a : nullptr,
                         CSqlNumber(type), name, x1 ? &e1 : nullptr, x2 ? &e2 : nullptr,
                         static_cast<TQbOpType>(op));
}

// Builds into a fresh buffer and returns the message text (without the
// terminator), checking the terminator on the way. "" with ok=false when
// BuildMessage produced no text.
struct Built {
  // The same -1 that BuildMessage returns when it gives no text.
  int length = -1;
  std::string text;
};

Built Build(const std::vector<CTQbElementDefn>& recs, const char* app = kApp,
            const char* repos = kRepos, unsigned long echo = 7,
            const CSqlNumber& cid = CSqlNumber(100), const CSqlNumber& cver = CSqlNumber(),
            const CSqlNumber& wa = CSqlNumber(-3)) {
  // The list holds bare pointers into recs and owns nothing; recs outlives it here. The cast is
  // needed because CPtrList stores non-const pointers.
  CPtrList list;
  for (const CTQbElementDefn& r : recs) list.AddTail(const_cast<CTQbElementDefn*>(&r));
  char* buffer = nullptr;
  Built b;
  b.length = BuildMessage(app, repos, cid, cver, wa, echo, list, buffer);
  // buffer is read only after success, but it is freed in both cases, which is harmless if it is
  // still null.
  if (b.length >= 0) {
    EXPECT_EQ(buffer[b.length], '\0');
    b.text.assign(buffer, static_cast<size_t>(b.length));
  }
  std::free(buffer);
  return b;
}

// The format rendered the plain way, straight from the constant table.
std::string PrintfRendering(const std::vector<CTQbElementDefn>& recs, const char* app,
                            const char* repos, unsigned long echo, const CSqlNumber& cid,
                            const CSqlNumber& cver, const CSqlNumber& wa) {
  // MessageLength counts the text alone. The extra byte takes the terminator that the last sprintf
  // writes behind the final field.
  std::vector<char> buf(MessageLength(static_cast<long>(recs.size())) + 1);
  char* p = buf.data();
  // 38 characters and a terminator. A NULL has to come out of to_char as empty text, which the
  // %38s format then pads to a blank field.
  auto number = [&](char* at, const CSqlNumber& n) {
    char t[39];
    n.to_char(t, sizeof t, nullptr);
    std::sprintf(at, kMessageTexts[kTextNumber], t);
  };
  // The fields must be written in ascending order. Each strcpy or sprintf puts a terminator just
  // behind its field, on the first byte of the next one, and the next write covers it: the
  // application UUID fills 8 to 43 and its zero lands on 44, where the repository UUID starts.
  std::memcpy(p, kMessageTexts[kTextSignature], 8);
  std::strcpy(p + 8, app);
  std::strcpy(p + 44, repos);
  number(p + 80, cid);
  number(p + 118, cver);
  number(p + 156, wa);
  std::sprintf(p + 194, kMessageTexts[kTextEcho], echo);
  std::sprintf(p + 202, kMessageTexts[kTextCount], static_cast<unsigned>(recs.size()));
  for (size_t i = 0; i < recs.size(); ++i) {
    // Record 0 starts at 206, record 1 at 676 and record 2 at 1146.
    char* r = p + 206 + 470 * i;
    const CTQbElementDefn& e = recs[i];
    number(r + 0, *e.GetElementId());
    number(r + 38, *e.GetSecondId());
    number(r + 76, *e.GetAuxNumber());
    // The two extra numbers come before the type id in the text, although the record constructor
    // takes them after the type and its name.
    number(r + 114, *e.GetExtraNumber1());
    number(r + 152, *e.GetExtraNumber2());
    number(r + 190, *e.GetTypeId());
    std::sprintf(r + 228, kMessageTexts[kTextTypeName], e.GetTypeName());
    std::sprintf(r + 468, kMessageTexts[kTextOpType], static_cast<unsigned>(e.GetOpType()));
  }
  return std::string(buf.data(), buf.size() - 1);
}

// The structure points into text, so the string must outlive it; a temporary would not do. Going
// through 32 bits keeps a negative stamp from being sign-extended in a 64-bit dwData: -5 becomes
// 4294967291.
COPYDATASTRUCT Cds(const std::string& text, long stamp = 0) {
  return COPYDATASTRUCT{static_cast<ULONG_PTR>(static_cast<std::uint32_t>(stamp)),
                        static_cast<DWORD>(text.size()), const_cast<char*>(text.data())};
}

// A fixed time handed to CheckMessage, so the stamp limits do not depend on the clock of the
// machine.
const std::time_t kNow = 1700000000;

TEST(MessageFormat, ConstantTableHoldsTheSixTexts) {
  // The widths in these formats are minimums, not limits: printf would let a longer value run into
  // the next field. That is why the writer has to deal with values that do not fit before they
  // reach the text.
  const char* expected[6] = {"VORTQB10", "%240s", "%38s", "%8lu", "%4u", "%2u"};
  for (int i = 0; i < 6; ++i) EXPECT_STREQ(kMessageTexts[i], expected[i]) << i;
}

TEST(MessageFormat, FieldsSitAtTheirOffsets) {
  std::string name240(240, 'N');
  std::vector<CTQbElementDefn> recs = {
      Rec("11", "12", nullptr, "16", "Table", "14", nullptr, 4),
      Rec("21", nullptr, "23", "26", name240.c_str(), nullptr, "25", 0),
      Rec("-0.5", nullptr, nullptr, "0", "  lead and trail  ", nullptr, nullptr, 99),
  };
  Built b = Build(recs, kApp, kRepos, 7);
  ASSERT_EQ(b.length, 206 + 3 * 470);
  auto blanks = [](size_t n) { return std::string(n, ' '); };
  // s must not be longer than w, because the unsigned difference would wrap to a huge count.
  auto right = [&](const std::string& s, size_t w) { return blanks(w - s.size()) + s; };
  struct Field {
    size_t at;
    std::string text;
  } fields[] = {
      {0, "VORTQB10"},
      {8, kApp},
      {44, kRepos},
      {80, right("100", 38)},
      {118, blanks(38)},  // NULL container version
      {156, right("-3", 38)},
      {194, "       7"},
      {202, "   3"},
      {206 + 0, right("11", 38)},
      {206 + 38, right("12", 38)},
      {206 + 76, blanks(38)},
      {206 + 114, right("14", 38)},
      {206 + 152, blanks(38)},
      {206 + 190, right("16", 38)},
      {206 + 228, right("Table", 240)},
      {206 + 468, " 4"},
      {676 + 76, right("23", 38)},
      {676 + 152, right("25", 38)},
      {676 + 228, name240},  // fills the field, no blank
      {676 + 468, " 0"},
      {1146 + 0, right("-0.5", 38)},
      {1146 + 190, right("0", 38)},  // the number 0 is not blank
      {1146 + 228, right("  lead and trail  ", 240)},
      {1146 + 468, "99"},
  };
  // Only the length of the expected text is compared, so each entry has to spell out its whole
  // field, blanks included.
  for (const Field& f : fields) EXPECT_EQ(b.text.substr(f.at, f.text.size()), f.text) << f.at;
}

TEST(MessageFormat, EmptyListIsAHeaderAlone) {
  Built b = Build({});
  ASSERT_EQ(b.length, 206);
  // A count of zero is written as a digit, not as a blank field.
  EXPECT_EQ(b.text.substr(202, 4), "   0");
}

TEST(MessageFormat, WriterMatchesThePrintfRenderingOfTheFormat) {
  // The fixed seed gives the same records on each run, so a failing round can be repeated.
  std::mt19937 rng(42);
  // An empty string stands for a number left out, in about one third of the cases where that is
  // allowed. The longest result is a minus, 30 digits and .25, which makes 34 characters and fits
  // the 38-character field.
  auto num = [&](bool allowNull) -> std::string {
    if (allowNull && rng() % 3 == 0) return "";
    std::string s = (rng() % 4 == 0) ? "-" : "";
    int digits = 1 + static_cast<int>(rng() % 30);
    // Digits run from 1 to 9, so there is no leading zero that the number's own text form would
    // drop.
    for (int i = 0; i < digits; ++i) s += static_cast<char>('1' + rng() % 9);
    if (rng() % 5 == 0) s += ".25";
    return s;
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<CTQbElementDefn> recs;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      std::string id = num(false), type = num(false), s = num(true), a = num(true),
                  x1 = num(true), x2 = num(true);
      // Lengths run from 0 to 240, which covers both the blank field and the one without padding.
      std::string name(rng() % 241, 'a' + static_cast<char>(rng() % 26));
      recs.push_back(Rec(id.c_str(), s.empty() ? nullptr : s.c_str(),
                         a.empty() ? nullptr : a.c_str(), type.c_str(), name.c_str(),
                         x1.empty() ? nullptr : x1.c_str(), x2.empty() ? nullptr : x2.c_str(),
                         static_cast<int>(rng() % 100)));
    }
    // Kept to eight digits because PrintfRendering does not reduce the echo number; a ninth digit
    // would push its text out of the field. The operation type above stays below 100 for the same
    // reason.
    unsigned long echo = rng() % 100000000;
    CSqlNumber cid(num(true).c_str()), cver(num(true).c_str()), wa(num(true).c_str());
    Built b = Build(recs, kApp, kRepos, echo, cid, cver, wa);
    ASSERT_EQ(b.length, 206 + 470 * n);
    EXPECT_EQ(b.text, PrintfRendering(recs, kApp, kRepos, echo, cid, cver, wa)) << round;
  }
}

// Every byte of the caller's buffer is written, and only that buffer.
TEST(MessageFormat, CallerBufferIsResizedAndFullyWritten) {
  std::vector<CTQbElementDefn> recs(3, Rec("1", nullptr, nullptr, "2", "", nullptr, nullptr, 1));
  CPtrList list;
  for (auto& r : recs) list.AddTail(&r);
  // 206 for the header, 1410 for three records and one for the terminator, so a buffer of this
  // size already fits.
  const size_t exact = 207 + 3 * 470;
  // Allocated with malloc because BuildMessage may resize the buffer it is handed, and the result
  // is released with free.
  char* buffer = static_cast<char*>(std::malloc(exact));
  std::memset(buffer, 0xAA, exact);
  ASSERT_EQ(BuildMessage(kApp, kRepos, CSqlNumber(), CSqlNumber(), CSqlNumber(), 0, list, buffer),
            206 + 3 * 470);
  // No field of this message contains 0xAA, so a remaining one marks a byte the writer skipped.
  // The loop takes in the terminator as well.
  for (size_t i = 0; i < exact; ++i)
    ASSERT_NE(static_cast<unsigned char>(buffer[i]), 0xAA) << "byte " << i << " left unwritten";
  // Grown for more records, shrunk again for fewer; the text is right each time.
  for (int n : {0, 40, 1}) {
    CPtrList l;
    // The list may name the same record many times, since it stores pointers and the writer only
    // reads through them.
    for (int i = 0; i < n; ++i) l.AddTail(&recs[0]);
    ASSERT_EQ(BuildMessage(kApp, kRepos, CSqlNumber(1), CSqlNumber(), CSqlNumber(), 0, l, buffer),
              206 + 470 * n);
    // The count is right-aligned in four characters: 0 and 1 need three blanks, 40 needs two.
    EXPECT_EQ(std::string(buffer + 202, 4), std::string(n < 10 ? "   " : "  ") + std::to_string(n));
    EXPECT_EQ(buffer[206 + 470 * n], '\0');
  }
  std::free(buffer);
}

TEST(MessageFormat, UuidTextsOfAnotherLengthBecomeBlanksAndAreRefused) {
  std::string longer = std::string(kRepos) + "0";
  std::string shorter = std::string(kRepos).substr(0, 35);
  // Empty, one character short, one too long and null: none has the 36 characters of a UUID text.
  for (const char* repos : {"", shorter.c_str(), longer.c_str(), static_cast<const char*>(nullptr)}) {
    Built b = Build({}, kApp, repos);
    ASSERT_EQ(b.length, 206);
    EXPECT_EQ(b.text.substr(44, 36), std::string(36, ' '));
    EXPECT_EQ(b.text.substr(80, 38), std::string(35, ' ') + "100") << "next field intact";
    DiagCapture capture;
    // The blank field keeps the layout whole, so the message passes the length and signature
    // checks and is refused for its header content instead.
    MessageHeader h;
    COPYDATASTRUCT cds = Cds(b.text);
    EXPECT_EQ(CheckMessage(&cds, kNow, h), kCheckHeaderContent);
  }
  Built b = Build({}, nullptr, kRepos);
  EXPECT_EQ(b.text.substr(8, 36), std::string(36, ' '));
}

TEST(MessageFormat, EchoNumberIsWrittenModulo100000000) {
  // The field has eight characters. 99999999 still fits, 100000000 wraps to 0, and 123456789 keeps
  // its last eight digits, 23456789. The last case is the largest 32-bit value.
  struct {
    unsigned long echo;
    const char* field;
  } cases[] = {{0, "       0"},
               {99999999, "99999999"},
               {100000000, "       0"},
               {123456789, "23456789"},
               {4294967295UL, "94967295"}};
  for (const auto& c : cases) EXPECT_EQ(Build({}, kApp, kRepos, c.echo).text.substr(194, 8), c.field);
}

TEST(MessageFormat, ValuesThatDoNotFitGiveNoText) {
  // The operation type has two characters, so 100 is the first value too wide. -1 would print as a
  // ten-digit unsigned number.
  for (int op : {-1, 100, 0x7fffffff}) {
    Built b = Build({Rec("1", nullptr, nullptr, "2", "", nullptr, nullptr, op)});
    EXPECT_EQ(b.length, -1) << op;
  }
  std::string digits38(38, '9');
  // The minus sign counts towards the width: 38 nines fill the field exactly, and the same number
  // negated is refused. The limit holds for a record number and for the container id in the header
  // alike.
  std::string neg39 = "-" + digits38;  // 39 characters: wider than a number field
  EXPECT_EQ(Build({Rec(digits38.c_str(), nullptr, nullptr, "2", "", nullptr, nullptr, 1)}).length,
            206 + 470);
  EXPECT_EQ(Build({Rec(neg39.c_str(), nullptr, nullptr, "2", "", nullptr, nullptr, 1)}).length, -1);
  EXPECT_EQ(Build({}, kApp, kRepos, 0, CSqlNumber(neg39.c_str())).length, -1);

  CTQbElementDefn r = Rec("1", nullptr, nullptr, "2", "x", nullptr, nullptr, 1);
  // All entries point to one record, which keeps the data small. The count field has four
  // characters, so 9999 is the largest count and gives 206 + 470 * 9999 = 4699736 characters; one
  // more record is refused.
  std::vector<const CTQbElementDefn*> many(10000, &r);
  char* buffer = nullptr;
  EXPECT_EQ(BuildMessage(kApp, kRepos, CSqlNumber(), CSqlNumber(), CSqlNumber(), 0, many.data(),
                         9999, buffer),
            206 + 470 * 9999);
  EXPECT_EQ(std::string(buffer + 202, 4), "9999");
  EXPECT_EQ(BuildMessage(kApp, kRepos, CSqlNumber(), CSqlNumber(), CSqlNumber(), 0, many.data(),
                         10000, buffer),
            -1);
  // The buffer from the successful call is still the caller's to free after the refused one.
  std::free(buffer);
}

// field is a std::string because some cases contain zero bytes, which a C string could not carry.
// nonEmpty is the expected return value: whether any text was left after the blanks.
struct FieldCase {
  std::string field;  // exactly width characters
  const char* expected;
  bool nonEmpty;
};

TEST(MessageFormat, ReadFieldSkipsLeadingBlanksOnlyAndStopsAtZeroOrWidth) {
  FieldCase cases[] = {
      {"      ", "", false},
      {"    42", "42", true},
      {"  a b ", "a b ", true},
      {"\tx    ", "\tx    ", true},  // only the space character is skipped
      {std::string("  a\0bc", 6), "a", true},
      {std::string("\0abcde", 6), "", false},
      {"abcdef", "abcdef", true},
  };
  for (const FieldCase& c : cases) {
    // The field is followed by more text, which must not be read.
    std::string in = c.field + "ZZZZ";
    char out[7];
    // Six characters and a terminator. Filling the buffer with Q makes a missing terminator
    // visible, as the compared text would then run on.
    std::memset(out, 'Q', sizeof out);
    EXPECT_EQ(ReadField(in.data(), 6, out), c.nonEmpty) << c.expected;
    EXPECT_STREQ(out, c.expected);
  }
}

// Number and name fields are wide and mostly blank: the blanks before the
// text may end anywhere, inside or at the edge of an eight-byte run, and a
// zero byte may follow them directly.
TEST(MessageFormat, ReadFieldOfWideFieldsAtEveryBlankCount) {
  // 240 is a multiple of eight, while 38 leaves six characters after four runs of eight, so both
  // kinds of field end are covered.
  for (int width : {38, 240}) {
    // The last round, with blanks equal to width, is the wholly blank field: ReadField must return
    // false and leave an empty text.
    for (int blanks = 0; blanks <= width; ++blanks) {
      std::string field(static_cast<size_t>(width), ' ');
      std::string text;
      if (blanks < width) {
        field[static_cast<size_t>(blanks)] = '7';
        text = field.substr(static_cast<size_t>(blanks));  // the trailing blanks are kept
      }
      std::string in = field + "ZZZZ";
      std::vector<char> out(static_cast<size_t>(width) + 1, 'Q');
      EXPECT_EQ(ReadField(in.data(), width, out.data()), !text.empty()) << width << "/" << blanks;
      EXPECT_EQ(std::string(out.data()), text) << width << "/" << blanks;

      if (blanks < width) {
        // A zero byte right after the blanks ends the text there.
        in[static_cast<size_t>(blanks)] = '\0';
        // The zero has taken the place of the 7, so no text is left even though the field goes on
        // behind it.
        EXPECT_FALSE(ReadField(in.data(), width, out.data())) << width << "/" << blanks;
        EXPECT_STREQ(out.data(), "");
      }
    }
  }
}

TEST(MessageFormat, RecordsReadBackAsWritten) {
  // Distinct first and last letters show a name that was shifted or cut by one character.
  std::string name240(240, 'x');
  name240[0] = 'A';
  name240[239] = 'Z';
  // Leading blanks of a name cannot be told from the padding, so "  leading" comes back as
  // "leading". Trailing blanks lie inside the right-aligned text and survive.
  std::vector<CTQbElementDefn> recs = {
      Rec("1", "5", "6", "2", "  leading", "7", "8", 4),
      Rec("0", nullptr, nullptr, "0", "trailing  ", nullptr, nullptr, 0),
      Rec("123456789012345678901234567890", nullptr, "-1.5", "9", name240.c_str(), nullptr,
          "0.001", 99),
  };
  Built b = Build(recs, kApp, kRepos, 31, CSqlNumber(), CSqlNumber(2), CSqlNumber());
  COPYDATASTRUCT cds = Cds(b.text, 5);
  MessageHeader h;
  ASSERT_EQ(CheckMessage(&cds, kNow, h), kCheckOk);
  EXPECT_EQ(UuidText(h.appUuid), kApp);
  // The 9ABC of kRepos returns as 9abc: the header stores the binary UUID, not its text.
  EXPECT_EQ(UuidText(h.reposUuid), "12345678-9abc-def0-1234-56789abcdef0");
  EXPECT_TRUE(h.containerId.is_null());
  EXPECT_EQ(NumText(h.containerVersion), "2");
  EXPECT_TRUE(h.workareaId.is_null());
  EXPECT_EQ(h.echoNumber, 31);
  ASSERT_EQ(h.count, 3);

  // One record object reused for all three: a field that is blank in the
  // next record must come back NULL, not keep the earlier value.
  CTQbElementDefn e;
  ASSERT_TRUE(ParseRecord(MessageRecordAt(&cds, 0), e));
  EXPECT_EQ(NumText(*e.GetSecondId()), "5");
  EXPECT_EQ(NumText(*e.GetAuxNumber()), "6");
  EXPECT_STREQ(e.GetTypeName(), "leading");
  EXPECT_EQ(e.GetOpType(), 4);
  ASSERT_TRUE(ParseRecord(MessageRecordAt(&cds, 1), e));
  // The number 0 and a blank field must stay apart, so both the value and the NULL state are
  // looked at.
  EXPECT_EQ(NumText(*e.GetElementId()), "0");
  EXPECT_FALSE(e.GetElementId()->is_null());
  for (const CSqlNumber* n : {e.GetSecondId(), e.GetAuxNumber(), e.GetExtraNumber1(),
                              e.GetExtraNumber2()})
    EXPECT_TRUE(n->is_null());
  EXPECT_STREQ(e.GetTypeName(), "trailing  ");
  EXPECT_EQ(e.GetOpType(), 0);
  ASSERT_TRUE(ParseRecord(MessageRecordAt(&cds, 2), e));
  EXPECT_EQ(NumText(*e.GetElementId()), "123456789012345678901234567890");
  EXPECT_EQ(NumText(*e.GetAuxNumber()), "-1.5");
  EXPECT_EQ(NumText(*e.GetExtraNumber2()), "0.001");
  EXPECT_EQ(std::string(e.GetTypeName()), name240);
  EXPECT_EQ(e.GetOpType(), 99);
}

// Number fields are read in place when they hold "[-]digits" of up to 19
// digits and by the general number reader otherwise; either way a field must
// read as the general reader reads its text from the first non-blank.
TEST(MessageFormat, NumberFieldsReadAsTheNumberReaderReadsTheirText) {
  // Nineteen nines exceed a signed 64-bit integer but fit an unsigned one; 18446744073709551615
  // has 20 digits and goes to the general reader. The literal with the zero byte is split in two
  // because "\03" would be read as a single octal escape.
  const std::string cases[] = {
      "0",  "-0", "12", "-12", "0000000000000000000000000000000000012",
      "9999999999999999999", "-9999999999999999999", "18446744073709551615",
      "99999999999999999999999999999999999999", "12.50", "+7", "-", "1 2", "12 ", "12\t",
      "1x", std::string("12\0" "3", 4), "\t5"};
  std::string base = Build({Rec("1", nullptr, nullptr, "2", "T", nullptr, nullptr, 1)}).text;
  for (const std::string& text : cases) {
    // With 0 blanks the text stands at the left and blanks follow it; these must not change the
    // value. A text of 38 characters fills the field, so both rounds are then the same.
    for (size_t blanks : {size_t{0}, 38 - text.size()}) {
      if (blanks + text.size() > 38) continue;
      // Right-aligned as the writer puts it, and left-aligned with trailing blanks.
      std::string field = blanks != 0 ? std::string(blanks, ' ') + text
                                      : text + std::string(38 - text.size(), ' ');
      std::string t = base;
      // Offset 206 is the element id of the first record. The replacement has the same length, so
      // the fields behind it keep their places.
      t.replace(206, 38, field);
      CTQbElementDefn e;
      ParseRecord(t.data() + 206, e);
      // c_str() cuts the text at its first zero byte, so 12, zero, 3 is expected to read as 12.
      // The field reader stops at the zero too.
      const CSqlNumber expected(std::string(text.c_str()).c_str());
      EXPECT_TRUE(*e.GetElementId() == expected)
          << "field [" << field << "] read as " << NumText(*e.GetElementId()) << ", expected "
          << NumText(expected);
    }
  }
}

TEST(MessageFormat, HeaderCountAndEchoFieldsReadLikeAtoi) {
  // The count is kept in 16 unsigned bits, so -1 turns into 65535, while the echo number stays
  // signed. Text without leading digits reads as 0.
  struct {
    const char* count;
    const char* echo;
    unsigned expectedCount;
    int expectedEcho;
  } cases[] = {{"    ", "        ", 0, 0},
               {"  12", "      42", 12, 42},
               {"12  ", "42      ", 12, 42},
               {"  -1", "   -9999", 65535, -9999},
               {"  x1", "abc     ", 0, 0}};
  std::string base = Build({}).text;
  for (const auto& c : cases) {
    std::string t = base;
    t.replace(202, 4, c.count);
    t.replace(194, 8, c.echo);
    MessageHeader h;
    // ParseHeader is called directly because these counts do not match the length of the text, and
    // CheckMessage would refuse most of them.
    ASSERT_TRUE(ParseHeader(t.data(), h));
    EXPECT_EQ(h.count, c.expectedCount) << c.count;
    EXPECT_EQ(h.echoNumber, c.expectedEcho) << c.echo;
  }
}

// mutate turns a valid message with two records, and its stamp, into the case. It is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct CheckCase {
  const char* name;
  void (*mutate)(std::string& text, long& stamp);
  CheckResult expected;
};

// Where a case breaks two rules, the expected result fixes the order of the checks: the stamp
// comes before the length, and the length before the signature. A stamp equal to kNow passes, and
// one second more is refused.
const CheckCase kCheckCases[] = {
    {"valid", [](std::string&, long&) {}, kCheckOk},
    {"stamp 0 passes", [](std::string&, long& s) { s = 0; }, kCheckOk},
    {"stamp now passes", [](std::string&, long& s) { s = kNow; }, kCheckOk},
    {"negative stamp passes", [](std::string&, long& s) { s = -5; }, kCheckOk},
    {"stamp in the future", [](std::string&, long& s) { s = kNow + 1; }, kCheckTimestamp},
    {"future stamp checked before length", [](std::string& t, long& s) { s = kNow + 1; t.clear(); },
     kCheckTimestamp},
    {"205 characters, bad signature too", [](std::string& t, long&) { t.resize(205); t[0] = 'X'; },
     kCheckHeaderLength},
    {"empty", [](std::string& t, long&) { t.clear(); }, kCheckHeaderLength},
    {"eighth signature character", [](std::string& t, long&) { t[7] = '1'; }, kCheckSignature},
    {"zero in signature", [](std::string& t, long&) { t[3] = '\0'; }, kCheckSignature},
    {"lower-case signature", [](std::string& t, long&) { t[0] = 'v'; }, kCheckSignature},
    {"repository UUID not a UUID", [](std::string& t, long&) { t[44 + 8] = 'x'; },
     kCheckHeaderContent},
    {"repository UUID with braces", [](std::string& t, long&) { t[44] = '{'; },
     kCheckHeaderContent},
    {"application UUID blank", [](std::string& t, long&) { t.replace(8, 36, 36, ' '); },
     kCheckHeaderContent},
    {"zero inside application UUID", [](std::string& t, long&) { t[20] = '\0'; },
     kCheckHeaderContent},
    {"one record more than counted", [](std::string& t, long&) { t += std::string(470, ' '); },
     kCheckDataLength},
    {"one character short", [](std::string& t, long&) { t.pop_back(); }, kCheckDataLength},
    {"count 1 with two records", [](std::string& t, long&) { t.replace(202, 4, "   1"); },
     kCheckDataLength},
    {"count blank", [](std::string& t, long&) { t.replace(202, 4, "    "); }, kCheckDataLength},
    // Counts the writer never writes, with data of the length they claim
    // (30.8 MB): no message ever makes 65,535 records.
    {"count -1 with 65535 records",
     [](std::string& t, long&) {
       // Read as 16 unsigned bits, -1 is 65535, and the data is stretched to 206 + 470 * 65535 =
       // 30801656 characters to match. The length is then consistent, so the refusal has to come
       // from the count itself.
       t.replace(202, 4, "  -1");
       t.resize(static_cast<size_t>(MessageLength(65535)), ' ');
     },
     kCheckHeaderContent},
    {"count -999 with 64537 records",
     [](std::string& t, long&) {
       // The same with 65536 - 999 = 64537 records.
       t.replace(202, 4, "-999");
       t.resize(static_cast<size_t>(MessageLength(64537)), ' ');
     },
     kCheckHeaderContent},
};

class CheckMessageCase : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckMessageCase, RefusesWithTheFirstFailedCheckAndItsTrace) {
  const CheckCase& c = GetParam();
  std::string text =
      Build({Rec("1", nullptr, nullptr, "2", "a", nullptr, nullptr, 1),
             Rec("3", nullptr, nullptr, "4", "b", nullptr, nullptr, 2)})
          .text;
  // Ten seconds in the past, so the unaltered message is valid and a case fails for its own change
  // alone.
  long stamp = kNow - 10;
  c.mutate(text, stamp);
  // The data lives in a block of exactly cbData bytes, so any read past it
  // is a fault under the address sanitizer.
  std::unique_ptr<char[]> exact(new char[text.size() + 1]);
  std::memcpy(exact.get(), text.data(), text.size());
  COPYDATASTRUCT cds{static_cast<ULONG_PTR>(static_cast<std::uint32_t>(stamp)),
                     static_cast<DWORD>(text.size()), exact.get()};

  // Created after the message was built, so it holds the output of CheckMessage only. Mask 4740
  // turns on the dump that goes with the trace.
  DiagCapture capture({4740});
  MessageHeader h;
  EXPECT_EQ(CheckMessage(&cds, kNow, h), c.expected);
  std::vector<std::string> traces = capture.Traces();
  std::vector<DiagRecord> all = capture.All();
  if (c.expected == kCheckOk) {
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(h.count, 2);
  } else {
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0], CheckResultTrace(c.expected));
    EXPECT_EQ(traces[0], std::string("CTQbSvcCtxt::OnWmCopyData()[") + CheckResultWord(c.expected) +
                             "]\n");
    // With the mask on, a refusal gives one trace and one dump with the same text.
    ASSERT_EQ(capture.Dumps().size(), 1u);
    EXPECT_EQ(capture.Dumps()[0], traces[0]);
    EXPECT_EQ(all.back().file, "tqbsvc");
    EXPECT_GT(all.back().line, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckMessageCase, testing::ValuesIn(kCheckCases),
                         [](const testing::TestParamInfo<CheckCase>& i) {
                           // Test names may hold only letters, digits and underscores, so "stamp 0
                           // passes" becomes stamp_0_passes. Two case names must not become equal
                           // this way. The cast is needed because isalnum is undefined for
                           // negative char values.
                           std::string n;
                           for (const char* p = i.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

TEST(MessageFormat, TraceWithoutDumpWhenMask4740IsOff) {
  // Another mask is on instead of 4740: the trace does not depend on the mask, the dump does.
  DiagCapture capture({256});
  COPYDATASTRUCT cds{0, 10, const_cast<char*>("VORTQB10xx")};
  MessageHeader h;
  EXPECT_EQ(CheckMessage(&cds, kNow, h), kCheckHeaderLength);
  EXPECT_EQ(capture.Traces().size(), 1u);
  EXPECT_TRUE(capture.Dumps().empty());
}

TEST(MessageFormat, MissingDataIsRefusedAsTooShort) {
  DiagCapture capture;
  MessageHeader h;
  EXPECT_EQ(CheckMessage(nullptr, kNow, h), kCheckHeaderLength);
  // The length alone would be enough for a header, so the null pointer has to be noticed
  // separately.
  COPYDATASTRUCT cds{0, 500, nullptr};
  EXPECT_EQ(CheckMessage(&cds, kNow, h), kCheckHeaderLength);
}

TEST(MessageFormat, RepositoryCheckComparesAllSixteenBytes) {
  std::string text = Build({}).text;
  COPYDATASTRUCT cds = Cds(text);
  MessageHeader h;
  ASSERT_EQ(CheckMessage(&cds, kNow, h), kCheckOk);
  UUID own = h.reposUuid;
  DiagCapture capture({4740});
  EXPECT_TRUE(CheckSameRepository(h, own));
  EXPECT_TRUE(capture.Traces().empty());
  // Flips one bit in the last byte of the UUID, which a comparison that stopped early would miss.
  own.Data4[7] ^= 1;
  EXPECT_FALSE(CheckSameRepository(h, own));
  ASSERT_EQ(capture.Traces().size(), 1u);
  EXPECT_EQ(capture.Traces()[0], "CTQbSvcCtxt::OnWmCopyData()[REPOS ID MISMATCH]\n");
}

// The reader on hostile input: every truncation of a valid message, random
// byte changes in it, and random bytes of random lengths. Each input sits in
// a block of exactly its own size. Accepted input must be consistent.
TEST(MessageFormat, ReaderSurvivesRandomAndTruncatedInput) {
  DiagCapture capture;  // keeps the refusals off stderr
  std::vector<CTQbElementDefn> recs;
  for (int i = 0; i < 3; ++i)
    recs.push_back(Rec(std::to_string(i + 1).c_str(), "2", nullptr, "9", "Name", nullptr, nullptr, i));
  const std::string valid = Build(recs).text;
  std::mt19937 rng(7);

  auto run = [&](const std::string& input, long stamp) {
    // An empty input still gets a block of one byte, while cbData stays 0.
    std::unique_ptr<char[]> exact(new char[input.size() ? input.size() : 1]);
    std::memcpy(exact.get(), input.data(), input.size());
    COPYDATASTRUCT cds{static_cast<ULONG_PTR>(stamp), static_cast<DWORD>(input.size()),
                       exact.get()};
    MessageHeader h;
    CheckResult r = CheckMessage(&cds, kNow, h);
    if (r != kCheckOk) return false;
    // Acceptance means that the length fits the count exactly, so the loop below stays inside the
    // block for each record.
    EXPECT_EQ(static_cast<long>(input.size()), MessageLength(h.count));
    for (unsigned i = 0; i < h.count; ++i) {
      CTQbElementDefn e;
      EXPECT_TRUE(ParseRecord(MessageRecordAt(&cds, i), e));
      EXPECT_LE(std::strlen(e.GetTypeName()), 240u);
    }
    return true;
  };

  // The whole text has 206 + 3 * 470 = 1616 characters. Each shorter length must be refused,
  // including 206 and 676, where a header or a record ends cleanly but the count still says 3.
  for (size_t len = 0; len <= valid.size(); ++len)
    EXPECT_EQ(run(valid.substr(0, len), 0), len == valid.size()) << len;
  for (int i = 0; i < 3000; ++i) {
    std::string t = valid;
    int changes = 1 + static_cast<int>(rng() % 4);
    // Changes fall in the 206 header characters, where the signature, UUIDs and count are checked.
    for (int k = 0; k < changes; ++k) t[rng() % 206] = static_cast<char>(rng() % 256);
    if (rng() % 3 == 0) t.resize(rng() % (t.size() + 1));
    // Half the inputs carry a future stamp, which is refused whatever the text. The result is not
    // compared, because a change may leave the message valid; run itself checks what was accepted.
    run(t, rng() % 2 ? 0 : kNow + 5);
  }
  for (int i = 0; i < 3000; ++i) {
    std::string t(rng() % 2000, '\0');
    for (char& ch : t) ch = static_cast<char>(rng() % 256);
    // Random bytes would almost never begin with the signature, so about half the inputs of eight
    // bytes or more are given it and reach the later checks.
    if (t.size() >= 8 && rng() % 2) std::memcpy(t.data(), "VORTQB10", 8);
    run(t, 0);
  }
}

}  // namespace
