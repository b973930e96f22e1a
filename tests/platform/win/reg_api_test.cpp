// The registry calls over hive files in a temporary directory: key and value
// semantics, persistence and file modes, other processes' writes, concurrent
// writers, a writer killed mid-way, broken hives and importing a Windows
// export.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/reg_text.h"
#include "platform/win/registry.h"

namespace {

// Global because the error handler is a plain function pointer with no context argument. SetUp
// empties it, so counts in a test cover that test alone.
std::vector<std::string> g_reports;
void CaptureReport(const char* message) { g_reports.emplace_back(message); }

// Binary mode keeps the bytes as stored, which the byte-for-byte comparisons rely on. A missing
// file reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content in place. The parent directory must already exist, as no error is
// reported here.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Gives 0 when the file cannot be examined, which matches none of the modes the tests expect.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The text as Windows writes a .reg export: UTF-16LE with a byte-order mark.
std::string Utf16LeWithBom(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  // Decodes one UTF-8 character per turn and expects valid input. For "ü", the bytes c3 bc, the
  // lead gives 3, then (3 << 6) | 0x3c = 0xfc, written as fc 00.
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    unsigned cp;
    int len;
    if (c < 0x80) { cp = c; len = 1; }
    else if (c < 0xE0) { cp = c & 0x1F; len = 2; }
    else if (c < 0xF0) { cp = c & 0x0F; len = 3; }
    else { cp = c & 0x07; len = 4; }
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += static_cast<size_t>(len);
    // Writes one 16-bit unit, low byte first.
    auto unit = [&](unsigned u) {
      out.push_back(static_cast<char>(u & 0xFF));
      out.push_back(static_cast<char>(u >> 8));
    };
    // Code points above 0xFFFF need a surrogate pair. U+1F642 minus 0x10000 is 0xF642: the high
    // ten bits, 0x3D, give D83D and the low ten, 0x242, give DE42.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// Gives each test its own directory and points both hives into it through environment variables,
// so no test sees another's keys. The variables, the handler and g_reports belong to the whole
// process, so these tests must not run in parallel threads of one process. Children made by fork
// inherit the same hive paths.
class HiveTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/reg_api_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Neither this directory nor the machine one is created here; the first write has to make
    // them.
    user_ = dir_ + "/home/.config/vorkel/registry.reg";
    machine_ = dir_ + "/etc/vorkel/registry.reg";
    setenv("TQB_USER_HIVE", user_.c_str(), 1);
    setenv("TQB_MACHINE_HIVE", machine_.c_str(), 1);
    g_reports.clear();
    RegSetHiveErrorHandler(&CaptureReport);
  }
  void TearDown() override {
    RegSetHiveErrorHandler(nullptr);
    unsetenv("TQB_USER_HIVE");
    unsetenv("TQB_MACHINE_HIVE");
    std::filesystem::remove_all(dir_);
  }

  // The caller closes the returned handle. A failed create is recorded as a test failure and gives
  // null.
  static HKEY Create(HKEY root, const char* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, disposition),
              ERROR_SUCCESS);
    return key;
  }
  // Stores the four bytes as they lie in memory; the expected strings in the tests are written for
  // a little-endian machine.
  static void SetDword(HKEY key, const char* name, DWORD v) {
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  }
  // The length counts the terminator, so "last" is stored as 5 bytes and reads back as 5.
  static void SetString(HKEY key, const char* name, const char* text) {
    EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             static_cast<DWORD>(std::strlen(text) + 1)),
              ERROR_SUCCESS);
  }
  // The value's bytes, or "<error N>".
  static std::string Get(HKEY root, const char* path, const char* name, DWORD* type = nullptr) {
    // Opens the key by path on each call, so the result reflects the hive as it is now and not an
    // older handle. Missing keys and missing values both show as "<error 2>".
    HKEY key = nullptr;
    if (LONG s = RegOpenKeyExA(root, path, 0, KEY_READ, &key); s != ERROR_SUCCESS)
      return "<error " + std::to_string(s) + ">";
    // Larger values come back as an error text and not cut, so tests using Get keep their data
    // within 1024 bytes.
    BYTE buf[1024];
    DWORD size = sizeof buf;
    LONG s = RegQueryValueExA(key, name, nullptr, type, buf, &size);
    RegCloseKey(key);
    if (s != ERROR_SUCCESS) return "<error " + std::to_string(s) + ">";
    return std::string(reinterpret_cast<char*>(buf), size);
  }

  std::string dir_, user_, machine_;
};

TEST_F(HiveTest, KeysValuesQueriesAndEnumeration) {
  DWORD disposition = 0;
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Vorkel\\Tools", &disposition);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  // Only the letter case differs from the first create, so this must find the same key.
  RegCloseKey(Create(HKEY_CURRENT_USER, "SOFTWARE\\vorkel\\TOOLS", &disposition));
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

  SetString(key, "Zeta", "last");
  // 53927 is 0xd2a7, which is why the bytes expected below are a7 d2 00 00.
  SetDword(key, "Alpha", 53927);
  const BYTE blob[] = {0, 1, 2, 0xff};
  ASSERT_EQ(RegSetValueExA(key, "Blob", 0, REG_BINARY, blob, sizeof blob), ERROR_SUCCESS);
  // Created out of order so that the sorted enumeration below differs from the order of creation.
  for (const char* sub : {"b", "A", "c"}) RegCloseKey(Create(key, sub));

  DWORD type = 0;
  // The explicit length keeps the terminator in the expected string; built from the literal alone
  // it would stop before the zero byte.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, "software\\VORKEL\\tools", "zeta", &type), std::string("last\0", 5));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\Vorkel\\Tools", "Alpha", &type),
            std::string("\xa7\xd2\0\0", 4));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\Vorkel\\Tools", "Blob", &type),
            std::string("\0\1\2\xff", 4));
  EXPECT_EQ(type, REG_BINARY);

  // Size only; then a buffer one byte short is refused and left alone.
  DWORD size = 0;
  // With no data buffer the call only reports the size: four letters and the terminator.
  EXPECT_EQ(RegQueryValueExA(key, "Zeta", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  char small[4] = {'x', 'x', 'x', 'x'};
  size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key, "Zeta", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(std::string(small, 4), "xxxx");
  EXPECT_EQ(RegQueryValueExA(key, "Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);

  DWORD subkeys = 0, values = 0, maxName = 0, maxData = 0, maxKey = 0;
  // Name lengths leave out the terminator and data lengths include it: "Alpha" gives 5 and so does
  // the stored "last". The longest subkey name is one letter.
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subkeys, &maxKey, nullptr, &values,
                             &maxName, &maxData, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 3u);
  EXPECT_EQ(values, 3u);
  EXPECT_EQ(maxKey, 1u);
  EXPECT_EQ(maxName, 5u);
  EXPECT_EQ(maxData, 5u);

  std::vector<std::string> names;
  char name[16];
  for (DWORD i = 0;; ++i) {
    // Reset on each turn because the call replaces the capacity with the length of the name it
    // returned.
    DWORD cch = sizeof name;
    LONG s = RegEnumValueA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    // Only this status may end the loop; another error fails the test instead of passing for the
    // end of the list.
    if (s == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(s, ERROR_SUCCESS);
    EXPECT_EQ(cch, std::strlen(name));
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "Alpha", "Blob"})) << "order of first setting";
  names.clear();
  for (DWORD i = 0;; ++i) {
    DWORD cch = sizeof name;
    if (RegEnumKeyExA(key, i, name, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c"})) << "alphabetical, case aside";
  DWORD cch = 4;  // "Zeta" needs 5 with its terminator
  EXPECT_EQ(RegEnumValueA(key, 0, name, &cch, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  RegCloseKey(key);
}

TEST_F(HiveTest, ErrorsRightsAndStaleHandles) {
  // Starts non-null so that the failed open can be seen to clear it.
  HKEY out = reinterpret_cast<HKEY>(1);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "No\\Such\\Key", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(out, nullptr);

  RegCloseKey(Create(HKEY_CURRENT_USER, "Parent\\Child"));
  HKEY readOnly = nullptr;
  // Rights belong to the handle: the key itself can be written, but not through one opened with
  // KEY_READ.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Parent", 0, KEY_READ, &readOnly), ERROR_SUCCESS);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExA(readOnly, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_ACCESS_DENIED);
  RegCloseKey(readOnly);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Parent"), ERROR_ACCESS_DENIED) << "has a subkey";
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, ""), ERROR_ACCESS_DENIED) << "a hive's root stays";

  HKEY child = nullptr;
  // This handle stays open while the key is deleted by path. It then answers ERROR_KEY_DELETED,
  // still has to be closed once, and only after that becomes invalid.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Parent\\Child", 0, KEY_ALL_ACCESS, &child), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "parent\\child"), ERROR_SUCCESS);
  // v merely serves as the size argument here.
  EXPECT_EQ(RegQueryValueExA(child, "x", nullptr, nullptr, nullptr, &v), ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(child), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(child), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExA(child, "x", nullptr, nullptr, nullptr, &v), ERROR_INVALID_HANDLE);

  HKEY parent = Create(HKEY_CURRENT_USER, "Parent");
  // The hive is a text file read line by line, and a value name holding a line break is refused
  // before anything is written.
  EXPECT_EQ(RegSetValueExA(parent, "two\nlines", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteValueA(parent, "none"), ERROR_FILE_NOT_FOUND);
  // Deleting the key a handle names, through that handle.
  EXPECT_EQ(RegDeleteKeyA(parent, ""), ERROR_SUCCESS);
  // The deletion through the handle removed the key for path lookups as well, while the handle
  // itself still needs closing.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Parent", 0, KEY_READ, &out), ERROR_FILE_NOT_FOUND);
  RegCloseKey(parent);

  SECURITY_DESCRIPTOR sd;
  EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
  EXPECT_EQ(sd.Revision, 1);
  EXPECT_EQ(sd.Dacl, nullptr);
  EXPECT_FALSE(InitializeSecurityDescriptor(&sd, 2));
}

TEST_F(HiveTest, ChangesPersistPrivatelyInTheirOwnHive) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Vorkel");
  SetString(key, "Name", "value");
  RegCloseKey(key);
  // The per-user hive and the directories made for it are for the owner alone, while the machine
  // hive below is readable by everyone.
  EXPECT_EQ(ModeOf(user_), 0600u);
  EXPECT_EQ(ModeOf(dir_ + "/home/.config/vorkel"), 0700u);
  EXPECT_EQ(ModeOf(dir_ + "/home"), 0700u) << "every directory made for the hive is private";
  EXPECT_FALSE(std::filesystem::exists(machine_)) << "a per-user change touches only its hive";
  std::string text = ReadFile(user_);
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix
  // without scanning the file.
  EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
  EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Vorkel]\n\"Name\"=\"value\"\n"), std::string::npos)
      << text;
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/home/.config/vorkel"))
    EXPECT_TRUE(e.path().filename() == "registry.reg" || e.path().filename() == "registry.reg.lock")
        << e.path();

  RegCloseKey(Create(HKEY_LOCAL_MACHINE, "Software\\Vorkel"));
  EXPECT_EQ(ModeOf(machine_), 0644u);
  // The same path exists in both hives, but the value was set only for the user. Error 2 is
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "Software\\Vorkel", "Name"), "<error 2>");
}

TEST_F(HiveTest, SeesChangesMadeByOtherProcesses) {
  HKEY key = Create(HKEY_CURRENT_USER, "Shared");
  SetDword(key, "n", 1);
  RegCloseKey(Create(HKEY_CURRENT_USER, "Shared\\Doomed"));
  HKEY doomed = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Shared\\Doomed", 0, KEY_READ, &doomed), ERROR_SUCCESS);
  // Makes this process read the value before the fork. The later read must then notice the changed
  // file and not answer from what was already loaded.
  ASSERT_EQ(Get(HKEY_CURRENT_USER, "Shared", "n"), std::string("\1\0\0\0", 4));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HKEY k = nullptr;
    DWORD v = 2;
    bool ok = RegOpenKeyExA(HKEY_CURRENT_USER, "Shared", 0, KEY_WRITE, &k) == ERROR_SUCCESS &&
              RegSetValueExA(k, "n", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) == ERROR_SUCCESS &&
              RegDeleteKeyA(HKEY_CURRENT_USER, "Shared\\Doomed") == ERROR_SUCCESS;
    // _exit skips the rest of the test and the fixture's TearDown, which in the child would delete
    // the directory the parent still uses.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Get(HKEY_CURRENT_USER, "Shared", "n"), std::string("\2\0\0\0", 4));
  DWORD size = 0;
  // The key was deleted by the other process, and the handle opened here before that must find
  // out.
  EXPECT_EQ(RegQueryValueExA(doomed, "x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  RegCloseKey(doomed);
  RegCloseKey(key);
}

TEST_F(HiveTest, ConcurrentWritersInSeveralProcessesLoseNothing) {
  constexpr int kProcesses = 6;
  constexpr int kValues = 20;
  // A pipe serves as the starting gate. Each child blocks reading it until no write end is left
  // open anywhere, and the read then returns at end of file.
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child must drop its own copy of the write end, or the read below would never reach end
      // of file.
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // all start together when the gate closes
      bool ok = true;
      for (int i = 0; i < kValues && ok; ++i) {
        HKEY k = nullptr;
        std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
        std::string own = "Race\\Proc" + std::to_string(p);
        // Unique across all writers because i stays below 1000: process 3 at step 7 writes 3007. A
        // value overwritten by another process would show.
        DWORD v = static_cast<DWORD>(p * 1000 + i);
        // Odd steps write to the one key shared by the processes and even steps to a key of the
        // process's own. This covers contention over one key's values as well as over the tree
        // around it.
        ok = RegCreateKeyExA(HKEY_CURRENT_USER, i % 2 ? "Race" : own.c_str(), 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &k, nullptr) == ERROR_SUCCESS &&
             RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) ==
                 ERROR_SUCCESS;
        RegCloseKey(k);
      }
      _exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  // Closing the parent's write end, the last one left once the children have closed theirs,
  // releases the children.
  close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kValues; ++i) {
      std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
      std::string own = "Race\\Proc" + std::to_string(p);
      DWORD v = static_cast<DWORD>(p * 1000 + i);
      // All 120 values must be there. A writer that saved the hive from an outdated copy would
      // have dropped values that others had added in between.
      EXPECT_EQ(Get(HKEY_CURRENT_USER, i % 2 ? "Race" : own.c_str(), name.c_str()),
                std::string(reinterpret_cast<char*>(&v), 4))
          << name;
    }
  }
  EXPECT_TRUE(g_reports.empty());
}

TEST_F(HiveTest, WriterKilledMidWayLeavesAWholeFile) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writes v0, v1, v2 and so on without end, each holding its own number, so the parent can tell
    // later which writes survived.
    for (DWORD i = 0;; ++i) {
      HKEY k = nullptr;
      std::string name = "v" + std::to_string(i);
      if (RegCreateKeyExA(HKEY_CURRENT_USER, "Killed", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                          nullptr) != ERROR_SUCCESS ||
          RegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4) !=
              ERROR_SUCCESS)
        _exit(1);
      RegCloseKey(k);
    }
  }
  // Let it write for a while, then kill it wherever it is.
  for (int waited = 0; waited < 5000 && !std::filesystem::exists(user_); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits up to 5 seconds for the hive to appear. The extra time lets many rewrites
  // happen, so the kill is likely to land during one.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Exit code 1 from a failed registry call would make this false, so a writer that gave up cannot
  // pass for a killed one.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Killed", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD values = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_GT(values, 0u);
  // Writes happen in order, so n surviving values must be exactly v0 to v(n-1), each with its own
  // number. A gap or a wrong number would mean a damaged file.
  for (DWORD i = 0; i < values; ++i)
    EXPECT_EQ(Get(HKEY_CURRENT_USER, "Killed", ("v" + std::to_string(i)).c_str()),
              std::string(reinterpret_cast<char*>(&i), 4));
  // The streamed front() is evaluated only when the check fails, that is, when the list is not
  // empty.
  EXPECT_TRUE(g_reports.empty()) << g_reports.front();
}

TEST_F(HiveTest, NextWriteRemovesTheTemporaryFilesOfKilledWriters) {
  SetDword(Create(HKEY_CURRENT_USER, "Kept"), "v", 1);
  const std::string dir = std::filesystem::path(user_).parent_path();
  // What a writer killed between its mkstemp and its rename leaves, and
  // files that only look alike.
  const std::vector<std::string> orphans = {user_ + ".tmpK1ll3d", user_ + ".tmpAAAAAA"};
  // mkstemp replaces exactly six characters, so suffixes of five and seven do not qualify. Neither
  // does a file with another base name, nor the lock file.
  const std::vector<std::string> others = {user_ + ".tmpshort", user_ + ".tmp1234567",
                                           dir + "/other.reg.tmpK1ll3d", user_ + ".lock"};
  for (const auto& f : orphans) WriteFile(f, std::string(4096, 'x'));
  for (const auto& f : others) WriteFile(f, "");
  for (const auto& f : orphans) ASSERT_TRUE(std::filesystem::exists(f)) << f;

  // Reading changes nothing; the next write holds the lock and clears them.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, "Kept", "v"), std::string("\1\0\0\0", 4));
  EXPECT_TRUE(std::filesystem::exists(orphans[0]));
  // The key already exists, and setting the value rewrites the hive, which is when the leftovers
  // are removed.
  SetDword(Create(HKEY_CURRENT_USER, "Kept"), "w", 2);
  for (const auto& f : orphans) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  for (const auto& f : others) EXPECT_TRUE(std::filesystem::exists(f)) << f;
  EXPECT_EQ(Get(HKEY_CURRENT_USER, "Kept", "v"), std::string("\1\0\0\0", 4));
}

// Keys beyond the registry's limits: a file naming one is refused as a whole
// with its line, the hive left byte for byte as it was; the calls refuse
// such a path too. A 100,000-level import used to overflow the stack, and a
// 20 KB file of 10,000 levels made a 100 MB hive.
TEST_F(HiveTest, KeysBeyondTheLimitsAreRefusedAndTheHiveKept) {
  SetDword(Create(HKEY_CURRENT_USER, "Software\\Before"), "v", 1);
  const std::string before = ReadFile(user_);
  const std::string file = dir_ + "/deep.reg";
  // 513 is the first depth refused; the larger ones check that depth is caught without deep
  // recursion or a huge hive.
  for (int levels : {100000, 10000, 513}) {
    SCOPED_TRACE(levels);
    std::string line = "[HKEY_CURRENT_USER";
    for (int i = 0; i < levels; ++i) line += "\\a";
    WriteFile(file, "REGEDIT4\n" + line + "]\n\"v\"=dword:1\n");
    std::string error;
    EXPECT_EQ(RegImportFileA(HKEY_CURRENT_USER, file.c_str(), &error), ERROR_BADDB);
    EXPECT_NE(error.find(file + " line 2: key nested deeper than 512 levels"), std::string::npos)
        << error;
    EXPECT_EQ(ReadFile(user_), before);
  }

  // Holds 512 names, each followed by a backslash. Adding "b" makes level 513, while on its own
  // the trailing backslash adds no level and the path is just within the limit.
  std::string deepest;
  for (int i = 0; i < 512; ++i) deepest += "a\\";
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (deepest + "b").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  // One character more than the 255 allowed in a key name.
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, std::string(256, 'n').c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  // The refused calls must not leave even the permitted upper levels behind.
  EXPECT_EQ(ReadFile(user_), before);
  // At the limit the key is made, and below a handle the levels add up.
  key = Create(HKEY_CURRENT_USER, deepest.c_str());
  ASSERT_NE(key, nullptr);
  HKEY below = nullptr;
  // The handle stands at level 512, so one more name under it makes 513 although the path passed
  // is a single letter.
  EXPECT_EQ(RegCreateKeyExA(key, "b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &below, nullptr),
            ERROR_INVALID_PARAMETER);
  SetDword(key, "v", 2);
  RegCloseKey(key);
  std::string exported;
  ASSERT_EQ(RegExportKeyA(HKEY_CURRENT_USER, nullptr, &exported), ERROR_SUCCESS);
  RegNode back;
  RegTextError textError;
  // What was stored at the limit must also be accepted when its export is read back.
  EXPECT_TRUE(RegApplyText(exported, &back, &textError)) << textError.message;
}

// A hive file an earlier build wrote, with keys beyond the limits (a name
// of 300, a key below it, 513 levels, a path over 32,767): the rest of the
// hive is used, each such key is reported once with its line and cannot be
// opened, and changes elsewhere write it back with its values, until a key
// above it is deleted.
TEST_F(HiveTest, AKeyBeyondTheLimitsInTheHiveIsLeftOutAndKept) {
  const std::string longName(300, 'L');
  std::string deep;
  for (int i = 0; i < 513; ++i) deep += "\\d";
  // 129 names of 255 characters, each with its backslash, make 33,024 characters. Each name and
  // the depth are within their limits, so only the path length is exceeded.
  std::string wide;
  for (int i = 0; i < 129; ++i) wide += "\\" + std::string(255, 'w');
  const std::string root = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VORKEL\\TOOLS";
  std::filesystem::create_directories(std::filesystem::path(machine_).parent_path());
  WriteFile(machine_, "REGEDIT4\n\n" + root + "\\MAVLET61]\n\"BroadcastLocalPort\"=dword:0000d2a8\n\n" +
                          root + "\\ARB5_72]\n\"BROADCAST_team\"=\"alpha,beta\"\n\n" + root +
                          "\\ARB5_72\\" + longName + "]\n\"old\"=dword:00000007\n" +
                          "\"bytes\"=hex:01,02,\\\n  03\n\n" + root + "\\ARB5_72\\" + longName +
                          "\\Below]\n\"x\"=\"y\"\n\n" + root + deep + "]\n\n" + root + wide +
                          "]\n\"w\"=dword:1\n\n" + root + "\\After]\n\"z\"=dword:00000002\n");

  auto expectUsable = [&] {
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "SOFTWARE\\VORKEL\\TOOLS\\MAVLET61", "BroadcastLocalPort"),
              std::string("\xa8\xd2\0\0", 4));
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "SOFTWARE\\VORKEL\\TOOLS\\ARB5_72", "BROADCAST_team"),
              std::string("alpha,beta\0", 11));
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "SOFTWARE\\VORKEL\\TOOLS\\After", "z"), std::string("\2\0\0\0", 4));
  };
  // Reads everything twice so that the count below shows that repeated reads do not repeat the
  // reports.
  expectUsable();
  expectUsable();
  ASSERT_EQ(g_reports.size(), 4u) << "each key once, however often the hive is read";
  const struct {
    int line;
    const char* fault;
  } reported[] = {{9, "key name longer than 255 characters"},
                  {14, "key name longer than 255 characters"},
                  {17, "key nested deeper than 512 levels"},
                  {19, "key path longer than 32767 characters"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(g_reports[i].find(machine_ + " line " + std::to_string(reported[i].line) + ": " +
                                reported[i].fault),
              std::string::npos)
        << g_reports[i];
    EXPECT_NE(g_reports[i].find("is left out"), std::string::npos) << g_reports[i];
  }
  HKEY arb = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VORKEL\\TOOLS\\ARB5_72", 0, KEY_READ, &arb),
            ERROR_SUCCESS);
  // Starts at 99 so that the 0 expected below must have been written by the call.
  DWORD subkeys = 99;
  EXPECT_EQ(RegQueryInfoKeyA(arb, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(subkeys, 0u) << "the long key is not in the tree";
  RegCloseKey(arb);

  // Changes elsewhere, and below the key's own parent, write it back whole.
  auto held = [&](const std::string& text) {
    // Parses the hive text on its own and turns each left-out key into one line: its depth, the
    // first five characters of its last name, then its values. Comparing these lines shows that
    // both keys and data were kept.
    RegNode tree;
    std::vector<RegLeftOutKey> leftOut;
    EXPECT_TRUE(RegApplyText(text, &tree, nullptr, &leftOut));
    std::vector<std::string> out;
    for (const RegLeftOutKey& k : leftOut) {
      std::string line = std::to_string(k.path.size()) + ":" + k.path.back().substr(0, 5);
      for (const RegValue& v : k.values->Values()) line += " " + v.name + "=" + v.data;
      out.push_back(line);
    }
    return out;
  };
  // Depths count from below the root key, and TOOLS is level 3. The long name under ARB5_72 is
  // therefore at 5 and Below at 6, while the deep key is at 3 + 513 = 516 and the wide one at 3 +
  // 129 = 132.
  const std::vector<std::string> all = {
      "5:" + longName.substr(0, 5) + " old=" + std::string("\7\0\0\0", 4) + " bytes=\1\2\3",
      "6:Below x=" + std::string("y\0", 2), "516:d", "132:wwwww w=" + std::string("\1\0\0\0", 4)};
  SetDword(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\VORKEL\\TOOLS\\MAVLET61"), "Other", 1);
  EXPECT_EQ(held(ReadFile(machine_)), all);
  // Adds a subkey beside the long key, under the same parent, so the part of the tree next to a
  // left-out key is rewritten too.
  SetDword(Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\VORKEL\\TOOLS\\ARB5_72\\New"), "n", 1);
  EXPECT_EQ(held(ReadFile(machine_)), all);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VORKEL\\TOOLS\\After"), ERROR_SUCCESS);
  EXPECT_EQ(held(ReadFile(machine_)), all);
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "SOFTWARE\\VORKEL\\TOOLS\\ARB5_72", "BROADCAST_team"),
            std::string("alpha,beta\0", 11));
  EXPECT_EQ(g_reports.size(), 4u) << "not reported again after the process's own writes";

  // Deleting the key above them takes them with it.
  HKEY tools = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\VORKEL\\TOOLS");
  // The long key and Below lie under ARB5_72 and go with it. The deep and wide keys hang from
  // TOOLS directly and must remain.
  EXPECT_EQ(RegDeleteTreeA(tools, "ARB5_72"), ERROR_SUCCESS);
  RegCloseKey(tools);
  EXPECT_EQ(held(ReadFile(machine_)), (std::vector<std::string>{"516:d", "132:wwwww w=" + std::string("\1\0\0\0", 4)}));
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "SOFTWARE\\VORKEL\\TOOLS\\MAVLET61", "BroadcastLocalPort"),
            std::string("\xa8\xd2\0\0", 4));
}

// A change the file system refuses (a full disk, a file size limit) keeps
// its Win32 status, and RegLastHiveErrno names the cause; the hive is left
// as it was, and the next change that succeeds clears the cause. Each case
// runs in a child: a file size limit, or a mount namespace with a tmpfs of
// 16 KiB (skipped where no mount namespace can be made).
TEST_F(HiveTest, AFailedWriteKeepsItsStatusAndNamesItsCause) {
  SetDword(Create(HKEY_CURRENT_USER, "Software\\Before"), "v", 1);
  enum Child { kFileSizeLimit, kFullDisk };
  for (Child which : {kFileSizeLimit, kFullDisk}) {
    SCOPED_TRACE(which == kFileSizeLimit ? "file size limit" : "full disk");
    const std::string small = dir_ + "/small";
    std::filesystem::create_directories(small);
    // The size limit case uses the fixture's hive, so the parent can inspect it afterwards. The
    // full disk case uses a file on a mount that exists only in the child's namespace.
    const std::string hive = which == kFileSizeLimit ? user_ : small + "/registry.reg";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (which == kFileSizeLimit) {
        // By default this signal would end the child; ignored, it lets the write fail with EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        // Room enough for the small hive, but not for one holding the 64 KiB value.
        struct rlimit limit{4096, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
      } else {
        // Exit code 77 tells the parent that the set-up is not possible here, for example for lack
        // of privilege, so the case is skipped and not failed.
        if (unshare(CLONE_NEWNS) != 0) _exit(77);
        // Makes the mounts private to this namespace first, so that the tmpfs does not spread to
        // the rest of the system.
        if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16k") != 0) _exit(77);
        // Changes the child's environment only; the parent keeps using the fixture's hive.
        setenv("TQB_USER_HIVE", hive.c_str(), 1);
      }
      HKEY key = nullptr;
      if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Big", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key, nullptr) != ERROR_SUCCESS)
        _exit(11);
      const std::string big(64 * 1024, 'b');
      const LONG s = RegSetValueExA(key, "big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()),
                                    static_cast<DWORD>(big.size()));
      if (s != ERROR_WRITE_FAULT) _exit(12);
      const int expected = which == kFileSizeLimit ? EFBIG : ENOSPC;
      if (RegLastHiveErrno() != expected) _exit(13);
      DWORD small4 = 4;
      // Uses the same handle after the failure. This can only fit if the refused 64 KiB value was
      // dropped from the tree and is not written again with the new one.
      if (RegSetValueExA(key, "small", 0, REG_DWORD, reinterpret_cast<BYTE*>(&small4), 4) != ERROR_SUCCESS)
        _exit(14);
      if (RegLastHiveErrno() != 0) _exit(15);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
      std::printf("no mount namespace here: the full disk case is skipped\n");
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's step that failed: 10 set-up, 11 create, "
                                         "12 status, 13 cause, 14 and 15 the next change";
    // The other case cannot be checked from here, as its file system went away with the child's
    // namespace.
    if (which == kFileSizeLimit) {
      EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\Before", "v"), std::string("\1\0\0\0", 4));
      EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\Big", "big"), "<error 2>") << "the failed value";
      DWORD type = 0;
      // The value set after the failure was stored, while the refused one left no trace.
      EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software\\Big", "small", &type), std::string("\4\0\0\0", 4));
    }
  }
  // The failures happened in the children, so this process has no cause to report.
  EXPECT_EQ(RegLastHiveErrno(), 0) << "a thread's own cause";
}

TEST_F(HiveTest, BrokenHiveIsReportedWithItsLineAndNeverOverwritten) {
  std::filesystem::create_directories(std::filesystem::path(user_).parent_path());
  const std::string broken = "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n\"a\"=dword:nothex\n";
  WriteFile(user_, broken);

  HKEY key = nullptr;
  // Reading a broken hive finds nothing, while the writes below fail with ERROR_BADDB. If a write
  // instead started from an empty tree, it would replace the user's file.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_BADDB);
  DWORD v = 7;
  EXPECT_EQ(RegSetValueExA(HKEY_CURRENT_USER, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_BADDB);
  EXPECT_EQ(ReadFile(user_), broken);
  // The open, the create and the set each met the same broken file, yet only one report is made.
  ASSERT_EQ(g_reports.size(), 1u) << "reported once for this version of the file";
  EXPECT_NE(g_reports[0].find(user_), std::string::npos) << g_reports[0];
  EXPECT_NE(g_reports[0].find("line 3"), std::string::npos) << g_reports[0];

  // Mended, it is read again.
  WriteFile(user_, "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n\"a\"=dword:00000001\n");
  // No reset call is needed: the changed file is noticed on the next access, and the report count
  // stays at one.
  EXPECT_EQ(Get(HKEY_CURRENT_USER, "Software", "a"), std::string("\1\0\0\0", 4));
  EXPECT_EQ(g_reports.size(), 1u);
}

TEST_F(HiveTest, ImportsAWindowsUtf16ExportWithItsTypes) {
  // Covers the forms such an export can hold: a default value written as @, doubled backslashes,
  // hex data continued on the next line, string types as UTF-16 hex, and one entry of odd length.
  const std::string fixture = Utf16LeWithBom(
      "Windows Registry Editor Version 5.00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorkel\\Tools]\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorkel\\Tools\\MAVLET61]\r\n"
      "\"BroadcastLocalPort\"=dword:0000d2a8\r\n"
      "@=\"Grüße 🙂\"\r\n"
      "\"InstallDir\"=\"C:\\\\Program Files\\\\Vorkel\"\r\n"
      "\"Key\"=hex:01,23,45,67,89,ab,cd,ef,01,23,45,67,89,ab,cd,ef,01,23,45,67,89,ab,cd,\\\r\n"
      "  ef,ff\r\n"
      "\"Search\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00\r\n"
      "\"Profile\"=hex(2):25,00,55,00,53,00,45,00,52,00,50,00,52,00,4f,00,46,00,49,00,4c,00,\\\r\n"
      "  45,00,25,00,5c,00,47,00,72,00,fc,00,df,00,65,00,00,00\r\n"
      "\"Hosts\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
      "\"Plain\"=hex(1):78,00,00,00\r\n"
      "\"Odd\"=hex(2):41,00,42\r\n"
      "\"Big\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorkel\\Tools\\ARB5_72]\r\n"
      "\"BROADCAST_team\"=\"alpha,beta\"\r\n"
      "\r\n");
  const std::string file = dir_ + "/export.reg";
  WriteFile(file, fixture);
  std::string error;
  ASSERT_EQ(RegImportFileA(HKEY_LOCAL_MACHINE, file.c_str(), &error), ERROR_SUCCESS) << error;

  struct Expect {
    const char* name;
    DWORD type;
    std::string data;
  };
  // Written in lower case on purpose, so that the lookups also prove that the case of the path
  // does not matter.
  const char* mavlet = "software\\vorkel\\tools\\mavlet61";
  // Lengths are given because the data contain zero bytes. "Grüße 🙂" takes 13 bytes: 12 in UTF-8
  // and the terminator. Some literals are split before the letter "e", which would otherwise be
  // read as part of the preceding hex escape.
  const std::vector<Expect> expected = {
      {"BroadcastLocalPort", REG_DWORD, std::string("\xa8\xd2\0\0", 4)},
      {"", REG_SZ, std::string("Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x99\x82\0", 13)},
      {"InstallDir", REG_SZ, std::string("C:\\Program Files\\Vorkel\0", 24)},
      {"Key", REG_BINARY,
       std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67"
                   "\x89\xab\xcd\xef\xff", 25)},
      // String-typed hex data of a version 5 file (UTF-16LE there) as the
      // 8-bit calls return them; what is no UTF-16 (an odd length) as it came.
      {"Search", REG_EXPAND_SZ, std::string("%PATH%\0", 7)},
      {"Profile", REG_EXPAND_SZ, std::string("%USERPROFILE%\\Gr\xc3\xbc\xc3\x9f" "e\0", 22)},
      {"Hosts", REG_MULTI_SZ, std::string("a\0b\0\0", 5)},
      {"Plain", REG_SZ, std::string("x\0", 2)},
      {"Odd", REG_EXPAND_SZ, std::string("A\0B", 3)},
      {"Big", REG_QWORD, std::string("\1\0\0\0\0\0\0\0", 8)},
  };
  // Used again after the failed import at the end, to show that the values did not change.
  auto check = [&](const char* when) {
    for (const Expect& e : expected) {
      DWORD type = 0;
      EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, mavlet, e.name, &type), e.data) << when << ": " << e.name;
      EXPECT_EQ(type, e.type) << when << ": " << e.name;
    }
    EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorkel\\Tools\\ARB5_72", "BROADCAST_team"),
              std::string("alpha,beta\0", 11));
  };
  check("after import");

  // The hive is kept in the 8-bit form; read afresh it gives the same.
  std::string stored = ReadFile(machine_);
  EXPECT_EQ(stored.rfind("REGEDIT4\n", 0), 0u);
  // The 14 bytes of UTF-16 in the import are kept as 7 bytes of 8-bit text, and "Plain", given as
  // hex, is stored in the ordinary quoted form.
  EXPECT_NE(stored.find("\"Search\"=hex(2):25,50,41,54,48,25,00\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"Hosts\"=hex(7):61,00,62,00,00\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("\"Plain\"=\"x\"\n"), std::string::npos) << stored;
  RegNode fresh;
  RegTextError textError;
  // Parses the stored text into an empty tree of its own, so the values come from the file and not
  // from anything this process still holds.
  ASSERT_TRUE(RegApplyText(stored, &fresh, &textError)) << textError.message;
  const RegNode* node = RegFindKey(&fresh, RegSplitPath(mavlet));
  ASSERT_NE(node, nullptr);
  for (const Expect& e : expected) {
    ASSERT_NE(node->FindValue(e.name), nullptr) << e.name;
    EXPECT_EQ(node->FindValue(e.name)->data, e.data) << e.name;
    EXPECT_EQ(node->FindValue(e.name)->type, e.type) << e.name;
  }

  std::string exported;
  ASSERT_EQ(RegExportKeyA(HKEY_LOCAL_MACHINE, "software\\VORKEL\\tools\\arb5_72", &exported),
            ERROR_SUCCESS);
  // The path was asked for in another letter case, but the export shows the names as they were
  // first created.
  EXPECT_EQ(exported,
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorkel\\Tools\\ARB5_72]\n"
            "\"BROADCAST_team\"=\"alpha,beta\"\n\n");

  // REGEDIT4 exports are 8-bit: text as the UTF-8 bytes stored, string-typed
  // hex data as the 8-bit bytes. The version 5 export is what Windows
  // writes, and imports back to the same values.
  ASSERT_EQ(RegExportKeyA(HKEY_LOCAL_MACHINE, mavlet, &exported), ERROR_SUCCESS);
  EXPECT_NE(exported.find("@=\"Gr\xc3\xbc\xc3\x9f" "e \xf0\x9f\x99\x82\"\n"), std::string::npos) << exported;
  EXPECT_NE(exported.find("\"Search\"=hex(2):25,50,41,54,48,25,00\n"), std::string::npos) << exported;
  ASSERT_EQ(RegExportKeyVersion5(HKEY_LOCAL_MACHINE, "software\\VORKEL\\tools\\arb5_72", &exported),
            ERROR_SUCCESS);
  EXPECT_EQ(exported, Utf16LeWithBom("Windows Registry Editor Version 5.00\r\n\r\n"
                                     "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorkel\\Tools\\ARB5_72]\r\n"
                                     "\"BROADCAST_team\"=\"alpha,beta\"\r\n\r\n"));
  ASSERT_EQ(RegExportKeyVersion5(HKEY_LOCAL_MACHINE, mavlet, &exported), ERROR_SUCCESS);
  const std::string search = Utf16LeWithBom("\"Search\"=hex(2):25,00,50,00,41,00,54,00,48,00,25,00,00,00\r\n");
  // The first two bytes of the search text are the byte-order mark, which stands only at the start
  // of the export, so they are cut off.
  EXPECT_NE(exported.find(search.substr(2)), std::string::npos);
  WriteFile(file, exported);
  // The file names HKEY_LOCAL_MACHINE but is imported under HKEY_CURRENT_USER: the root passed to
  // the call decides where the keys go. The values read below therefore come from this import and
  // not from the first one.
  ASSERT_EQ(RegImportFileA(HKEY_CURRENT_USER, file.c_str(), &error), ERROR_SUCCESS) << error;
  for (const Expect& e : expected) {
    DWORD type = 0;
    EXPECT_EQ(Get(HKEY_CURRENT_USER, mavlet, e.name, &type), e.data) << "round trip: " << e.name;
    EXPECT_EQ(type, e.type) << "round trip: " << e.name;
  }

  // A file that breaks half-way changes nothing and is named with its line.
  WriteFile(file, Utf16LeWithBom("Windows Registry Editor Version 5.00\r\n\r\n"
                                 "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorkel\\Tools\\MAVLET61]\r\n"
                                 "\"BroadcastLocalPort\"=dword:00000001\r\n"
                                 "\"Bad\"=hex:zz\r\n"));
  EXPECT_EQ(RegImportFileA(HKEY_LOCAL_MACHINE, file.c_str(), &error), ERROR_BADDB);
  EXPECT_NE(error.find(file + " line 5"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(machine_), stored);
  check("after a failed import");
}

}  // namespace

namespace {

// Where the hives are looked for when no test variable moves them; only the
// names are computed, nothing is opened.
TEST(HivePaths, FollowTheEnvironment) {
  // The flag tells a variable that was unset from one that was empty. The value is copied because
  // later setenv calls may invalidate the pointer from getenv.
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  };
  std::vector<Saved> saved;
  for (const char* n : {"TQB_USER_HIVE", "TQB_MACHINE_HIVE", "XDG_CONFIG_HOME", "HOME"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? v : "", v != nullptr});
  }
  unsetenv("TQB_USER_HIVE");
  unsetenv("TQB_MACHINE_HIVE");
  setenv("HOME", "/home/someone", 1);

  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(RegHiveFilePath(HKEY_CURRENT_USER), "/cfg/vorkel/registry.reg");
  // A relative path in this variable is ignored, and the .config directory under HOME is used as
  // if it were not set.
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(RegHiveFilePath(HKEY_CURRENT_USER), "/home/someone/.config/vorkel/registry.reg");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(RegHiveFilePath(HKEY_CURRENT_USER), "/home/someone/.config/vorkel/registry.reg");
  EXPECT_EQ(RegHiveFilePath(HKEY_LOCAL_MACHINE), "/etc/vorkel/registry.reg");
  // The test variables win over HOME and over the fixed machine path.
  setenv("TQB_USER_HIVE", "/t/u.reg", 1);
  setenv("TQB_MACHINE_HIVE", "/t/m.reg", 1);
  EXPECT_EQ(RegHiveFilePath(HKEY_CURRENT_USER), "/t/u.reg");
  EXPECT_EQ(RegHiveFilePath(HKEY_LOCAL_MACHINE), "/t/m.reg");
  // This root has no hive file of its own, which shows as an empty path.
  EXPECT_EQ(RegHiveFilePath(HKEY_CLASSES_ROOT), "");

  // The checks above are all EXPECT, which do not leave the test on failure, so the environment is
  // restored for later tests even when one of them fails.
  for (const Saved& s : saved) {
    if (s.set)
      setenv(s.name, s.value.c_str(), 1);
    else
      unsetenv(s.name);
  }
}

}  // namespace
