#include "platform/win/reg_hive.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/win/reg_text.h"
#include "platform/win/registry.h"

namespace {

std::atomic<RegHiveErrorHandler> g_errorHandler{nullptr};

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates the directories above path that are missing, each with mode.
int MakeParents(const std::string& path, mode_t mode) {
  std::string dir = ParentDir(path);
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// The cause behind this thread's last failed change, for the texts made
// from the Win32 status (which cannot name a full disk).
thread_local int t_lastHiveErrno = 0;

LONG StatusFromErrno(int err) {
  t_lastHiveErrno = err;
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_WRITE_FAULT;
  }
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string* out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

long long Nanos(const struct timespec& t) {
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Held for the length of one change; flock, so the lock also holds between
// two descriptors of one process.
class FileLock {
 public:
  FileLock(const std::string& path, mode_t mode) {
    m_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (m_fd < 0) {
      m_err = errno;
      return;
    }
    while (flock(m_fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        m_err = errno;
        close(m_fd);
        m_fd = -1;
        return;
      }
    }
  }
  ~FileLock() {
    if (m_fd >= 0) close(m_fd);  // releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int Error() const { return m_fd >= 0 ? 0 : m_err; }

 private:
  int m_fd = -1;
  int m_err = 0;
};

// The temporary file of a write is the hive's name, ".tmp" and the six
// characters mkstemp picks.
constexpr const char kTempInfix[] = ".tmp";
constexpr size_t kTempSuffixLength = 6;

// Removes what writers killed in the middle of a write left behind. Every
// writer makes its temporary file while it holds the hive's lock, so once
// this writer holds it, no temporary file of that hive belongs to a writer
// that is still at work. REQUIRES: the hive's lock is held.
void RemoveOrphanedTempFiles(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = ParentDir(path);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + kTempInfix;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  const int dirFd = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    const std::string_view name(e->d_name);
    if (name.size() != prefix.size() + kTempSuffixLength || name.substr(0, prefix.size()) != prefix)
      continue;
    unlinkat(dirFd, e->d_name, 0);
  }
  closedir(d);
}

}  // namespace

void RegSetHiveErrorHandler(RegHiveErrorHandler handler) { g_errorHandler.store(handler); }

int RegLastHiveErrno() { return t_lastHiveErrno; }

void RegReportHiveError(const std::string& message) {
  RegHiveErrorHandler handler = g_errorHandler.load();
  if (handler != nullptr)
    handler(message.c_str());
  else
    std::fprintf(stderr, "%s\n", message.c_str());
}

std::string RegHivePath(RegHiveKind kind) {
  if (kind == RegHiveKind::kMachine) {
    std::string p = EnvOr("TQB_MACHINE_HIVE");
    return p.empty() ? std::string("/etc/vorkel/registry.reg") : p;
  }
  std::string p = EnvOr("TQB_USER_HIVE");
  if (!p.empty()) return p;
  // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules
  // say.
  std::string config = EnvOr("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') {
    std::string home = EnvOr("HOME");
    if (home.empty()) {
      struct passwd* pw = getpwuid(getuid());
      if (pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
    }
    if (home.empty()) return {};
    config = home + "/.config";
  }
  return config + "/vorkel/registry.reg";
}

const char* RegHiveRootName(RegHiveKind kind) {
  return kind == RegHiveKind::kMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

RegHiveStore& RegHiveStore::Instance() {
  static RegHiveStore* store = new RegHiveStore;  // never destroyed: used from atexit paths
  return *store;
}

bool RegHiveStore::StatId(const std::string& path, FileId* id, int* err) {
  struct stat st;
  *id = FileId{};
  if (stat(path.c_str(), &st) != 0) {
    *err = errno;
    return *err == ENOENT || *err == ENOTDIR;  // no file: an empty hive
  }
  id->exists = true;
  id->dev = st.st_dev;
  id->ino = st.st_ino;
  id->size = st.st_size;
  id->mtime = Nanos(st.st_mtim);
  id->ctime = Nanos(st.st_ctim);
  *err = 0;
  return true;
}

void RegHiveStore::Load(const std::string& path, Entry* entry) {
  entry->loaded = true;
  entry->tree.reset();
  int err = 0;
  // Each version of a broken file is reported once, however often it is read.
  auto report = [entry](const std::string& message) {
    if (entry->reported && entry->reportedId == entry->id) return;
    entry->reported = true;
    entry->reportedId = entry->id;
    RegReportHiveError(message);
  };
  if (path.empty()) {
    report("registry: no home directory for the per-user hive; set TQB_USER_HIVE");
    return;
  }
  if (!StatId(path, &entry->id, &err)) {
    report("registry: cannot read hive " + path + ": " + std::strerror(err));
    return;
  }
  if (!entry->id.exists) {
    entry->tree = std::make_unique<RegNode>();
    return;
  }
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes;
  if (fd < 0 || !ReadAll(fd, &bytes)) {
    err = errno;
    if (fd >= 0) close(fd);
    if (err == ENOENT) {  // replaced and gone since the stat: look again next time
      entry->loaded = false;
      entry->tree = std::make_unique<RegNode>();
      return;
    }
    report("registry: cannot read hive " + path + ": " + std::strerror(err));
    return;
  }
  // What was read is what the descriptor's file holds, whatever happened to
  // the name since the stat.
  struct stat st;
  if (fstat(fd, &st) == 0) {
    entry->id.dev = st.st_dev;
    entry->id.ino = st.st_ino;
    entry->id.size = st.st_size;
    entry->id.mtime = Nanos(st.st_mtim);
    entry->id.ctime = Nanos(st.st_ctim);
  }
  close(fd);
  auto tree = std::make_unique<RegNode>();
  RegTextError error;
  std::vector<RegLeftOutKey> leftOut;
  if (!RegApplyText(bytes, tree.get(), &error, &leftOut)) {
    report("registry: hive " + path + " line " + std::to_string(error.line) + ": " +
                       error.message + "; the hive is not used or changed until it is mended");
    return;
  }
  // An earlier build wrote such keys; the rest of the hive is still good.
  for (const RegLeftOutKey& key : leftOut) {
    std::string name;
    for (const std::string& part : key.path) name += "\\" + part;
    if (!entry->reportedLeftOut.insert(name).second) continue;
    std::string shown = name.substr(1, 80);
    if (name.size() > 81) shown += "...";
    RegReportHiveError("registry: hive " + path + " line " + std::to_string(key.line) + ": " +
                       key.message + "; the key " + shown +
                       " is left out, and kept in the file until a key above it is deleted");
  }
  entry->tree = std::move(tree);
  entry->leftOut = std::move(leftOut);
}

const RegNode* RegHiveStore::Read(const std::string& path, bool force) {
  Entry& entry = m_entries[path];
  if (force) {
    Load(path, &entry);
    return entry.tree.get();
  }
  FileId now;
  int err = 0;
  if (path.empty() || !StatId(path, &now, &err)) {
    // Cannot even look at the file: reported when first seen, not each call.
    if (entry.loaded && entry.tree == nullptr) return nullptr;
  } else if (entry.loaded && now == entry.id) {
    return entry.tree.get();
  }
  Load(path, &entry);
  return entry.tree.get();
}

long long RegHiveStore::ModifiedNanos(const std::string& path) {
  FileId id;
  int err = 0;
  if (!StatId(path, &id, &err)) return 0;
  return id.mtime;
}

LONG RegHiveStore::WriteFile(const std::string& path, RegHiveKind kind, const std::string& text) {
  mode_t mode = 0600;
  if (kind == RegHiveKind::kMachine) {
    struct stat st;
    mode = stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  }
  std::string tmpl = path + kTempInfix + "XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return StatusFromErrno(errno);
  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tmpl.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmpl.c_str());
    return StatusFromErrno(err);
  }
  // The rename itself must reach the disk for the change to survive a crash.
  int dirFd = open(ParentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    fsync(dirFd);
    close(dirFd);
  }
  return ERROR_SUCCESS;
}

LONG RegHiveStore::Modify(const std::string& path, RegHiveKind kind, const Change& change) {
  t_lastHiveErrno = 0;
  if (path.empty()) {
    Read(path);
    return ERROR_BADDB;
  }
  bool priv = kind == RegHiveKind::kUser;
  if (int err = MakeParents(path, priv ? 0700 : 0755); err != 0) return StatusFromErrno(err);
  FileLock lock(path + ".lock", priv ? 0600 : 0644);
  if (lock.Error() != 0) return StatusFromErrno(lock.Error());
  RemoveOrphanedTempFiles(path);

  // Read afresh, not from the cache: a file replaced twice within one tick
  // of the file system's clock can look unchanged to stat (same size, same
  // times, a recycled inode), and a change made on a stale tree would undo
  // the other writer's.
  const RegNode* current = Read(path, true);
  if (current == nullptr) return ERROR_BADDB;
  std::unique_ptr<RegNode> copy = current->Clone();
  bool changed = false;
  LONG status = change(copy.get(), &changed);
  if (status != ERROR_SUCCESS || !changed) return status;

  // A left-out key goes when a key above it that the file had is gone.
  Entry& entry = m_entries[path];
  auto depthIn = [](const RegNode* node, const std::vector<std::string>& names) {
    size_t depth = 0;
    while (depth < names.size() && (node = node->FindSubkey(names[depth])) != nullptr) ++depth;
    return depth;
  };
  std::vector<RegLeftOutKey> kept;
  for (RegLeftOutKey& key : entry.leftOut)
    if (depthIn(copy.get(), key.path) >= depthIn(current, key.path)) kept.push_back(std::move(key));
  entry.leftOut.clear();

  status = WriteFile(path, kind,
                     RegWriteText(*copy, RegHiveRootName(kind), false) +
                         RegWriteLeftOut(kept, RegHiveRootName(kind)));
  if (status != ERROR_SUCCESS) {
    // The file is as it was: so are its left-out keys, read again next time.
    entry.loaded = false;
    return status;
  }
  int err = 0;
  StatId(path, &entry.id, &err);
  entry.loaded = true;
  entry.tree = std::move(copy);
  entry.leftOut = std::move(kept);
  return ERROR_SUCCESS;
}
