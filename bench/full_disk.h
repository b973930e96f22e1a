// The load driver's full-disk mode: the durable store of a `tqb notifier`
// (the product's own supervision and store limit, not a bare nats-server)
// on a tmpfs of a few MiB, in a mount namespace of the driver's own (root
// only), and a filler file that takes the space beside the store while the
// load runs, as another program filling the disk would.
//
//   FullDisk disk;
//   disk.Mount(dir + "/disk", 64, &why);   // before any thread is started
//   disk.StartNotifier(tqb, port, dir + "/notifier.log");
//   disk.Fill(4);                          // leave 4 MiB free
//   disk.StopNotifier();                   // SIGTERM; its exit status
//
// The notifier dies with the driver (PR_SET_PDEATHSIG) and is stopped by
// its process id; the tmpfs is unmounted when the object goes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/client/local_notifier.h"

namespace tqbbench {

class FullDisk {
 public:
  FullDisk() = default;
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  ~FullDisk() { Unmount(); }

  // Stops the notifier and unmounts the tmpfs (before its directory is
  // removed: a mount point is busy).
  void Unmount() {
    StopNotifier();
    if (m_mounted) ::umount2(m_at.c_str(), MNT_DETACH);
    m_mounted = false;
  }

  // A private mount namespace and a tmpfs of mib MiB at `at`. The calling
  // process must not have started a thread yet (unshare refuses then).
  bool Mount(const std::string& at, int mib, std::string* why) {
    m_at = at;
    std::filesystem::create_directories(at);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      *why = std::string("no mount namespace of its own (root only): ") + std::strerror(errno);
      return false;
    }
    const std::string size = "size=" + std::to_string(mib) + "m";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      *why = "cannot mount a tmpfs at " + at + ": " + std::strerror(errno);
      return false;
    }
    m_mounted = true;
    return true;
  }

  std::string Store() const { return m_at + "/store"; }

  // `tqb notifier` on 127.0.0.1:port with its store on the tmpfs; true
  // once the port takes connections (within 20 s).
  bool StartNotifier(const std::string& tqb, int port, const std::string& log) {
    m_log = log;
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) _exit(127);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::string store = Store(), portText = std::to_string(port);
      ::execl(tqb.c_str(), tqb.c_str(), "notifier", "--port", portText.c_str(), "--store", store.c_str(),
              "--health-interval", "1", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (m_pid < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (tqbnotifier::LoopbackPortAccepts(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A filler file beside the store until leaveMiB are free (or the disk is
  // full); what it took, in bytes.
  std::int64_t Fill(int leaveMiB) {
    std::ofstream filler(m_at + "/filler", std::ios::binary | std::ios::app);
    const std::string block(1 << 16, 'f');
    std::int64_t written = 0;
    while (Free() > (static_cast<std::int64_t>(leaveMiB) << 20) + static_cast<std::int64_t>(block.size())) {
      filler.write(block.data(), static_cast<std::streamsize>(block.size()));
      filler.flush();
      if (!filler) break;
      written += static_cast<std::int64_t>(block.size());
    }
    return written;
  }

  void Unfill() {
    std::error_code ec;
    std::filesystem::remove(m_at + "/filler", ec);
  }

  std::int64_t Free() const {
    struct statvfs vfs {};
    if (::statvfs(m_at.c_str(), &vfs) != 0) return -1;
    return static_cast<std::int64_t>(vfs.f_bavail) * static_cast<std::int64_t>(vfs.f_frsize);
  }

  // The notifier's own lines (not the server's) of its log.
  std::string NotifierLines() const {
    std::ifstream in(m_log);
    std::string line, out;
    while (std::getline(in, line))
      if (line.rfind("tqb notifier:", 0) == 0) out += "  " + line + "\n";
    return out;
  }

  // SIGTERM, SIGKILL after 30 s; the exit status (128 + signal), -1 when
  // none runs.
  int StopNotifier() {
    if (m_pid <= 0) return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string m_at, m_log;
  bool m_mounted = false;
  pid_t m_pid = -1;
};

}  // namespace tqbbench
