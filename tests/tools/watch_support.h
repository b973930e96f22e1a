// Running tqb as separate processes, for the tests of the tools: one-shot
// runs with their output captured (fed standard input or not), and
// long-running tools whose standard output is read line by line through a
// pipe. Every process is ended by its id (SIGKILL) and reaped when its object
// goes, so a failed test leaves none behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tqbtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tqb_tool_test.XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) m_path = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct RunResult {
  int status = -1;  // exit status; -1 when it ended by a signal
  std::string out;
  std::string err;
};

// A tqb process; with a pipe on its standard output when lines are read.
class ToolProcess {
 public:
  ToolProcess() = default;
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  ~ToolProcess() { Kill(); }

  // Starts TQB_EXE with args; standard error goes to errPath.
  bool Start(const std::vector<std::string>& args, const std::string& errPath,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    m_errPath = errPath;
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      ::dup2(fds[1], 1);
      int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e >= 0) ::dup2(e, 2);
      int in = ::open("/dev/null", O_RDONLY);
      if (in >= 0) ::dup2(in, 0);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> all = args;
      all.insert(all.begin(), TQB_EXE);
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    m_fd = fds[0];
    m_pid = pid;
    return true;
  }

  // The next line of its output, without the line end; nothing when none
  // came within timeoutMs or the output ended.
  std::optional<std::string> ReadLine(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      size_t nl = m_buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = m_buffer.substr(0, nl);
        m_buffer.erase(0, nl + 1);
        return line;
      }
      if (m_fd < 0) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return std::nullopt;
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(m_fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(m_fd);
        m_fd = -1;
      } else {
        m_buffer.append(buf, static_cast<size_t>(n));
      }
    }
  }

  // The next line as JSON (a discarded value when there is none or it is not JSON).
  nlohmann::json ReadJson(int timeoutMs) {
    auto line = ReadLine(timeoutMs);
    if (!line) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(*line, nullptr, false);
  }

  // Waits for its exit at most timeoutMs; its exit status, -1 for a signal,
  // -2 when it still runs.
  int Wait(int timeoutMs) {
    if (m_pid <= 0) return m_status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(m_pid, &status, WNOHANG);
      if (r == m_pid) {
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -2;
      ::usleep(5000);
    }
  }

  // Asks it to end as Ctrl-C would (SIGTERM); Wait() then gives its status.
  void Stop() {
    if (m_pid > 0) ::kill(m_pid, SIGTERM);
  }

  void Kill() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      int status = 0;
      ::waitpid(m_pid, &status, 0);
      m_pid = -1;
    }
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

  std::string Stderr() const { return ReadWholeFile(m_errPath); }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  int m_status = -2;
  std::string m_buffer;
  std::string m_errPath;
};

// Runs tqb to its end (killed after timeoutMs), capturing both outputs.
inline RunResult RunTqb(const std::vector<std::string>& args, const std::string& dir,
                        int timeoutMs = 30000,
                        const std::vector<std::pair<std::string, std::string>>& env = {}) {
  ToolProcess p;
  RunResult r;
  const std::string errPath = dir + "/run.err";
  if (!p.Start(args, errPath, env)) return r;
  std::string out;
  while (auto line = p.ReadLine(timeoutMs)) out += *line + "\n";
  r.status = p.Wait(timeoutMs);
  r.out = out;
  r.err = ReadWholeFile(errPath);
  return r;
}

// Runs tqb through the shell with args (shell words, quoted where needed),
// feeding input on its standard input, and captures both outputs. The files
// in between live in one temporary directory for the whole test program.
inline RunResult RunTqbWithInput(const std::string& args, const std::string& input) {
  static TempDir dir;
  {
    std::ofstream f(dir.File("in"), std::ios::binary);
    f.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  std::string cmd = std::string("'") + TQB_EXE + "' " + args + " <'" + dir.File("in") + "' >'" +
                    dir.File("out") + "' 2>'" + dir.File("err") + "'";
  int raw = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadWholeFile(dir.File("out"));
  r.err = ReadWholeFile(dir.File("err"));
  return r;
}

}  // namespace tqbtest
