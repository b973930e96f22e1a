// A running notifier's server log, reload results and shared state (see
// notifier_run.h).
#include "notifier_run.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/client/nats/nkey.h"

// Follows the server's log and carries reload results and per-repository seeds between the steps
// of a running notifier. A thread reads the server's output, counts each reload answer under a
// mutex and wakes WaitReload, whose caller takes Reloads() before asking for the reload.
// ReloadRunningNotifier does the same from another process, through the count in the result file.
// SharedState::Prepare fills the configuration and the seeds, so it must run before Targets pairs
// the accounts that got JetStream with those seeds.
void ServerLog::Start(int fd) {
  // Assigning to a thread that is still joinable ends the program, so a second Start needs a Join
  // first.
  m_thread = std::thread(&ServerLog::Run, this, fd);
}

// Run returns only at end of file or a read error, so this blocks while a process still holds the
// output's write end.
void ServerLog::Join() {
  if (m_thread.joinable()) m_thread.join();
}

void ServerLog::Run(int fd) {
  std::string pending;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t end;
    // A read can stop mid-line, so only complete lines are matched; "Reloaded server conf" waits
    // in pending until the rest and its newline arrive.
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end + 1);
      pending.erase(0, end + 1);
      std::fputs(line.c_str(), stderr);
      static const char kOk[] = "Reloaded server configuration";
      static const char kFailed[] = "Failed to reload server configuration";
      const auto failed = line.find(kFailed);
      if (line.find(kOk) != std::string::npos || failed != std::string::npos) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_answers;
        // Text and count change under one lock, so a waiter that sees the new count also sees its
        // answer.
        m_last = failed == std::string::npos ? "" : line.substr(failed);
        while (!m_last.empty() && (m_last.back() == '\n' || m_last.back() == '\r')) m_last.pop_back();
        m_cv.notify_all();
      }
    }
  }
  if (!pending.empty()) std::fputs((pending + "\n").c_str(), stderr);
  ::close(fd);
}

std::uint64_t ServerLog::Reloads() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_answers;
}

std::string ServerLog::WaitReload(std::uint64_t before, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Comparing counts rather than waiting for a bare wake-up means an answer logged before this
  // call still ends the wait at once.
  if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                     [&] { return m_answers > before; }))
    return "the server gave no answer to the reload within " + std::to_string(timeoutMs / 1000) +
           " s";
  return m_last;
}

int ReloadRunningNotifier(long pid, const std::string& tempDir, const char* dirPrefix) {
  // The notifier's temporary directory names its owner (cmd_notifier.cpp).
  std::string dir;
  if (DIR* d = ::opendir(tempDir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind(dirPrefix, 0) != 0) continue;
      std::ifstream owner(tempDir + "/" + name + "/owner");
      long owned = 0;
      // SIGHUP by default ends a process that does not handle it, so the pid must match an owner
      // file before it is signalled.
      if (owner >> owned && owned == pid) dir = tempDir + "/" + name;
    }
    ::closedir(d);
  }
  if (dir.empty()) {
    std::fprintf(stderr,
                 "tqb notifier reload: no notifier with pid %ld keeps its directory in %s (is "
                 "TMPDIR the notifier's?)\n",
                 pid, tempDir.c_str());
    return 2;
  }
  auto read = [&](std::string* rest) {
    std::ifstream in(dir + "/" + kReloadResultFile);
    std::uint64_t count = 0;
    // A missing or unreadable result counts as 0, so a first result numbered 1 already passes as
    // new.
    if (!(in >> count)) return std::uint64_t{0};
    std::getline(in, *rest);
    return count;
  };
  std::string rest;
  // Taken before the signal; read afterwards, a quick answer could be mistaken for the old one and
  // the loop would run to its deadline.
  const std::uint64_t before = read(&rest);
  if (::kill(static_cast<pid_t>(pid), SIGHUP) != 0) {
    std::fprintf(stderr, "tqb notifier reload: cannot signal %ld: %s\n", pid, std::strerror(errno));
    return 2;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read(&rest) > before) {
      if (rest.rfind(" ok", 0) == 0) {
        std::fprintf(stderr, "tqb notifier reload: reloaded\n");
        return 0;
      }
      std::fprintf(stderr, "tqb notifier reload: %s\n",
                   rest.size() > 8 ? rest.substr(8).c_str() : "refused");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "tqb notifier reload: no result from the notifier within 30 s\n");
  return 1;
}

void SharedState::Prepare(NotifierServerConfig* config) {
  std::vector<std::string> warnings;
  config->repositories = ReadRepositories(config->sharedDir, &warnings);
  for (const auto& w : warnings) std::fprintf(stderr, "tqb notifier: warning: %s\n", w.c_str());
  config->adminKeys.clear();
  if (config->jetStreamDir.empty()) return;
  std::map<std::string, std::string> seeds;
  for (const auto& repo : config->repositories) {
    auto it = m_seeds.find(repo.uuid);
    std::string seed, key;
    // A known repository keeps its seed, and so its public key, across reloads; a failure below
    // leaves the repository admitted but without an admin key.
    if (it != m_seeds.end()) {
      seed = it->second;
    } else if (!TQbNKeyGenerate(TQbNKeyRole::kUser, &seed, &key)) {
      continue;
    }
    if (!TQbNKeyPublicFromSeed(seed, &key)) continue;
    config->adminKeys[repo.uuid] = key;
    seeds[repo.uuid] = seed;
  }
  // Seeds of repositories no longer kept are overwritten before the map is replaced; one that
  // comes back later gets a new key.
  for (auto& [uuid, seed] : m_seeds)
    if (seeds.count(uuid) == 0) std::fill(seed.begin(), seed.end(), '\0');
  m_seeds = std::move(seeds);
}

std::vector<NotifierStreamTarget> SharedState::Targets(const NotifierRenderInfo& info) const {
  std::vector<NotifierStreamTarget> out;
  for (const auto& uuid : info.jetStreamRepos) {
    const auto it = m_seeds.find(uuid);
    if (it != m_seeds.end()) out.push_back({uuid, it->second});
  }
  return out;
}

NotifierSelfConnection SelfConnection(const NotifierServerConfig& c) {
  std::string host = c.listenHost;
  // A wildcard is an address to listen on, not one to connect to, so the loopback address of the
  // same family stands in.
  if (host == "0.0.0.0" || host.empty()) host = "127.0.0.1";
  if (host == "[::]" || host == "::") host = "[::1]";
  NotifierSelfConnection self;
  self.url = "nats://" + host + ":" + std::to_string(c.port);
  self.cert = c.tlsCert;
  self.key = c.tlsKey;
  self.clientCert = !c.tlsCa.empty();
  return self;
}
