#include "repos_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "platform/repos/schema.h"
#include "platform/repos/sqlcursor.h"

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

int ReadInfoItem(CSqlConnection* connection, const std::string& item, char out[128]) {
  CSqlCursor cursor(connection);
  if (cursor.set_connection(connection) != 0) return 0;
  std::string sql = "select value from dx$info where name = '" + item + "'";
  cursor.open(sql.c_str());
  char buffer[128];
  if (cursor.define_select(buffer, 128, 0) != 0) {
    cursor.close();
    return 0;
  }
  if (cursor.execute(nullptr) != 0) {
    cursor.close();
    return 0;
  }
  if (cursor.fetch(nullptr) != 0) {
    cursor.close();
    return 0;
  }
  cursor.close();
  std::memcpy(out, buffer, 128);
  return 1;
}

}  // namespace repos_test
