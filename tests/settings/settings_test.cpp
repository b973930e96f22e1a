// The settings module over temporary hives and a "vorkel.key" of the test's
// own: loading the root, the read order of the two hives, the limits, writes,
// listing and deleting a tree.
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win/registry.h"

namespace {

// The root in the upper-case form SettingsGetRoot hands back. It is 21 characters long, a number
// the length limits in the tests below are computed from.
const std::string kRoot = "SOFTWARE\\VORKEL\\TOOLS";

// Gives each test a scratch directory holding both hives and the places a key file is looked for,
// so neither the machine's real settings nor an earlier test can affect the result. No key file
// exists at the start: a test that needs a settings root calls WriteKeyFile first, and the first
// settings call then loads the root by itself.
class SettingsTest : public testing::Test {
 protected:
  // The hive files are named here but not created. Tests rely on that: a hive file still absent at
  // the end shows that nothing was written to it.
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so this must be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/settings_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/bin");
    user_ = dir_ + "/user/registry.reg";
    machine_ = dir_ + "/machine/registry.reg";
    setenv("TQB_USER_HIVE", user_.c_str(), 1);
    setenv("TQB_MACHINE_HIVE", machine_.c_str(), 1);
    SettingsSetKeyFileDirForTesting((dir_ + "/bin").c_str());
    // The other places a key file is looked for are the test's own too.
    unsetenv("TQB_KEY_FILE");
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    SettingsSetInstalledKeyFileForTesting((dir_ + "/prefix/share/tqbsvc/vorkel.key").c_str());
    // The root is kept once loaded, so the reset drops what an earlier test in the same process
    // left behind. It comes after the places are set, so that the next load sees the new ones.
    SettingsResetForTesting();
  }
  void TearDown() override {
    SettingsResetForTesting();
    SettingsSetKeyFileDirForTesting(nullptr);
    SettingsSetInstalledKeyFileForTesting(nullptr);
    unsetenv("TQB_KEY_FILE");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("TQB_USER_HIVE");
    unsetenv("TQB_MACHINE_HIVE");
    std::filesystem::remove_all(dir_);
  }

  // Replaces the key file beside the executable. Binary mode keeps CR, LF and zero bytes exactly
  // as given, and the temporary stream closes at the end of the statement, so the file is complete
  // before the next settings call.
  void WriteKeyFile(const std::string& bytes) {
    std::ofstream(dir_ + "/bin/vorkel.key", std::ios::binary | std::ios::trunc) << bytes;
  }

  // Puts a value straight into one hive below the settings root.
  static void Put(HKEY hive, const std::string& subkey, const char* name, DWORD type,
                  const std::string& data) {
    // Goes through the registry calls and not the settings module, because settings writes reach
    // just the per-user hive and tests need machine-wide values too. An ASSERT that fails here
    // leaves Put alone; the calling test carries on.
    HKEY key = nullptr;
    // An empty subkey means the root itself; otherwise "MAVLET61" gives
    // SOFTWARE\VORKEL\TOOLS\MAVLET61.
    std::string path = kRoot + (subkey.empty() ? "" : "\\" + subkey);
    ASSERT_EQ(RegCreateKeyExA(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    // The bytes are stored exactly as passed, with no terminator added. Callers wrap text in Sz to
    // get one, or leave it out on purpose to store an unterminated string.
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  // The four bytes of the value in memory order, as a REG_DWORD is stored. Taking the address is
  // fine because v is the function's own copy.
  static std::string Dword(DWORD v) { return std::string(reinterpret_cast<char*>(&v), 4); }
  static std::string Sz(const std::string& s) { return s + std::string(1, '\0'); }

  std::string dir_, user_, machine_;
};

// One key file and what must come of it. An empty root means loading must fail, and product is
// then not looked at.
struct RootCase {
  const char* name;  // the case's name in the test list
  std::string keyFile;
  std::string root;     // "" when loading must fail
  std::string product;
};
// Without it the case is shown as its raw bytes.
void PrintTo(const RootCase& c, std::ostream* os) {
  *os << testing::PrintToString(c.keyFile) << " -> " << testing::PrintToString(c.root);
}

class SettingsRootTest : public SettingsTest, public testing::WithParamInterface<RootCase> {};

// Runs once for each RootCase. Both buffers start as "unchanged" so that a failing call that wrote
// to them would show.
TEST_P(SettingsRootTest, LoadsTheFirstLine) {
  const RootCase& c = GetParam();
  WriteKeyFile(c.keyFile);
  // Large enough for the longest root accepted, 1023 characters and the terminator, so a refusal
  // can't come from the test's own buffer.
  char root[1100] = "unchanged";
  char product[64] = "unchanged";
  if (c.root.empty()) {
    EXPECT_EQ(SettingsLoadRoot(), 0);
    EXPECT_EQ(SettingsGetRoot(root, sizeof root), 0);
    EXPECT_EQ(std::string(root), "unchanged");
    return;
  }
  ASSERT_EQ(SettingsLoadRoot(), 1);
  ASSERT_EQ(SettingsGetRoot(root, sizeof root), 1);
  ASSERT_EQ(SettingsGetProductPath(product, sizeof product), 1);
  EXPECT_EQ(std::string(root), c.root);
  EXPECT_EQ(std::string(product), c.product);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRootTest,
    testing::Values(
        RootCase{"lower_case_line", "software\\vorkel\\tools\n", "SOFTWARE\\VORKEL\\TOOLS",
                 "TOOLS"},
        RootCase{"marker_only", "SOFTWARE\\VORKEL", "SOFTWARE\\VORKEL", ""},
        RootCase{"drive_prefix_and_crlf", "hklm:Software\\Vorkel\\Tools\r\nsecond line\r\n",
                 "HKLM:SOFTWARE\\VORKEL\\TOOLS", "TOOLS"},
        RootCase{"first_of_two_lines", "SOFTWARE\\VORKEL\\A\nSOFTWARE\\VORKEL\\B\n",
                 "SOFTWARE\\VORKEL\\A", "A"},
        RootCase{"zero_byte_ends_line", std::string("SOFTWARE\\VORKEL\\X\0tail", 22),
                 "SOFTWARE\\VORKEL\\X", "X"},
        RootCase{"marker_inside_a_word", "SOFTWARE\\VORKELXYZ", "SOFTWARE\\VORKELXYZ", "YZ"},
        RootCase{"product_path_of_39", "SOFTWARE\\VORKEL\\" + std::string(39, 'P'),
                 "SOFTWARE\\VORKEL\\" + std::string(39, 'P'), std::string(39, 'P')},
        RootCase{"product_path_of_40_refused", "SOFTWARE\\VORKEL\\" + std::string(40, 'P'), "", ""},
        // 1023 characters fit the store with the terminator; 1024 do not.
        RootCase{"line_of_1023_fits", std::string(1023 - 21, 'X') + "SOFTWARE\\VORKEL\\TOOLS\nnext",
                 std::string(1023 - 21, 'X') + "SOFTWARE\\VORKEL\\TOOLS", "TOOLS"},
        RootCase{"line_of_1024_refused", std::string(1024 - 21, 'X') + "SOFTWARE\\VORKEL\\TOOLS\n",
                 "", ""},
        RootCase{"line_of_2000_refused", std::string(2000 - 21, 'X') + "SOFTWARE\\VORKEL\\TOOLS",
                 "", ""},
        RootCase{"other_marker_refused", "SOFTWARE\\OTHER\\TOOLS\n", "", ""},
        RootCase{"empty_first_line_refused", "\nSOFTWARE\\VORKEL\\TOOLS\n", "", ""},
        RootCase{"empty_file_refused", "", "", ""}),
    [](const testing::TestParamInfo<RootCase>& info) { return std::string(info.param.name); });

// Failure isn't remembered but success is: each call without a root searches again, while a loaded
// root stays until SettingsResetForTesting.
TEST_F(SettingsTest, RootIsLoadedOnceButAMissingOneIsLookedForAgain) {
  EXPECT_EQ(SettingsLoadRoot(), 0) << "no file yet";
  WriteKeyFile("SOFTWARE\\NOTHING\n");
  EXPECT_EQ(SettingsLoadRoot(), 0);
  EXPECT_EQ(SettingsLoadRoot(), 0);
  // Without a root the write is refused before a hive file is created, which the next check
  // confirms.
  EXPECT_EQ(SettingsWriteDword("MAVLET61", "BroadcastLocalPort", 1), 0);
  EXPECT_FALSE(std::filesystem::exists(user_));

  WriteKeyFile("SOFTWARE\\VORKEL\\TOOLS\n");
  EXPECT_EQ(SettingsLoadRoot(), 1);
  // The file now names another root, but the one already loaded must still be returned.
  WriteKeyFile("SOFTWARE\\VORKEL\\CHANGED\n");
  char root[64];
  ASSERT_EQ(SettingsGetRoot(root, sizeof root), 1);
  EXPECT_EQ(std::string(root), kRoot) << "a change after loading is not seen";
}

// Hosts without a key file beside them (an interpreter, a tool in a venv)
// take the first of TQB_KEY_FILE, the user's configuration and the file
// installed with the library that exists; an earlier file that exists is
// never passed over, whatever it holds.
TEST_F(SettingsTest, KeyFileIsTheFirstThatExistsOfItsPlaces) {
  const std::string beside = dir_ + "/bin/vorkel.key";
  const std::string named = dir_ + "/named.key";
  const std::string user = dir_ + "/config/vorkel/vorkel.key";
  const std::string home = dir_ + "/home/.config/vorkel/vorkel.key";
  const std::string installed = dir_ + "/prefix/share/tqbsvc/vorkel.key";
  // One arrangement of files and variables, with the file that must win. The cases drop the
  // winning place one after another, so each next place in the order gets its turn.
  struct Case {
    const char* what;
    std::vector<std::string> present;  // each holds SOFTWARE\VORKEL\<its letter>
    const char* keyFileVariable;       // TQB_KEY_FILE, null: unset
    const char* xdg;                   // XDG_CONFIG_HOME, null: unset
    std::string used;                  // "" for no root
    const char* origin;
  } cases[] = {
      {"beside the executable first", {beside, named, user, installed}, "named", "config", beside,
       "beside the executable"},
      {"then TQB_KEY_FILE", {named, user, installed}, "named", "config", named, "TQB_KEY_FILE"},
      {"a TQB_KEY_FILE naming no file ends the search", {user, installed}, "missing", "config", "",
       ""},
      {"then the user's configuration", {user, installed}, nullptr, "config", user,
       "the user's configuration"},
      {"which defaults to ~/.config", {home, installed}, nullptr, nullptr, home,
       "the user's configuration"},
      {"and a relative XDG_CONFIG_HOME is ignored", {user, home}, nullptr, "relative", home,
       "the user's configuration"},
      {"then the one installed with the library", {installed}, nullptr, "config", installed,
       "installed with the library"},
      {"none", {}, nullptr, "config", "", ""},
  };
  // The fixture doesn't manage HOME, so this test sets it and clears it at the end. The cases that
  // fall back to ~/.config depend on it.
  setenv("HOME", (dir_ + "/home").c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with none of the files, or one left from the case before could win the
    // search.
    std::filesystem::remove_all(dir_ + "/bin");
    for (const char* d : {"/config", "/home", "/prefix", "/named.key"})
      std::filesystem::remove_all(dir_ + d);
    std::filesystem::create_directories(dir_ + "/bin");
    for (const std::string& file : c.present) {
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      // Each file names a root made from the length of its own path, so the loaded root hints at
      // the file it came from. The scratch path has 25 characters, so the key file in bin has a
      // path of 40 and holds SOFTWARE\VORKEL\40.
      std::ofstream(file) << "SOFTWARE\\VORKEL\\" << file.size() << "\n";
    }
    // A variable that is set but names no file differs from an unset one: "missing" points at
    // missing.key, which no case creates, and must end the search, while an unset variable lets it
    // go on to the user's configuration.
    if (c.keyFileVariable != nullptr)
      setenv("TQB_KEY_FILE", (dir_ + "/" + c.keyFileVariable + ".key").c_str(), 1);
    else
      unsetenv("TQB_KEY_FILE");
    // The relative case sets the bare word "config". Both user and home files are present there,
    // so the home one winning shows that the value was ignored and the default taken.
    if (c.xdg != nullptr)
      setenv("XDG_CONFIG_HOME", std::string(c.xdg) == "relative" ? "config" : (dir_ + "/config").c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    // Needed inside the loop as well: the root found for the previous case would otherwise be
    // returned again.
    SettingsResetForTesting();

    char root[64] = "";
    std::string path = "unchanged", origin = "unchanged";
    if (c.used.empty()) {
      EXPECT_EQ(SettingsLoadRoot(), 0);
      // With no root the call returns false and also empties path, which held "unchanged" until
      // now.
      EXPECT_FALSE(SettingsKeyFileUsed(&path, &origin));
      EXPECT_EQ(path, "");
      continue;
    }
    // SettingsLoadRoot isn't called first on this branch; SettingsGetRoot does the search itself.
    ASSERT_EQ(SettingsGetRoot(root, sizeof root), 1);
    EXPECT_EQ(std::string(root), "SOFTWARE\\VORKEL\\" + std::to_string(c.used.size()));
    EXPECT_TRUE(SettingsKeyFileUsed(&path, &origin));
    // The home and installed paths are equally long, 56 characters, so their roots read the same.
    // The path and origin tell those two apart.
    EXPECT_EQ(path, c.used);
    EXPECT_EQ(origin, c.origin);
  }
  unsetenv("HOME");
}

// A key file beside the executable that exists but names no root is not
// passed over for one elsewhere: the host that ships it gets what it ships.
TEST_F(SettingsTest, ABrokenKeyFileIsNotPassedOver) {
  // An empty file exists but names no root. The valid file in the configuration directory must not
  // be used in its place, so loading fails until the file beside the executable is itself good.
  WriteKeyFile("");
  std::filesystem::create_directories(dir_ + "/config/vorkel");
  std::ofstream(dir_ + "/config/vorkel/vorkel.key") << kRoot << "\n";
  EXPECT_EQ(SettingsLoadRoot(), 0);
  WriteKeyFile(kRoot + "\n");
  EXPECT_EQ(SettingsLoadRoot(), 1);
  std::string origin;
  // Either output may be left out; here the path is passed as null.
  EXPECT_TRUE(SettingsKeyFileUsed(nullptr, &origin));
  EXPECT_EQ(origin, "beside the executable");
}

// Without a test's stand-in, the installed file is looked for from the place
// of the module that holds the settings (here the test program, which links
// them in as tqb does): <prefix>/share/tqbsvc beside its bin/ or lib/.
TEST_F(SettingsTest, TheInstalledKeyFileIsFoundFromTheModulesOwnPlace) {
  SettingsSetInstalledKeyFileForTesting(nullptr);
  // The canonical path has symbolic links resolved. A program at /a/bin/prog gives
  // /a/share/tqbsvc/vorkel.key, two parents up and then down.
  const std::string exe = std::filesystem::canonical("/proc/self/exe").string();
  const std::string expected =
      std::filesystem::path(exe).parent_path().parent_path().string() + "/share/tqbsvc/vorkel.key";
  bool found = false;
  // Looks through the list of candidates and not at a loaded root, because no file need exist at
  // that place when the tests run.
  for (const SettingsKeyFile& c : SettingsKeyFileCandidates())
    if (std::string(c.origin) == "installed with the library") found = found || c.path == expected;
  EXPECT_TRUE(found) << expected;
}

TEST_F(SettingsTest, GetRootNeedsRoomForTheTerminator) {
  WriteKeyFile("SOFTWARE\\VORKEL\\TOOLS\n");
  char buf[64];
  // 21 characters and the terminator make 22: a buffer of 22 succeeds and one of 21 is refused.
  // Likewise "TOOLS" needs 6.
  const int exact = static_cast<int>(kRoot.size()) + 1;
  EXPECT_EQ(SettingsGetRoot(buf, exact), 1);
  EXPECT_EQ(std::string(buf), kRoot);
  EXPECT_EQ(SettingsGetRoot(buf, exact - 1), 0);
  EXPECT_EQ(SettingsGetProductPath(buf, 6), 1);
  EXPECT_EQ(std::string(buf), "TOOLS");
  EXPECT_EQ(SettingsGetProductPath(buf, 5), 0);
  EXPECT_EQ(SettingsGetRoot(nullptr, 64), 0);
}

// The last argument chooses the hives: 1 reads machine-wide values alone, 0 tries the per-user
// hive first and falls back. The fallback is decided for each value, not for the key as a whole.
TEST_F(SettingsTest, ReadsPreferThePerUserHiveUnlessMachineOnly) {
  WriteKeyFile("SOFTWARE\\VORKEL\\TOOLS\n");
  Put(HKEY_LOCAL_MACHINE, "MAVLET61", "BroadcastLocalPort", REG_DWORD, Dword(1111));
  Put(HKEY_CURRENT_USER, "MAVLET61", "BroadcastLocalPort", REG_DWORD, Dword(2222));
  Put(HKEY_LOCAL_MACHINE, "MAVLET61", "OnlyMachine", REG_SZ, Sz("machine"));
  Put(HKEY_CURRENT_USER, "MAVLET61", "OnlyUser", REG_SZ, Sz("user"));

  DWORD port = 0;
  EXPECT_EQ(SettingsReadDword("MAVLET61", "BroadcastLocalPort", &port, 0), 1);
  EXPECT_EQ(port, 2222u);
  EXPECT_EQ(SettingsReadDword("MAVLET61", "BroadcastLocalPort", &port, 1), 1);
  EXPECT_EQ(port, 1111u);

  // A per-user key without the value does not hide the machine-wide one.
  char text[32];
  EXPECT_EQ(SettingsReadString("MAVLET61", "OnlyMachine", text, sizeof text, 0), 1);
  EXPECT_EQ(std::string(text), "machine");
  EXPECT_EQ(SettingsReadString("MAVLET61", "OnlyUser", text, sizeof text, 1), 0);
  EXPECT_EQ(SettingsReadDword("MAVLET61", "Missing", &port, 0), 0);

  DWORD size = 99;
  EXPECT_EQ(SettingsValueSize("MAVLET61", "OnlyUser", &size, 0), 1);
  // "user" and its stored terminator make 5 bytes.
  EXPECT_EQ(size, 5u);
  size = 99;
  EXPECT_EQ(SettingsValueSize("MAVLET61", "OnlyUser", &size, 1), 0);
  EXPECT_EQ(size, 0u) << "set to 0 before anything else";
  EXPECT_EQ(SettingsValueSize("MAVLET61", nullptr, &size, 0), 0);

  EXPECT_EQ(SettingsKeyExists("MAVLET61", nullptr, 1), 1);
  // For keys, 0 means that either hive will do: ARB5_72\Deep exists just machine-wide, and
  // UserOnly just per user.
  Put(HKEY_LOCAL_MACHINE, "ARB5_72\\Deep", "x", REG_DWORD, Dword(1));
  EXPECT_EQ(SettingsKeyExists("ARB5_72", "Deep", 0), 1) << "only machine-wide";
  Put(HKEY_CURRENT_USER, "UserOnly", "x", REG_DWORD, Dword(1));
  EXPECT_EQ(SettingsKeyExists("UserOnly", nullptr, 0), 1);
  EXPECT_EQ(SettingsKeyExists("UserOnly", nullptr, 1), 0);
  EXPECT_EQ(SettingsKeyExists("Nowhere", nullptr, 0), 0);
}

TEST_F(SettingsTest, ValueReadsAreBoundedByTheCallersBuffer) {
  WriteKeyFile("SOFTWARE\\VORKEL\\TOOLS\n");
  Put(HKEY_LOCAL_MACHINE, "ARB5_72", "BROADCAST_team", REG_SZ, Sz("abc"));  // 4 bytes
  Put(HKEY_LOCAL_MACHINE, "ARB5_72", "Unterminated", REG_SZ, "abcd");
  Put(HKEY_LOCAL_MACHINE, "ARB5_72", "Blob", REG_BINARY, std::string("\1\2\3", 3));

  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // A string read needs room for the stored bytes plus one zero, even when the data already ends
  // in one. "abc" is stored as 4 bytes, so 4 is refused and 5 works.
  EXPECT_EQ(SettingsReadString("ARB5_72", "BROADCAST_team", buf, 4, 1), 0)
      << "the zero after the data would not fit";
  EXPECT_EQ(buf[4], 'x') << "nothing written past the buffer";
  EXPECT_EQ(SettingsReadString("ARB5_72", "BROADCAST_team", buf, 5, 1), 1);
  EXPECT_EQ(std::string(buf), "abc");
  // Refilled with 'x' so that the zero after "abcd" can only have come from the read.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(SettingsReadString("ARB5_72", "Unterminated", buf, 5, 1), 1);
  EXPECT_EQ(std::string(buf), "abcd") << "terminated by the read";

  // A value of any type is returned; a short one leaves the rest zero.
  BYTE bin[6];
  std::memset(bin, 0xEE, sizeof bin);
  // Three stored bytes go into a buffer declared as 5: bytes 3 and 4 become zero, and the sixth,
  // outside the declared size, keeps its 0xEE.
  EXPECT_EQ(SettingsReadBinary("ARB5_72", "Blob", bin, 5, 1), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bin), 6), std::string("\1\2\3\0\0\xEE", 6));
  EXPECT_EQ(SettingsReadBinary("ARB5_72", "Blob", bin, 2, 1), 0);
  // Starts with all bits set to show that the missing fourth byte is zeroed: the bytes 01 02 03 00
  // read as 0x00030201 in little-endian order.
  DWORD asDword = 0xFFFFFFFF;
  EXPECT_EQ(SettingsReadDword("ARB5_72", "Blob", &asDword, 1), 1);
  EXPECT_EQ(asDword, 0x030201u);

  DWORD size = 10;
  BYTE out[10];
  // The type passed is REG_SZ but the value is REG_BINARY, and the read still succeeds. The size
  // goes in as the buffer's 10 bytes and comes back as the 3 stored.
  EXPECT_EQ(SettingsReadValue("ARB5_72", "Blob", REG_SZ, out, &size, 1), 1);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(SettingsReadValue("ARB5_72", nullptr, REG_SZ, out, &size, 1), 0);
  EXPECT_EQ(SettingsReadValue("ARB5_72", "Blob", REG_SZ, nullptr, &size, 1), 0);
}

TEST_F(SettingsTest, WritesGoToThePerUserHiveOnly) {
  WriteKeyFile("software\\vorkel\\tools\n");
  EXPECT_EQ(SettingsWriteString("ARB5_72", "BROADCAST_team", "alpha,beta"), 1);
  EXPECT_EQ(SettingsWriteDword("MAVLET61", "BroadcastLocalPort", 53999), 1);
  const BYTE blob[] = {9, 8, 7};
  // A null subkey writes at the root itself. It is read back below with "", so both spellings mean
  // the same key.
  EXPECT_EQ(SettingsWriteBinary(nullptr, "AtRoot", blob, sizeof blob), 1);
  EXPECT_EQ(SettingsWriteValue("MAVLET61", nullptr, REG_SZ, "x", 2), 0);
  EXPECT_EQ(SettingsWriteValue("MAVLET61", "x", REG_SZ, nullptr, 2), 0);
  EXPECT_EQ(SettingsWriteString("MAVLET61", "x", nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(machine_));

  HKEY key = nullptr;
  // Read straight from the registry to see the stored type and bytes. The mixed-case path also
  // opens the key, since registry key names compare without regard to case.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Vorkel\\Tools\\ARB5_72", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0;
  char text[32];
  DWORD size = sizeof text;
  ASSERT_EQ(RegQueryValueExA(key, "BROADCAST_team", nullptr, &type, reinterpret_cast<BYTE*>(text),
                             &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_SZ);
  // The size returned is 11, ten characters and the zero.
  EXPECT_EQ(std::string(text, size), Sz("alpha,beta")) << "stored with its terminator";

  DWORD port = 0;
  EXPECT_EQ(SettingsReadDword("MAVLET61", "BroadcastLocalPort", &port, 0), 1);
  EXPECT_EQ(port, 53999u);
  EXPECT_EQ(SettingsReadDword("MAVLET61", "BroadcastLocalPort", &port, 1), 0)
      << "the service's machine-only read ignores per-user values";
  BYTE back[3];
  EXPECT_EQ(SettingsReadBinary("", "AtRoot", back, 3, 0), 1);
  EXPECT_EQ(std::memcmp(back, blob, 3), 0);
}

TEST_F(SettingsTest, KeyPathsOverTheLimitAreRefused) {
  WriteKeyFile("SOFTWARE\\VORKEL\\TOOLS\n");
  // root (21) + '\' + subkey: 1023 characters fit, 1024 do not. The subkey
  // is a path of names the registry can hold (at most 255 characters each).
  auto path = [](size_t n) {
    // Puts a backslash at 250, 501, 752 and so on, so no name is longer than 250 characters.
    // Stopping before n - 1 keeps the path from ending in a backslash. For n = 1001 this gives
    // names of 250, 250, 250 and 248.
    std::string p(n, 'k');
    for (size_t i = 250; i < n - 1; i += 251) p[i] = '\\';
    return p;
  };
  // 22 is the root's 21 characters and the joining backslash, so this subkey has 1001 characters
  // and the full path 1023.
  const std::string fits = path(1023 - 22);
  const std::string tooLong = path(1024 - 22);
  EXPECT_EQ(SettingsWriteDword(fits.c_str(), "v", 1), 1);
  DWORD v = 0;
  EXPECT_EQ(SettingsReadDword(fits.c_str(), "v", &v, 0), 1);
  EXPECT_EQ(SettingsWriteDword(tooLong.c_str(), "v", 1), 0);
  EXPECT_EQ(SettingsReadDword(tooLong.c_str(), "v", &v, 0), 0);
  // The key exists, but its path is one character over.
  HKEY key = nullptr;
  // Created through the registry, which isn't bound by the settings limit, so that the refusal
  // below can't be mistaken for a missing key.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (kRoot + "\\" + fits + "\\x").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(SettingsKeyExists(fits.c_str(), nullptr, 0), 1);
  // The first two parts fit at 1023, but "\x" brings the whole path to 1025. The limit applies to
  // the joined path and not to each argument.
  EXPECT_EQ(SettingsKeyExists(fits.c_str(), "x", 0), 0);
  EXPECT_EQ(SettingsDeleteTree(tooLong.c_str()), 0);
}

// Listing picks one hive as a whole: the per-user key if it opens, even when empty, otherwise the
// machine-wide one. The two are not merged, so index and count refer to the same key.
TEST_F(SettingsTest, CountsAndEnumerationsUseThePerUserKeyWhenItOpens) {
  WriteKeyFile("SOFTWARE\\VORKEL\\TOOLS\n");
  Put(HKEY_LOCAL_MACHINE, "List", "m1", REG_DWORD, Dword(1));
  Put(HKEY_LOCAL_MACHINE, "List", "m2", REG_DWORD, Dword(2));
  Put(HKEY_LOCAL_MACHINE, "List\\SubB", "x", REG_DWORD, Dword(1));
  Put(HKEY_LOCAL_MACHINE, "List\\SubA", "x", REG_DWORD, Dword(1));

  DWORD count = 99;
  EXPECT_EQ(SettingsValueCount("List", &count, 0), 1);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(SettingsSubkeyCount("List", &count, 0), 1);
  EXPECT_EQ(count, 2u);
  char name[8];
  // SubB was created before SubA, yet index 0 is SubA.
  EXPECT_EQ(SettingsEnumSubkey("List", 0, name, sizeof name, 0), 1);
  EXPECT_EQ(std::string(name), "SubA");
  EXPECT_EQ(SettingsEnumValue("List", 1, name, sizeof name, 0), 1);
  EXPECT_EQ(std::string(name), "m2");
  EXPECT_EQ(SettingsEnumValue("List", 2, name, sizeof name, 0), 0) << "past the last";
  EXPECT_EQ(SettingsEnumSubkey("List", 0, name, 4, 0), 0) << "SubA and its terminator need 5";

  // An empty per-user key that opens is what is listed, unlike value reads.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (kRoot + "\\List").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(SettingsValueCount("List", &count, 0), 1);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(SettingsEnumValue("List", 0, name, sizeof name, 0), 0);
  // With machine-only reading the empty per-user key plays no part, and the two values are back.
  EXPECT_EQ(SettingsValueCount("List", &count, 1), 1);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(SettingsValueCount("Nowhere", &count, 0), 0);
}

TEST_F(SettingsTest, DeleteTreeRemovesADeepTreeFromThePerUserHiveOnly) {
  WriteKeyFile("SOFTWARE\\VORKEL\\TOOLS\n");
  // Three by three by two gives 18 deepest keys. Each write also creates the keys above it, so the
  // delete has to go down three levels below Tree.
  for (const char* a : {"A", "B", "C"})
    for (const char* b : {"x", "y", "z"})
      for (const char* c : {"1", "2"})
        ASSERT_EQ(SettingsWriteDword((std::string("Tree\\") + a + "\\" + b + "\\" + c).c_str(), "v", 1),
                  1);
  ASSERT_EQ(SettingsWriteDword("Tree", "top", 1), 1);
  // A neighbour under the same root, checked afterwards to show that the delete kept to its own
  // tree.
  ASSERT_EQ(SettingsWriteDword("Sibling", "keep", 1), 1);
  Put(HKEY_LOCAL_MACHINE, "Tree\\A", "machine", REG_DWORD, Dword(1));

  EXPECT_EQ(SettingsDeleteTree("Tree"), 1);
  EXPECT_EQ(SettingsKeyExists("Tree", nullptr, 0), 1) << "the machine-wide key stays";
  // B was written per user alone, so unlike Tree it has no machine-wide key to be found by the
  // fallback.
  EXPECT_EQ(SettingsKeyExists("Tree", "B", 0), 0);
  HKEY key = nullptr;
  // Asks the per-user hive directly, since SettingsKeyExists would also answer for the
  // machine-wide Tree.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, (kRoot + "\\Tree").c_str(), 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  DWORD v = 0;
  EXPECT_EQ(SettingsReadDword("Sibling", "keep", &v, 0), 1);
  EXPECT_EQ(SettingsDeleteTree("Tree"), 0) << "nothing left to delete in the per-user hive";
}

// No WriteKeyFile call here, and the fixture's places are empty, so each call searches for a root,
// finds none and returns 0. Null subkeys, which otherwise mean the root itself, fail the same way,
// and no per-user hive file appears.
TEST_F(SettingsTest, EverythingFailsWithoutASettingsRoot) {
  DWORD v = 0;
  char buf[16];
  DWORD count = 0;
  EXPECT_EQ(SettingsReadDword("MAVLET61", "BroadcastLocalPort", &v, 1), 0);
  EXPECT_EQ(SettingsReadString("ARB5_72", "BROADCAST_x", buf, sizeof buf, 1), 0);
  EXPECT_EQ(SettingsWriteString("ARB5_72", "x", "y"), 0);
  EXPECT_EQ(SettingsKeyExists(nullptr, nullptr, 0), 0);
  EXPECT_EQ(SettingsValueCount(nullptr, &count, 0), 0);
  EXPECT_EQ(SettingsEnumSubkey(nullptr, 0, buf, sizeof buf, 0), 0);
  EXPECT_EQ(SettingsDeleteTree("x"), 0);
  EXPECT_EQ(SettingsGetProductPath(buf, sizeof buf), 0);
  EXPECT_FALSE(std::filesystem::exists(user_));
}

}  // namespace
