// The hive files behind the registry: where they are, reading them when they
// changed, and changing them atomically under the file lock. Internal to the
// registry stand-in; the guarantees are those registry.h states.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/win/reg_text.h"
#include "platform/win/reg_tree.h"
#include "platform/types.h"

enum class RegHiveKind { kUser, kMachine };

// The hive file as the environment names it now ("" when there is no home
// directory to put a per-user hive in).
std::string RegHivePath(RegHiveKind kind);
const char* RegHiveRootName(RegHiveKind kind);

// Sends one line to the installed hive error handler (stderr by default).
void RegReportHiveError(const std::string& message);

class RegHiveStore {
 public:
  static RegHiveStore& Instance();

  // Held by every registry call for its whole length; the store's other
  // members expect it held.
  std::mutex& Mutex() { return m_mutex; }

  // The hive's tree as the file holds it now, re-read when the file changed;
  // null when the file cannot be read or does not parse (reported once per
  // version of the file). A missing file is an empty hive. A key beyond the
  // registry's limits is left out of the tree (reported once, with its line)
  // and the rest of the file is used. The tree stays
  // valid until the next call into the store. force reads the file even
  // when it looks unchanged.
  const RegNode* Read(const std::string& path, bool force = false);

  // The hive file's last modification, 0 when there is none.
  long long ModifiedNanos(const std::string& path);

  // Applies change to a copy of the hive as re-read under the exclusive file
  // lock and, when change returns ERROR_SUCCESS having set *changed, writes
  // the copy atomically, with the keys the file held beyond the registry's
  // limits written again unless change deleted a key above them. Returns
  // change's status, ERROR_BADDB for a hive that
  // cannot be read, or the error that stopped the write.
  using Change = std::function<LONG(RegNode* root, bool* changed)>;
  LONG Modify(const std::string& path, RegHiveKind kind, const Change& change);

 private:
  struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime = 0;
    long long ctime = 0;
    bool operator==(const FileId&) const = default;
  };
  struct Entry {
    FileId id;
    bool loaded = false;
    std::unique_ptr<RegNode> tree;  // null: broken
    bool reported = false;
    FileId reportedId;  // the version last reported as broken
    // Keys of the file the registry cannot hold, with their values: left out
    // of tree, written again by every change that leaves their parent be.
    std::vector<RegLeftOutKey> leftOut;
    std::set<std::string> reportedLeftOut;  // each reported once per process
  };

  static bool StatId(const std::string& path, FileId* id, int* err);
  void Load(const std::string& path, Entry* entry);
  LONG WriteFile(const std::string& path, RegHiveKind kind, const std::string& text);

  std::mutex m_mutex;
  std::map<std::string, Entry> m_entries;
};
