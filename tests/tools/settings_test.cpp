// tqb settings as an administrator runs it, over temporary hives.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// exitCode stays -1 unless the child ended by exiting; 127 is what the child reports when execv
// returns instead of starting the tool.
struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, the same as an empty file, so the tests
// check absence with std::filesystem::exists instead.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a fresh directory and two hive paths in it. Neither hive file is created here, so
// a test can take a file's existence as proof that tqb wrote that hive.
class ToolSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char tmpl[] = "/tmp/tool_settings_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    user_ = dir_ + "/user.reg";
    machine_ = dir_ + "/machine.reg";
    // Set in the test process itself: the child inherits the environment through fork and execv,
    // so no argument has to name the hives.
    setenv("TQB_USER_HIVE", user_.c_str(), 1);
    setenv("TQB_MACHINE_HIVE", machine_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TQB_USER_HIVE");
    unsetenv("TQB_MACHINE_HIVE");
    std::filesystem::remove_all(dir_);
  }

  // Runs the tool to its end and hands back copies of its output. Output goes to files rather than
  // pipes, so a long one cannot block the child while the parent sits in waitpid. exe lets a test
  // start a copy that lies in another directory.
  Result Run(std::vector<std::string> args, const std::string& exe = TQB_EXE) {
    args.insert(args.begin(), {exe, "settings"});
    std::string outPath = dir_ + "/out", errPath = dir_ + "/err";
    pid_t pid = fork();
    if (pid == 0) {
      // Both files are reused by the next Run; without O_TRUNC a shorter output would keep the
      // tail of the longer one before it.
      int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // _exit rather than exit: the child is a copy of the test program and must not run its exit
      // handlers or flush its buffered output a second time.
      _exit(127);
    }
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    return r;
  }

  std::string dir_, user_, machine_;
};

TEST_F(ToolSettingsTest, SetGetListAndDeleteEachType) {
  const std::string key = "SOFTWARE\\VORKEL\\TOOLS\\MAVLET61";
  EXPECT_EQ(Run({"set", key, "Name", "hello world"}).exitCode, 0);
  // Hex on input, decimal on output: 0xd2a7 is 13*4096 + 2*256 + 10*16 + 7 = 53927, which get and
  // list print below.
  EXPECT_EQ(Run({"set", "--type", "dword", key, "BroadcastLocalPort", "0xd2a7"}).exitCode, 0);
  EXPECT_EQ(Run({"set", "-t", "binary", key, "Blob", "01,a2,ff"}).exitCode, 0);
  // Slashes separate keys as backslashes do, and "@" stands for the key's default value; it is
  // read back below through the backslash spelling.
  EXPECT_EQ(Run({"set", "SOFTWARE/VORKEL/TOOLS/MAVLET61/Sub", "@", "default"}).exitCode, 0);

  // The key was written in upper case, so this lookup also shows that case does not matter.
  Result r = Run({"get", "software/vorkel/tools/mavlet61", "Name"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "hello world\n");
  EXPECT_EQ(Run({"get", key, "BroadcastLocalPort"}).out, "53927\n");
  EXPECT_EQ(Run({"get", key, "Blob"}).out, "01,a2,ff\n");
  EXPECT_EQ(Run({"get", key + "\\Sub", "@"}).out, "default\n");

  r = Run({"list", key});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Subkeys come first, marked by a trailing backslash, then the values in the order they were
  // set, not sorted. The default value inside Sub does not show, so the listing goes one level
  // deep.
  EXPECT_EQ(r.out,
            "Sub\\\n"
            "Name\tREG_SZ\thello world\n"
            "BroadcastLocalPort\tREG_DWORD\t53927\n"
            "Blob\tREG_BINARY\t01,a2,ff\n");
  EXPECT_FALSE(std::filesystem::exists(machine_)) << "--user is the default";

  EXPECT_EQ(Run({"delete", key, "Name", "Blob"}).exitCode, 0);
  r = Run({"get", key, "Name"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
  // With no value names, delete takes the key and what lies below it: MAVLET61 is gone afterwards
  // though only its ancestor was named.
  EXPECT_EQ(Run({"delete", "SOFTWARE\\VORKEL"}).exitCode, 0);
  r = Run({"list", key});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("MAVLET61"), std::string::npos) << r.err;
}

TEST_F(ToolSettingsTest, MachineHiveImportAndExport) {
  // An 8-bit file; the tool reads Windows' UTF-16 exports the same way.
  const std::string file = dir_ + "/in.reg";
  std::ofstream(file) << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorkel\\Tools\\ARB5_72]\r\n"
                         "\"BROADCAST_team\"=\"alpha,beta\"\r\n\"Mode\"=hex(2):41,00\r\n";
  Result r = Run({"import", "--machine", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(user_));
  EXPECT_EQ(Run({"get", "--machine", "SOFTWARE\\VORKEL\\TOOLS\\ARB5_72", "BROADCAST_team"}).out,
            "alpha,beta\n");
  EXPECT_EQ(Run({"get", "SOFTWARE\\VORKEL\\TOOLS\\ARB5_72", "BROADCAST_team"}).exitCode, 1)
      << "not in the per-user hive";

  r = Run({"export", "--machine", "software\\vorkel\\tools"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorkel\\Tools]\n\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorkel\\Tools\\ARB5_72]\n"
            "\"BROADCAST_team\"=\"alpha,beta\"\n\"Mode\"=hex(2):41,00\n\n");

  // What was exported imports into the other hive as it is.
  const std::string exported = dir_ + "/exported.reg";
  std::ofstream(exported) << r.out;
  ASSERT_EQ(Run({"import", "--user", exported}).exitCode, 0);
  EXPECT_EQ(Run({"get", "SOFTWARE\\VORKEL\\TOOLS\\ARB5_72", "Mode"}).out, "41,00\n");

  // For Windows: a version 5 file in UTF-16LE, string-typed hex data in
  // UTF-16LE too; it imports back to the same values.
  r = Run({"export", "--machine", "--windows", "software\\vorkel\\tools\\arb5_72"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string narrow;
  for (size_t i = 2; i + 1 < r.out.size(); i += 2) narrow.push_back(r.out[i]);
  EXPECT_EQ(r.out.substr(0, 2), "\xFF\xFE");
  EXPECT_EQ(narrow,
            "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorkel\\Tools\\ARB5_72]\r\n"
            "\"BROADCAST_team\"=\"alpha,beta\"\r\n\"Mode\"=hex(2):41,00,00,00\r\n\r\n");
  std::ofstream(exported, std::ios::binary | std::ios::trunc) << r.out;
  ASSERT_EQ(Run({"delete", "SOFTWARE\\VORKEL\\TOOLS\\ARB5_72", "Mode"}).exitCode, 0);
  ASSERT_EQ(Run({"import", "--user", exported}).exitCode, 0);
  EXPECT_EQ(Run({"get", "SOFTWARE\\VORKEL\\TOOLS\\ARB5_72", "Mode"}).out, "41,00\n");

  // A broken file is named with its line and changes nothing.
  const std::string before = ReadFile(machine_);
  std::ofstream(file, std::ios::trunc) << "REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:zz\n";
  r = Run({"import", "--machine", file});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(file + " line 3"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(machine_), before);
}

TEST_F(ToolSettingsTest, UsageErrorsExitTwo) {
  // The numeric cases sit at the edges: 4294967296 is 2^32, one above the largest dword, and "123"
  // is hex but has an odd number of digits. A missing import file counts as a usage error (2),
  // while one that does not parse exits 1.
  const std::vector<std::vector<std::string>> cases = {
      {"set", "K", "N", "v", "--type", "qword"},
      {"set", "--type", "dword", "K", "N", "abc"},
      {"set", "--type", "dword", "K", "N", "4294967296"},
      {"set", "--type", "dword", "K", "N", "-1"},
      {"set", "--type", "binary", "K", "N", "0g"},
      {"set", "--type", "binary", "K", "N", "123"},
      {"get", "K"},
      {"get", "--machine", "--user", "K", "N"},
      {"import", "/no/such/file.reg"},
      {"delete", "\\"},
      {"frobnicate"},
  };
  for (const auto& args : cases) {
    Result r = Run(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.exitCode, 2) << line << "\n" << r.err;
    EXPECT_FALSE(r.err.empty()) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(user_)) << "nothing was written";
}

// The library reads settings only below the root that vorkel.key beside the
// executable names; without one, a write would "work" and change nothing.
TEST_F(ToolSettingsTest, WritesNeedASettingsRootAndRootSaysWhereItCameFrom) {
  const std::string bin = dir_ + "/bin";
  std::filesystem::create_directory(bin);
  const std::string tqb = bin + "/tqb";
  std::filesystem::copy_file(TQB_EXE, tqb);
  const std::string key = "SOFTWARE\\VORKEL\\TOOLS\\MAVLET61";
  unsetenv("TQB_KEY_FILE");
  setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);

  for (const std::vector<std::string>& write :
       {std::vector<std::string>{"set", "--machine", "-t", "dword", key, "BroadcastLocalPort", "53930"},
        std::vector<std::string>{"delete", key}}) {
    Result r = Run(write, tqb);
    EXPECT_EQ(r.exitCode, 1) << write[0];
    EXPECT_NE(r.err.find("no settings root: " + bin + "/vorkel.key"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(machine_));
  EXPECT_FALSE(std::filesystem::exists(user_));
  Result r = Run({"root"}, tqb);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // Reads still answer, with the warning.
  r = Run({"list"}, tqb);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("warning: no settings root"), std::string::npos) << r.err;

  // A host with none beside it takes TQB_KEY_FILE, the user's configuration
  // or the file installed with the library; root says which it read.
  const std::string config = dir_ + "/config/vorkel";
  std::filesystem::create_directories(config);
  std::ofstream(config + "/vorkel.key") << "Software\\Vorkel\\User\n";
  std::filesystem::create_directories(dir_ + "/share/tqbsvc");
  std::ofstream(dir_ + "/share/tqbsvc/vorkel.key") << "Software\\Vorkel\\Installed\n";
  std::ofstream(dir_ + "/named.key") << "Software\\Vorkel\\Named\n";
  struct Place {
    const char* keyFile;  // TQB_KEY_FILE, null: unset
    const char* xdg;
    std::string root, from;
  } places[] = {
      {"named.key", "config", "SOFTWARE\\VORKEL\\NAMED", dir_ + "/named.key (TQB_KEY_FILE)"},
      {nullptr, "config", "SOFTWARE\\VORKEL\\USER",
       config + "/vorkel.key (the user's configuration)"},
      {nullptr, "elsewhere", "SOFTWARE\\VORKEL\\INSTALLED",
       dir_ + "/share/tqbsvc/vorkel.key (installed with the library)"},
  };
  for (const Place& p : places) {
    if (p.keyFile != nullptr)
      setenv("TQB_KEY_FILE", (dir_ + "/" + p.keyFile).c_str(), 1);
    else
      unsetenv("TQB_KEY_FILE");
    setenv("XDG_CONFIG_HOME", (dir_ + "/" + p.xdg).c_str(), 1);
    r = Run({"root"}, tqb);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, p.root + "\n");
    EXPECT_NE(r.err.find("from " + p.from + ";"), std::string::npos) << r.err;
  }
  unsetenv("TQB_KEY_FILE");
  unsetenv("XDG_CONFIG_HOME");

  std::ofstream(bin + "/vorkel.key") << "Software\\Vorkel\\Tools\n";
  r = Run({"root"}, tqb);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "SOFTWARE\\VORKEL\\TOOLS\n");
  EXPECT_NE(r.err.find("from " + bin + "/vorkel.key (beside the executable)"), std::string::npos)
      << r.err;
  r = Run({"set", "--machine", "-t", "dword", key, "BroadcastLocalPort", "53930"}, tqb);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Outside the root: written, and said so.
  r = Run({"set", "SOFTWARE/OTHER", "x", "1"}, tqb);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("not below the settings root SOFTWARE\\VORKEL\\TOOLS"), std::string::npos) << r.err;
}

TEST_F(ToolSettingsTest, BrokenHiveIsNamedAndKeptAsItIs) {
  // The bad line is the fourth, counting the blank one after the header. The set itself is valid,
  // so the failure comes from reading the hive, and the file must stay byte for byte as it was.
  const std::string broken = "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\nnot a value line\n";
  std::ofstream(user_) << broken;
  Result r = Run({"set", "A", "x", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(user_ + " line 4"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(user_), broken);
}

// A change the file system refuses is named by its cause, not only by its
// Win32 status ("registry error 29" said nothing of a full disk). The tool
// runs under a file size limit, which the hive's new file exceeds.
TEST_F(ToolSettingsTest, AFailedWriteNamesItsCause) {
  const std::string key = "SOFTWARE\\VORKEL\\TOOLS\\MAVLET61";
  ASSERT_EQ(Run({"set", key, "Small", "x"}).exitCode, 0);
  const std::string before = ReadFile(user_);
  struct rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit limit = saved;
  limit.rlim_cur = 8192;
  auto* previous = signal(SIGXFSZ, SIG_IGN);  // inherited by the tool: a write fails with EFBIG
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  Result r = Run({"set", key, "Big", std::string(20000, 'b')});
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot write " + user_ + ": " + std::strerror(EFBIG) + " (registry error 29)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(user_), before);
}

}  // namespace
