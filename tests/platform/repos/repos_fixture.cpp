#include "repos_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/repos/schema.h"

namespace repos_test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tqb-repos-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

void MakeRepository(const std::string& path, const char* uuid, const char* notifier) {
  CSqlConnection c;
  ASSERT_EQ(c.connect(path.c_str(), true), 0) << c.last_error();
  std::string error;
  ASSERT_EQ(ReposCreateSchema(c, &error), 0) << error;
  if (uuid != nullptr) {
    ASSERT_EQ(ReposSetInfo(c, "UUID", uuid, &error), 0) << error;
  }
  if (notifier != nullptr) {
    ASSERT_EQ(ReposSetInfo(c, "NOTIFIER", notifier, &error), 0) << error;
  }
}

}  // namespace repos_test
