// An X server of a test's own (Xvfb on a free display number), and running
// other programs (xclip, tqb) against it.
//
//   tqbtest::Xvfb x;
//   ASSERT_TRUE(x.Start()) << x.Error();
//   ... x.Display() (":N") ...
//   tqbtest::Run({"xclip", "-selection", "clipboard", "-o"}, {{"DISPLAY", x.Display()}});
//
// Xvfb picks the display number itself (-displayfd), so two tests never race
// for one; it listens on no TCP port, and does not reset when its last
// client leaves (a reset refuses connections for a moment). The server is
// told to end with the thread that started it (server_process.h), so a test
// killed on its timeout leaves no server behind: start it from a thread
// that lives as long as the server is needed (the main thread). Stop() sends
// SIGTERM to its process id, then SIGKILL after five seconds; the destructor
// stops it. A program
// started with Spawn runs in its own process, its standard input from a
// file (or /dev/null), its output to files, and is killed by its id when
// its object goes.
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
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server_process.h"

namespace tqbtest {

using Env = std::vector<std::pair<std::string, std::string>>;

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tqb_x11_test.XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) != nullptr) m_path = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string File(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// One child process; stdin from inPath (empty: /dev/null), stdout and
// stderr to files.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Kill(); }

  bool Start(const std::vector<std::string>& argv, const Env& env, const std::string& inPath,
             const std::string& outPath, const std::string& errPath) {
    m_out = outPath;
    m_err = errPath;
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int in = ::open(inPath.empty() ? "/dev/null" : inPath.c_str(), O_RDONLY);
      if (in >= 0) ::dup2(in, 0);
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out >= 0) ::dup2(out, 1);
      int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) ::dup2(err, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> args = argv;
      std::vector<char*> p;
      for (auto& a : args) p.push_back(a.data());
      p.push_back(nullptr);
      ::execvp(p[0], p.data());
      ::_exit(127);
    }
    m_pid = pid;
    return true;
  }

  // Exit status, -1 after a signal, -2 when still running after timeoutMs.
  int Wait(int timeoutMs) {
    if (m_pid <= 0) return m_status;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -2;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  void Signal(int sig) {
    if (m_pid > 0) ::kill(m_pid, sig);
  }

  void Kill() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

  bool Running() { return Wait(0) == -2; }
  std::string Out() const { return ReadFileBytes(m_out); }
  std::string Err() const { return ReadFileBytes(m_err); }
  pid_t Pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_status = -2;
  std::string m_out, m_err;
};

struct RunOutput {
  int status = -2;
  std::string out, err;
};

// Runs a program to its end (killed after timeoutMs).
inline RunOutput Run(const std::vector<std::string>& argv, const Env& env,
                     const std::string& input = {}, int timeoutMs = 20000) {
  ScratchDir dir;
  std::string in;
  if (!input.empty()) {
    in = dir.File("in");
    WriteFileBytes(in, input);
  }
  Child c;
  RunOutput r;
  if (!c.Start(argv, env, in, dir.File("out"), dir.File("err"))) return r;
  r.status = c.Wait(timeoutMs);
  if (r.status == -2) c.Kill();
  r.out = c.Out();
  r.err = c.Err();
  return r;
}

class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  ~Xvfb() { Stop(); }

  bool Start() {
    // The display number is written to descriptor 3; a test killed on its
    // timeout takes its server with it.
    ServerProcess::Options options;
    options.output = "/dev/null";
    options.readyFd = 3;
    if (!m_process.Start({"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0",
                          "64x64x24"},
                         options, &m_error))
      return false;
    std::string number;
    auto reported = [&] {
      pollfd p{m_process.ReadyPipe(), POLLIN, 0};
      char buf[32];
      ssize_t n = 0;
      if (::poll(&p, 1, 0) == 1 && (n = ::read(p.fd, buf, sizeof buf)) > 0)
        number.append(buf, static_cast<size_t>(n));
      return number.find('\n') != std::string::npos;
    };
    if (!m_process.WaitReady(reported, std::chrono::seconds(20), "Xvfb", &m_error)) {
      m_error += " (no display reported; is the xvfb package installed?)";
      return false;
    }
    m_display = ":" + number.substr(0, number.find('\n'));
    return true;
  }

  // SIGTERM, then SIGKILL after five seconds.
  void Stop() { m_process.Stop(); }

  const std::string& Display() const { return m_display; }
  Env DisplayEnv() const { return {{"DISPLAY", m_display}}; }
  pid_t Pid() const { return m_process.Pid(); }
  const std::string& Error() const { return m_error; }

 private:
  ServerProcess m_process;
  std::string m_display;
  std::string m_error;
};

}  // namespace tqbtest
