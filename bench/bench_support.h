// What the end-to-end drivers share: the load average they print beside
// every figure (only ratios within one run mean much on a shared machine),
// and the throwaway SQLite repositories their tools bind to.
#pragma once

#include <fstream>
#include <string>

#include "platform/repos/schema.h"
#include "platform/repos/sqlconnection.h"

namespace tqbbench {

// The first line of /proc/loadavg.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

// Creates a SQLite repository at path with the given UUID whose NOTIFIER
// names 127.0.0.1:port; false when it cannot be made.
inline bool MakeRepository(const std::string& path, const std::string& uuid, int port) {
  CSqlConnection setup;
  return setup.connect(path.c_str(), true) == 0 && ReposCreateSchema(setup) == 0 &&
         ReposSetInfo(setup, "UUID", uuid.c_str()) == 0 &&
         ReposSetInfo(setup, "NOTIFIER", ("(HOST=127.0.0.1)(PORT=" + std::to_string(port) + ")").c_str()) == 0;
}

}  // namespace tqbbench
