// The running executable's path and loading libraries.
#include "platform/win/module.h"

#include <gtest/gtest.h>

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

}  // namespace
