#include "platform/win/module.h"

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

DWORD CopyPath(const std::string& path, LPSTR fileName, DWORD size) {
  if (fileName == nullptr || size == 0 || path.empty()) return 0;
  if (path.size() < size) {
    std::memcpy(fileName, path.data(), path.size() + 1);
    return static_cast<DWORD>(path.size());
  }
  std::memcpy(fileName, path.data(), size - 1);
  fileName[size - 1] = '\0';
  return size;
}

std::string ExecutablePath() {
  // readlink does not say whether it cut the link short, so grow the buffer
  // until the answer is shorter than it.
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// The path of the module holding code; empty when none does.
std::string ModuleOfCode(const void* code) {
  Dl_info info{};
  struct link_map* map = nullptr;
  if (code == nullptr ||
      dladdr1(code, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr)
    return {};
  // The main program's entry has an empty name; a library's is the path it
  // was loaded from.
  return map->l_name != nullptr && map->l_name[0] != '\0' ? std::string(map->l_name)
                                                          : ExecutablePath();
}

}  // namespace

DWORD GetModuleFileNameOfCodeA(const void* codeInModule, LPSTR fileName, DWORD size) {
  return CopyPath(ModuleOfCode(codeInModule), fileName, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
  if (module == nullptr) return CopyPath(ExecutablePath(), fileName, size);
  struct link_map* map = nullptr;
  if (dlinfo(reinterpret_cast<void*>(module), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      map->l_name == nullptr)
    return 0;
  // The main program's entry has an empty name.
  std::string path = map->l_name[0] != '\0' ? std::string(map->l_name) : ExecutablePath();
  return CopyPath(path, fileName, size);
}

HMODULE LoadLibraryA(LPCSTR fileName) {
  if (fileName == nullptr || *fileName == '\0') return nullptr;
  return reinterpret_cast<HMODULE>(dlopen(fileName, RTLD_NOW | RTLD_LOCAL));
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) return FALSE;
  return dlclose(reinterpret_cast<void*>(module)) == 0 ? TRUE : FALSE;
}

HMODULE LoadSiblingLibraryA(const void* codeInModule, LPCSTR fileName) {
  if (codeInModule == nullptr || fileName == nullptr || *fileName == '\0' ||
      std::strchr(fileName, '/') != nullptr || std::strcmp(fileName, ".") == 0 ||
      std::strcmp(fileName, "..") == 0)
    return nullptr;
  const std::string module = ModuleOfCode(codeInModule);
  const size_t slash = module.rfind('/');
  if (slash == std::string::npos) return nullptr;
  // A path with a slash is opened as it stands: dlopen searches nothing.
  const std::string path = module.substr(0, slash + 1) + fileName;
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  return reinterpret_cast<HMODULE>(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}
