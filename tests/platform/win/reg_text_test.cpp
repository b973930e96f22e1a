// The .reg text form: what is read, what is refused with which line, and that
// what is written reads back as the same tree.
#include "platform/win/reg_text.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "platform/win/registry.h"

namespace {

// Trees are compared through this text, so equal dumps mean the same names, types, bytes, nesting
// and order. Bytes go through unsigned char, so 0xff prints as 255 and not as -1.
std::string Dump(const RegNode& node, const std::string& indent = "") {
  std::string out;
  for (const RegValue& v : node.Values()) {
    out += indent + "'" + v.name + "' " + std::to_string(v.type) + " [";
    for (unsigned char c : v.data) out += std::to_string(c) + " ";
    out += "]\n";
  }
  for (const auto& k : node.Subkeys()) out += indent + k->Name() + "\\\n" + Dump(*k, indent + "  ");
  return out;
}

// RegFindKey takes a mutable root, hence the cast; the const return type keeps a test from
// changing the tree through the result.
const RegNode* Key(const RegNode& root, const char* path) {
  return RegFindKey(const_cast<RegNode*>(&root), RegSplitPath(path));
}

// Later lines act on what earlier ones built: "Gone" is set and then removed, and Old\Deeper is
// made and then deleted through its parent. The hkcu line reaches the same key as the long root
// name despite its different letter case.
TEST(RegText, ReadsEscapesContinuationsDefaultsAndDeletions) {
  const char* text =
      "REGEDIT4\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_CURRENT_USER\\Software\\Vorkel]\r\n"
      "@=\"the default\"\r\n"
      "\"Path\"=\"C:\\\\Tools\\\\ \\\"61\\\"\"\r\n"
      "\"Blob\"=hex:00,01,\\\r\n"
      "  fe,ff\r\n"
      "\"Port\"=dword:0000D2A7\r\n"
      "\"Gone\"=\"soon\"\r\n"
      "\"Gone\"=-\r\n"
      "[hkcu\\SOFTWARE\\vorkel\\Old\\Deeper]\r\n"
      "\"x\"=\"y\"\r\n"
      "[-HKEY_CURRENT_USER\\Software\\Vorkel\\Old]\r\n"
      "\"ignored\"=\"after a deleted key\"\r\n";
  RegNode root;
  RegTextError error;
  ASSERT_TRUE(RegApplyText(text, &root, &error)) << error.line << ": " << error.message;
  const RegNode* vorkel = Key(root, "SOFTWARE\\VORKEL");
  ASSERT_NE(vorkel, nullptr);
  EXPECT_EQ(vorkel->Subkeys().size(), 0u) << "Old was deleted with its subtree";
  // Four remain: the default value, Path, Blob and Port. "Gone" was taken out by its "=-" line,
  // and "ignored" follows a deletion line, so it lands in no key.
  ASSERT_EQ(vorkel->Values().size(), 4u);
  // A string is stored with its terminating zero, and the explicit length keeps that zero in the
  // expected data: 11 characters and the zero make 12.
  EXPECT_EQ(vorkel->FindValue("")->data, std::string("the default\0", 12));
  EXPECT_EQ(vorkel->FindValue("path")->data, std::string("C:\\Tools\\ \"61\"\0", 15));
  EXPECT_EQ(vorkel->FindValue("Blob")->type, REG_BINARY);
  EXPECT_EQ(vorkel->FindValue("Blob")->data, std::string("\x00\x01\xfe\xff", 4));
  EXPECT_EQ(vorkel->FindValue("Port")->type, REG_DWORD);
  // The dword is stored low byte first, so 0x0000D2A7 becomes a7 d2 00 00.
  EXPECT_EQ(vorkel->FindValue("Port")->data, std::string("\xa7\xd2\x00\x00", 4));
  EXPECT_EQ(vorkel->FindValue("Gone"), nullptr);
}

// The line counts from 1. For a value continued over several lines it is the line the value starts
// on.
struct BadCase {
  const char* text;
  int line;
};
// Without it the case is shown as its raw bytes, padding included.
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << "line " << c.line << " of " << testing::PrintToString(std::string(c.text));
}

class RegTextErrors : public testing::TestWithParam<BadCase> {};

TEST_P(RegTextErrors, NameTheLine) {
  RegNode root;
  RegTextError error;
  EXPECT_FALSE(RegApplyText(GetParam().text, &root, &error));
  EXPECT_EQ(error.line, GetParam().line) << error.message;
  EXPECT_FALSE(error.message.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegTextErrors,
    testing::Values(
        BadCase{"", 1}, BadCase{"REGEDIT5\n[HKEY_CURRENT_USER\\A]\n", 1},
        BadCase{"REGEDIT4\n\n\"a\"=\"b\"\n", 3},
        BadCase{"REGEDIT4\n[HKEY_CLASSES_ROOT\\A]\n", 2},
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\A\n", 2},
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"a\"=dword:xyz\n", 3},
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"a\"=dword:123456789\n", 3},
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"open\n", 3},
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"a\"=\"b\" junk\n", 3},
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\n\"a\"=hex:01,\\\n  0g\n", 4},
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"a\"=hex:01,,02\n", 3},
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"a\"=hex(zz):01\n", 3},
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"a\"=word:1\n", 3},
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\A]\njunk\n", 3},
        BadCase{"REGEDIT4\n[-HKEY_CURRENT_USER]\n", 2},
        // Names no call could open: a carriage return inside the line.
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\a\rb]\n", 2},
        BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\A]\n\"a\rb\"=\"x\"\n", 3}));

// The values make the writer use its different forms. A quoted string needs a terminating zero and
// no line break, dword: needs exactly four bytes, and data that fits neither goes out as hex with
// its type number.
TEST(RegText, WrittenTextReadsBackExactly) {
  RegNode root;
  RegNode* key = root.AddSubkey("Software")->AddSubkey("Vorkel");
  root.AddSubkey("Software")->AddSubkey("Empty");
  key->SetValue("", REG_SZ, std::string("default\0", 8));
  key->SetValue("quote\"and\\slash", REG_SZ, std::string("a \"b\" \\c\0", 10));
  key->SetValue("two lines", REG_SZ, std::string("one\ntwo\0", 8));      // needs hex(1)
  key->SetValue("no terminator", REG_SZ, std::string("abc", 3));          // needs hex(1)
  key->SetValue("short dword", REG_DWORD, std::string("\x01\x02", 2));  // needs hex(4)
  key->SetValue("dword", REG_DWORD, std::string("\x78\x56\x34\x12", 4));
  key->SetValue("empty", REG_BINARY, std::string());
  key->SetValue("odd type", 0x2a, std::string("\x00\xff", 2));
  // The byte values wrap past 255, so the last one is 299 - 256 = 43. At three characters a byte
  // the value is far too long for one line, which makes the writer break it.
  std::string big;
  for (int i = 0; i < 300; ++i) big.push_back(static_cast<char>(i));
  key->SetValue("big", REG_BINARY, big);

  std::string text = RegWriteText(root, "HKEY_CURRENT_USER", false);
  EXPECT_EQ(text.rfind("REGEDIT4\n\n", 0), 0u);
  EXPECT_NE(text.find("\"dword\"=dword:12345678\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"odd type\"=hex(2a):00,ff\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Empty]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("[HKEY_CURRENT_USER]"), std::string::npos) << "an empty root gets no line";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The position end is that of the newline, so the limit of 80 does not count the newline.
    EXPECT_LE(end - start, 80u) << text.substr(start, end - start);
    start = end + 1;
  }

  RegNode back;
  RegTextError error;
  ASSERT_TRUE(RegApplyText(text, &back, &error)) << error.line << ": " << error.message << "\n"
                                                 << text;
  EXPECT_EQ(Dump(back), Dump(root));
}

// A key line naming a key beyond the registry's limits is refused with its
// line, before any key is made: a 100,000-level line used to overflow the
// stack, and 10,000 levels in 20 KB made a 100 MB hive.
std::string KeyLine(size_t levels, const std::string& name) {
  std::string line = "[HKEY_CURRENT_USER";
  for (size_t i = 0; i < levels; ++i) line += "\\" + name;
  return line + "]\n";
}

// The version 5 form: string-typed data in UTF-16LE, text that is no UTF-8
// written as U+FFFD (a stray byte, a sequence cut short, an overlong form,
// a surrogate), every other type's bytes as they are; and a version 5 file
// read back gives the UTF-8 again.
TEST(RegText, Version5FormWritesStringDataAsUtf16) {
  const struct {
    std::string data;
    const char* hex;
    bool utf8;
  } cases[] = {
      {std::string("%A%\0", 4), "25,00,41,00,25,00,00,00", true},
      {std::string("\xc3\xbc\xe2\x82\xac\xf0\x9f\x99\x82\0", 10), "fc,00,ac,20,3d,d8,42,de,00,00", true},
      {std::string("x\xffy\0", 4), "78,00,fd,ff,79,00,00,00", false},
      {std::string("\xc3", 1), "fd,ff", false},
      {std::string("\xc0\xaf", 2), "fd,ff,fd,ff", false},
      {std::string("\xed\xa0\x80", 3), "fd,ff,fd,ff,fd,ff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    RegNode root;
    RegNode* key = root.AddSubkey("K");
    key->SetValue("e", REG_EXPAND_SZ, c.data);
    key->SetValue("b", REG_BINARY, std::string("\xff\0", 2));
    const std::string written = RegWriteText(root, "HKEY_CURRENT_USER", false, RegTextForm::kVersion5Utf16);
    ASSERT_EQ(written.substr(0, 2), "\xFF\xFE");
    // The file in 8 bits, to compare: every unit here is below 0x100.
    std::string narrow;
    for (size_t i = 2; i + 1 < written.size(); i += 2) {
      ASSERT_EQ(written[i + 1], '\0');
      narrow.push_back(written[i]);
    }
    EXPECT_EQ(narrow, std::string("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\K]\r\n"
                                  "\"e\"=hex(2):") +
                          c.hex + "\r\n\"b\"=hex:ff,00\r\n\r\n");
    RegNode back;
    RegTextError error;
    ASSERT_TRUE(RegApplyText(written, &back, &error)) << error.message;
    const RegValue* e = Key(back, "K")->FindValue("e");
    ASSERT_NE(e, nullptr);
    if (c.utf8) {
      EXPECT_EQ(e->data, c.data) << "UTF-8 reads back as it was";
    }
    EXPECT_EQ(Key(back, "K")->FindValue("b")->data, std::string("\xff\0", 2));
  }
}

TEST(RegText, KeysBeyondTheRegistryLimitsAreRefusedWithTheirLine) {
  struct Case {
    size_t levels;
    std::string name;
    bool ok;
  };
  const std::string longest(255, 'x');
  // The cases sit on both sides of three limits: 512 levels, 255 characters a name and 32,767 a
  // path. 129 long names stay far below 512 levels, so it is their path of 129 * 255 + 128 =
  // 33,023 characters that gets them refused.
  const Case cases[] = {
      {100000, "a", false}, {10000, "a", false}, {513, "a", false}, {512, "a", true},
      {1, longest + "x", false}, {1, longest, true},
      // 128 names of 255 and their 127 backslashes: a path of 32,767.
      {128, longest, true}, {129, longest, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + " levels of " + std::to_string(c.name.size()));
    RegNode root;
    RegTextError error;
    const std::string text = "REGEDIT4\n; a comment\n" + KeyLine(c.levels, c.name) + "\"v\"=dword:1\n";
    EXPECT_EQ(RegApplyText(text, &root, &error), c.ok);
    if (c.ok) continue;
    EXPECT_EQ(error.line, 3);
    EXPECT_NE(error.message.find("key "), std::string::npos) << error.message;
    EXPECT_TRUE(root.Subkeys().empty()) << "nothing of the refused key was made";
  }
}

// Cloning, writing and destroying a tree use no stack in proportion to its
// depth. A thread with a small stack shows it: 3,000 levels need several
// hundred kilobytes of stack when each level takes a frame.
void* CloneWriteDestroy(void* arg) {
  auto* text = static_cast<std::string*>(arg);
  auto root = std::make_unique<RegNode>();
  RegNode* node = root.get();
  // The 512-level limit applies to text that is read. AddSubkey is expected to go deeper, so the
  // tree is built directly here.
  for (int i = 0; i < 3000; ++i) node = node->AddSubkey("k");
  node->SetValue("deepest", REG_DWORD, std::string("\1\0\0\0", 4));
  std::unique_ptr<RegNode> copy = root->Clone();
  // The original goes before the copy is written, so the copy has to own all its nodes.
  root.reset();
  *text = RegWriteText(*copy, "HKEY_CURRENT_USER", false);
  copy.reset();
  return nullptr;
}

TEST(RegText, DeepTreesAreClonedWrittenAndDestroyedWithoutRecursion) {
  std::string text;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 128 KB over 3,000 levels leaves about 43 bytes a level, too little for a call frame each.
  pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, &CloneWriteDestroy, &text), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // Every level has its line, in order, and the value sits under the last.
  EXPECT_EQ(text.rfind("REGEDIT4\n\n[HKEY_CURRENT_USER\\k]\n\n[HKEY_CURRENT_USER\\k\\k]\n", 0), 0u);
  const std::string deepest = KeyLine(3000, "k") + "\"deepest\"=dword:00000001\n\n";
  // Without this check a short text would make the subtraction below wrap around.
  ASSERT_GE(text.size(), deepest.size());
  EXPECT_EQ(text.substr(text.size() - deepest.size()), deepest);
}

}  // namespace
