// Temporary SQLite repositories for the repository tests.
#pragma once

#include <string>

#include "platform/repos/sqlconnection.h"

namespace repos_test {

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// Creates a repository file at path with both tables, the given UUID item
// (unless null) and the given NOTIFIER item (unless null); fails the test
// on any error.
void MakeRepository(const std::string& path, const char* uuid, const char* notifier);

// The service's read of one dx$info item through a CSqlCursor, call for
// call: 1 with the 128-byte value copied to out, 0 on any failure.
int ReadInfoItem(CSqlConnection* connection, const std::string& item, char out[128]);

}  // namespace repos_test
