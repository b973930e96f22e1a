// Reading and writing the shared notifier's state directory.
//
// The directory is written by `tqb notifier add-repo` (often as root) and
// read by the notifier at every start and reload (as its own user), so both
// sides treat what they find as input: nothing in it is followed as a link,
// a file is opened only once it is known to be a regular file, and one bad
// entry costs that entry only. A stray folder (lost+found on a volume of its
// own) or a damaged key file therefore never blocks the other repositories
// at a reload or a start: it is named in a warning and passed over.
#include "notifier_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "notifier_config.h"
#include "platform/client/nats/nkey.h"

namespace fs = std::filesystem;

namespace {

std::uint16_t Crc16(const std::string& bytes, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[i])) << 8;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<std::uint16_t>(crc << 1);
  }
  return crc;
}

// Owned by this user or by root (add-repo run by the administrator).
bool TrustedOwner(const struct stat& st) {
  return st.st_uid == ::geteuid() || st.st_uid == 0;
}

// The first line of an open file, at most 4 KiB read.
std::string FirstLineOf(int fd) {
  std::string data;
  char buf[4096];
  ssize_t n;
  while (data.size() < sizeof buf && (n = ::read(fd, buf, sizeof buf - data.size())) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  data = data.substr(0, data.find('\n'));
  while (!data.empty() && std::isspace(static_cast<unsigned char>(data.back()))) data.pop_back();
  return data;
}

// Opens a regular file without following a link or blocking on a FIFO;
// -1 with the reason otherwise.
int OpenRegular(const std::string& path, struct stat* st, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP ? "is a symbolic link" : std::string("cannot be read: ") + std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    *why = "is not a regular file";
    return -1;
  }
  return fd;
}

}  // namespace

bool IsPublicUserKey(const std::string& key) {
  std::string bytes;
  if (key.size() != 56 || key[0] != 'U' || !TQbBase32Decode(key, &bytes) || bytes.size() != 35)
    return false;
  const auto crc = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[33]) |
                                              static_cast<unsigned char>(bytes[34]) << 8);
  return static_cast<unsigned char>(bytes[0]) == static_cast<unsigned char>(TQbNKeyRole::kUser) &&
         Crc16(bytes, 33) == crc;
}

std::vector<NotifierRepository> ReadRepositories(const std::string& dir,
                                                 std::vector<std::string>* warnings) {
  std::vector<NotifierRepository> out;
  const std::string repos = dir + "/repos";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(repos, ec))) return out;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(repos, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  std::set<std::string> seen;
  for (const auto& name : names) {
    const std::string path = repos + "/" + name;
    struct stat st {};
    std::string uuid;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !NormaliseRepositoryUuid(name, &uuid)) {
      warnings->push_back(path +
                          " skipped: a repository's folder is a folder named by its UUID");
      continue;
    }
    if (!TrustedOwner(st)) {
      warnings->push_back(path + " skipped: owned by another user");
      continue;
    }
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(path, ec))
      if (e.path().extension() == ".pub") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    NotifierRepository repo{uuid, {}};
    for (const auto& f : files) {
      std::string why;
      const int fd = OpenRegular(f, &st, &why);
      std::string key;
      if (fd >= 0) {
        if (!TrustedOwner(st)) why = "is owned by another user";
        else key = FirstLineOf(fd);
        ::close(fd);
        if (why.empty() && !IsPublicUserKey(key))
          why = "holds no valid public user NKey (56 characters starting U, base32, checksum)";
        if (why.empty() && !seen.insert(key).second) why = "holds a key admitted already";
      }
      if (!why.empty()) {
        warnings->push_back(f + " skipped: it " + why);
        continue;
      }
      repo.keys.push_back(key);
    }
    if (!repo.keys.empty()) out.push_back(std::move(repo));
  }
  return out;
}

bool CreateNewFile(const std::string& path, const std::string& text, unsigned mode,
                   std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  ::fchmod(fd, mode);
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(path.c_str());
  }
  return ok;
}

bool WritePrivateFile(const std::string& path, const std::string& text, std::string* error) {
  unsigned char raw[6];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    *error = "no random bytes for a temporary file name";
    return false;
  }
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", raw[0], raw[1], raw[2], raw[3],
                raw[4], raw[5]);
  // A name of its own each time, created exclusively: nothing planted at
  // the temporary name is written through, and rename replaces a link at
  // path rather than following it.
  const std::string tmp = path + "." + suffix + ".tmp";
  if (!CreateNewFile(tmp, text, 0600, error)) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool MakePrivateDirectories(const std::string& dir, std::string* error) {
  fs::path made;
  for (const auto& part : fs::path(dir)) {
    made /= part;
    if (part == "/" || part.empty()) continue;
    struct stat st {};
    if (::lstat(made.c_str(), &st) != 0) {
      if (errno != ENOENT || (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)) {
        *error = "cannot create " + made.string() + ": " + std::strerror(errno);
        return false;
      }
      if (::lstat(made.c_str(), &st) != 0) {
        *error = "cannot create " + made.string() + ": " + std::strerror(errno);
        return false;
      }
    }
    if (!S_ISDIR(st.st_mode)) {
      // A link above the state directory is the administrator's choice; one
      // inside it (where the state lives) is not followed.
      if (S_ISLNK(st.st_mode) && made.string().size() < dir.size() &&
          fs::is_directory(made))
        continue;
      *error = made.string() + " is not a folder";
      return false;
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !TrustedOwner(st)) {
    *error = dir + " is not a folder owned by this user";
    return false;
  }
  return true;
}

bool ReadPrivateLine(const std::string& path, std::string* line, std::string* error) {
  struct stat st {};
  std::string why;
  const int fd = OpenRegular(path, &st, &why);
  if (fd < 0) {
    *error = path + " " + why;
    return false;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    *error = path + " must belong to this user and be private to it (chmod 600)";
    return false;
  }
  *line = FirstLineOf(fd);
  ::close(fd);
  return true;
}

bool StoreCapacity(const std::string& dir, std::int64_t* bytes, std::string* error) {
  fs::path probe = dir;
  std::error_code ec;
  while (!probe.empty() && !fs::exists(probe, ec)) probe = probe.parent_path();
  if (probe.empty()) probe = ".";
  struct statvfs vfs {};
  if (::statvfs(probe.c_str(), &vfs) != 0) {
    *error = "cannot measure the space for the JetStream store " + dir + ": " + std::strerror(errno);
    return false;
  }
  std::int64_t used = 0;
  if (fs::is_directory(dir, ec))
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec))
      if (it->is_regular_file(ec)) used += static_cast<std::int64_t>(it->file_size(ec));
  const std::int64_t free =
      static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  *bytes = (free + used) / 10 * 9;
  return true;
}

std::int64_t AccountReservation(std::int64_t streamBytes) {
  return streamBytes + streamBytes / 16;
}

std::string ByteText(std::int64_t bytes) {
  char text[32];
  if (bytes >= (std::int64_t{1} << 30))
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  else
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}
