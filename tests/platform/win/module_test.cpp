// The running executable's path and loading libraries.
#include "platform/win/module.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

TEST(Module, OwnPathIsTheExecutableAndACutPathIsFlagged) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  char path[4096];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  EXPECT_EQ(n, exe.size());
  EXPECT_EQ(std::string(path), exe);

  // Too small: cut, terminated, and the result equals the buffer size.
  char small[8];
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof small), sizeof small);
  EXPECT_EQ(std::string(small), exe.substr(0, sizeof small - 1));
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, 0), 0u);
}

TEST(Module, LoadingAMissingLibraryGivesNullAndARealOneItsPath) {
  EXPECT_EQ(LoadLibraryA("TQB61.DLL"), nullptr);
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
  EXPECT_FALSE(FreeLibrary(nullptr));

  HMODULE lib = LoadLibraryA("libm.so.6");
  ASSERT_NE(lib, nullptr);
  char path[4096];
  ASSERT_GT(GetModuleFileNameA(lib, path, sizeof path), 0u);
  EXPECT_NE(std::string(path).find("libm"), std::string::npos) << path;
  EXPECT_TRUE(FreeLibrary(lib));
}

// A library beside the caller's own module is loaded from there and only
// from there; a name that is not a bare file name, or a file that is not
// there, gives null without asking the search path.
TEST(Module, SiblingLibrariesComeFromTheCallersOwnDirectory) {
  char pattern[] = "/tmp/module-test-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::filesystem::copy_file(TQB_SIBLING_FIXTURE, dir + "/anchor.so");
  std::filesystem::copy_file(TQB_SIBLING_FIXTURE, dir + "/TQB61.DLL");
  std::filesystem::create_directory(dir + "/sub.dll");
  void* anchor = dlopen((dir + "/anchor.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(anchor, nullptr) << dlerror();
  const void* code = dlsym(anchor, "tqb_sibling_anchor");
  ASSERT_NE(code, nullptr);

  // The module holding code: the library it lies in, or the program itself.
  char of[4096];
  ASSERT_GT(GetModuleFileNameOfCodeA(code, of, sizeof of), 0u);
  EXPECT_EQ(std::string(of), dir + "/anchor.so");
  ASSERT_GT(GetModuleFileNameOfCodeA(reinterpret_cast<const void*>(&GetModuleFileNameA), of, sizeof of), 0u);
  EXPECT_EQ(std::string(of), std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(GetModuleFileNameOfCodeA(nullptr, of, sizeof of), 0u);

  HMODULE lib = LoadSiblingLibraryA(code, "TQB61.DLL");
  ASSERT_NE(lib, nullptr);
  char path[4096];
  ASSERT_GT(GetModuleFileNameA(lib, path, sizeof path), 0u);
  EXPECT_EQ(std::string(path), dir + "/TQB61.DLL");
  EXPECT_TRUE(FreeLibrary(lib));

  for (const char* name : {"missing.so", "../TQB61.DLL", "sub.dll", "", ".", "libm.so.6"})
    EXPECT_EQ(LoadSiblingLibraryA(code, name), nullptr) << name;
  EXPECT_EQ(LoadSiblingLibraryA(code, nullptr), nullptr);
  EXPECT_EQ(LoadSiblingLibraryA(nullptr, "TQB61.DLL"), nullptr);
  // This test program's own directory has no such file.
  EXPECT_EQ(LoadSiblingLibraryA(reinterpret_cast<const void*>(&GetModuleFileNameA), "TQB61.DLL"),
            nullptr);
  dlclose(anchor);
  std::filesystem::remove_all(dir);
}

}  // namespace
