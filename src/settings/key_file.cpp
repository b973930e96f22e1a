// Where the key file is looked for.
//
// The file beside the executable is where the Windows tools have always kept
// it, so it comes first and a host that ships one keeps its own root. On
// Linux many hosts have no directory of their own to put it in (an
// interpreter in /usr/bin, a tool in a venv), so they fall back on the
// places a Linux user looks for configuration: a variable naming the file,
// the user's configuration directory, and the file installed with the
// library. That last one is found from the module holding this code rather
// than from a prefix fixed at build time, so an install prefix moved as a
// whole keeps working; the path from the module's directory to the data
// directory is worked out by CMake from the install layout, once for a
// module in the library directory and once for one in the program directory
// (tqb links the settings in statically).
#include "settings/key_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "platform/win/module.h"

#ifndef TQB_KEY_FILE_FROM_LIBDIR
#define TQB_KEY_FILE_FROM_LIBDIR "../share/tqbsvc/vorkel.key"
#endif
#ifndef TQB_KEY_FILE_FROM_BINDIR
#define TQB_KEY_FILE_FROM_BINDIR "../share/tqbsvc/vorkel.key"
#endif

namespace {

constexpr const char* kKeyFileName = "vorkel.key";
// Linux paths may be far longer than the Windows limit of 260.
constexpr DWORD kModulePathCapacity = 4096;

std::mutex g_testingMutex;
bool g_keyFileDirSet = false;
std::string g_keyFileDir;
bool g_installedSet = false;
std::string g_installed;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The directory part of path, with its trailing '/'; empty without one.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ExecutableDirectory() {
  char path[kModulePathCapacity];
  const DWORD n = GetModuleFileNameA(nullptr, path, kModulePathCapacity);
  // A result equal to the buffer size means the path was cut.
  if (n == 0 || n >= kModulePathCapacity) return {};
  return DirectoryOf(std::string(path, n));
}

std::string UserConfigFile() {
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') {
    std::string home = Env("HOME");
    if (home.empty()) {
      struct passwd* pw = getpwuid(getuid());
      if (pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
    }
    if (home.empty()) return {};
    config = home + "/.config";
  }
  return config + "/vorkel/" + kKeyFileName;
}

void InstalledFiles(std::vector<SettingsKeyFile>* out) {
  char path[kModulePathCapacity];
  const DWORD n = GetModuleFileNameOfCodeA(reinterpret_cast<const void*>(&InstalledFiles), path,
                                           kModulePathCapacity);
  if (n == 0 || n >= kModulePathCapacity) return;
  const std::string dir = DirectoryOf(std::string(path, n));
  if (dir.empty()) return;
  for (const char* relative : {TQB_KEY_FILE_FROM_LIBDIR, TQB_KEY_FILE_FROM_BINDIR}) {
    const std::string file = std::filesystem::path(dir + relative).lexically_normal().string();
    if (out->empty() || out->back().path != file) out->push_back({file, "installed with the library"});
  }
}

}  // namespace

std::vector<SettingsKeyFile> SettingsKeyFileCandidates() {
  std::vector<SettingsKeyFile> out;
  std::string besideDir;
  bool installedSet;
  std::string installed;
  {
    std::lock_guard<std::mutex> lock(g_testingMutex);
    besideDir = g_keyFileDirSet ? g_keyFileDir : ExecutableDirectory();
    if (g_keyFileDirSet && (besideDir.empty() || besideDir.back() != '/')) besideDir.push_back('/');
    installedSet = g_installedSet;
    installed = g_installed;
  }
  if (!besideDir.empty()) out.push_back({besideDir + kKeyFileName, "beside the executable"});
  const std::string named = Env("TQB_KEY_FILE");
  if (!named.empty()) {
    out.push_back({named, "TQB_KEY_FILE"});
    return out;
  }
  const std::string user = UserConfigFile();
  if (!user.empty()) out.push_back({user, "the user's configuration"});
  std::vector<SettingsKeyFile> found;
  if (installedSet) {
    if (!installed.empty()) found.push_back({installed, "installed with the library"});
  } else {
    InstalledFiles(&found);
  }
  out.insert(out.end(), found.begin(), found.end());
  return out;
}

void SettingsSetKeyFileDirForTesting(const char* dir) {
  std::lock_guard<std::mutex> lock(g_testingMutex);
  g_keyFileDirSet = dir != nullptr;
  g_keyFileDir = dir != nullptr ? dir : "";
}

void SettingsSetInstalledKeyFileForTesting(const char* path) {
  std::lock_guard<std::mutex> lock(g_testingMutex);
  g_installedSet = path != nullptr;
  g_installed = path != nullptr ? path : "";
}
