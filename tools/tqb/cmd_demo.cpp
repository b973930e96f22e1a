// tqb demo: three tools in three processes tell one another what changed and
// what is selected, through a notifier of their own.
//
// In a temporary directory: a local notifier (`tqb notifier` on a free
// 127.0.0.1 port, so nats-server from the Debian package), a SQLite
// repository whose NOTIFIER names it, and three `tqb watch` tools: "browser"
// and "viewer" only receive; "modeler" broadcasts a change log to all tools
// and then a selection list to browser alone, and receives as well. The
// account then says who received what: modeler its own change log in its own
// window first and its echo from the server dropped, browser both lists,
// viewer the change log only. Every process is ended by its id and the
// directory removed, on success, failure and Ctrl-C alike; a demo killed
// outright takes its children with it (PR_SET_PDEATHSIG).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "host.h"
#include "msg_json.h"
#include "platform/client/local_notifier.h"


namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void OnStopSignal(int) {
  g_stop = 1;
}

struct Child {
  std::string name;
  pid_t pid = -1;
  int fd = -1;          // its standard output; -1 once at its end
  std::string partial;  // a line not yet ended
  std::string logPath;  // its standard error
  bool ready = false;
  std::string app;
  std::vector<TqbJson> messages;
  bool exited = false;
  int status = -1;  // exit status, or -1 for a signal
};

std::string SelfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Demo {
 public:
  ~Demo() { CleanUp(); }
  int Run();

 private:
  bool Spawn(Child& c, const std::vector<std::string>& args, bool pipeOut);
  void ReadOutput(Child& c);
  void Reap(Child& c, bool wait);
  // Reads the children's output until done() holds, the deadline passes or a
  // stop signal comes; true when done() held.
  template <typename Done>
  bool Pump(Done done, Clock::time_point deadline);
  void Stop(Child& c);
  void CleanUp();
  void Fail(const std::string& why);
  void ShowLogs();
  std::vector<std::string> WatchArgs(const std::string& name, int count, int settleMs);

  std::string m_self, m_dir, m_repo;
  Child m_notifier;
  std::vector<std::unique_ptr<Child>> m_tools;  // modeler, browser, viewer
  bool m_failed = false;
};

bool Demo::Spawn(Child& c, const std::vector<std::string>& args, bool pipeOut) {
  int fds[2] = {-1, -1};
  if (pipeOut && ::pipe2(fds, O_CLOEXEC) != 0) return false;
  c.logPath = m_dir + "/" + c.name + ".log";
  std::vector<std::string> all = args;
  all.insert(all.begin(), m_self);
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Everything the child needs is made before the fork: after it, only
  // calls that are safe in a child of a threaded process.
  const char* self = m_self.c_str();
  const char* log = c.logPath.c_str();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The children end with the demo, also when it is killed outright: the
    // notifier would otherwise keep its port and its server.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) _exit(127);  // the demo went before we asked
    const int in = ::open("/dev/null", O_RDONLY);
    const int err = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int out = pipeOut ? fds[1] : ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || err < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
    // Default signal handling and nothing blocked, whatever the demo has.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(self, argv.data());
    _exit(127);
  }
  if (pipeOut) ::close(fds[1]);
  if (pid < 0) {
    c.pid = -1;
    if (pipeOut) ::close(fds[0]);
    return false;
  }
  c.pid = pid;
  c.fd = pipeOut ? fds[0] : -1;
  return true;
}

void Demo::ReadOutput(Child& c) {
  char buf[4096];
  ssize_t n = ::read(c.fd, buf, sizeof buf);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    ::close(c.fd);
    c.fd = -1;
    Reap(c, true);
    return;
  }
  c.partial.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = c.partial.find('\n')) != std::string::npos) {
    std::string line = c.partial.substr(0, nl);
    c.partial.erase(0, nl + 1);
    TqbJson j = TqbJson::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    // Only what a watcher prints is taken; anything else is not a message.
    if (j.contains("ready") && j["ready"] == true && j.contains("app") && j["app"].is_string()) {
      c.ready = true;
      c.app = j["app"].get<std::string>();
    } else if (j.contains("accepted") && j["accepted"] == true && j.contains("header") &&
               j["header"].is_object() && j["header"].contains("app") &&
               j["header"]["app"].is_string() && j.contains("records") && j["records"].is_array()) {
      c.messages.push_back(std::move(j));
    }
  }
}

void Demo::Reap(Child& c, bool wait) {
  if (c.pid <= 0 || c.exited) return;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(c.pid, &status, wait ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR && wait);
  if (r == c.pid) {
    c.exited = true;
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

template <typename Done>
bool Demo::Pump(Done done, Clock::time_point deadline) {
  for (;;) {
    if (done()) return true;
    if (g_stop || Clock::now() >= deadline) return false;
    std::vector<pollfd> fds;
    std::vector<Child*> owners;
    for (auto& t : m_tools)
      if (t->fd >= 0) {
        fds.push_back({t->fd, POLLIN, 0});
        owners.push_back(t.get());
      }
    if (fds.empty()) return done();
    ::poll(fds.data(), fds.size(), 50);
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) ReadOutput(*owners[i]);
  }
}

void Demo::Stop(Child& c) {
  if (c.fd >= 0) {
    ::close(c.fd);
    c.fd = -1;
  }
  if (c.pid <= 0) return;
  Reap(c, false);
  if (!c.exited) {
    ::kill(c.pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (!c.exited && Clock::now() < deadline) {
      ::usleep(10000);
      Reap(c, false);
    }
    if (!c.exited) {
      ::kill(c.pid, SIGKILL);
      Reap(c, true);
    }
  }
  c.pid = -1;
}

void Demo::CleanUp() {
  for (auto& t : m_tools) Stop(*t);
  // The notifier passes SIGTERM on to its nats-server and waits for it.
  Stop(m_notifier);
  if (!m_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
    m_dir.clear();
  }
}

void Demo::Fail(const std::string& why) {
  std::printf("  NOT AS EXPECTED: %s\n", why.c_str());
  m_failed = true;
}

void Demo::ShowLogs() {
  for (Child* c : {&m_notifier, m_tools.size() > 0 ? m_tools[0].get() : nullptr,
                   m_tools.size() > 1 ? m_tools[1].get() : nullptr,
                   m_tools.size() > 2 ? m_tools[2].get() : nullptr}) {
    if (c == nullptr || c->logPath.empty()) continue;
    std::string log = ReadFileText(c->logPath);
    if (log.empty()) continue;
    std::fprintf(stderr, "--- %s ---\n%s", c->name.c_str(), log.c_str());
    if (log.back() != '\n') std::fputc('\n', stderr);
  }
}

std::vector<std::string> Demo::WatchArgs(const std::string& name, int count, int settleMs) {
  return {"watch",
          "--repo",
          m_repo,
          "--name",
          name,
          "--count",
          std::to_string(count),
          "--settle",
          std::to_string(settleMs),
          "--timeout",
          "10"};
}

std::string Short(const std::string& uuid) {
  return uuid.substr(0, 8);
}

int Demo::Run() {
  // The account is read as it happens, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  m_self = SelfPath();
  if (m_self.empty()) {
    std::fprintf(stderr, "tqb demo: cannot find the tqb binary (/proc/self/exe)\n");
    return 1;
  }
  std::string tempError;
  if (!tqbnotifier::MakeTempDir("tqb-demo-", &m_dir, &tempError)) {
    std::fprintf(stderr, "tqb demo: %s\n", tempError.c_str());
    return 1;
  }

  // The notifier.
  const int port = tqbnotifier::FreeLoopbackPort();
  m_notifier.name = "notifier";
  // Its JetStream store goes with the directory: a notifier on a port
  // picked at random would otherwise leave one behind per run.
  if (port == 0 ||
      !Spawn(m_notifier, {"notifier", "--port", std::to_string(port), "--store", m_dir + "/store"},
             false)) {
    std::fprintf(stderr, "tqb demo: cannot start tqb notifier\n");
    return 1;
  }
  const auto serverDeadline = Clock::now() + std::chrono::seconds(10);
  while (!tqbnotifier::LoopbackPortAccepts(port)) {
    Reap(m_notifier, false);
    if (m_notifier.exited || g_stop || Clock::now() >= serverDeadline) {
      std::fprintf(stderr, "tqb demo: the notifier did not start (nats-server installed?)\n");
      ShowLogs();
      return 1;
    }
    ::usleep(10000);
  }
  const std::string notifierText = "(HOST=127.0.0.1)(PORT=" + std::to_string(port) + ")";
  m_repo = m_dir + "/demo.db";
  const std::string reposUuid = TqbNewUuidText();
  std::string why = TqbCreateRepository(m_repo, reposUuid, &notifierText);
  if (!why.empty()) {
    std::fprintf(stderr, "tqb demo: %s\n", why.c_str());
    return 1;
  }
  std::printf("Notifier: nats-server on 127.0.0.1:%d\n", port);
  std::printf("Repository: %s, UUID %s, NOTIFIER %s\n", m_repo.c_str(), reposUuid.c_str(),
              notifierText.c_str());

  // The two receivers first, so that both listen before anything is sent.
  for (const char* name : {"modeler", "browser", "viewer"}) {
    m_tools.push_back(std::make_unique<Child>());
    m_tools.back()->name = name;
  }
  Child& modeler = *m_tools[0];
  Child& browser = *m_tools[1];
  Child& viewer = *m_tools[2];
  // The settling times catch a message that should not come (an echo, a
  // selection list for someone else) after the expected ones.
  if (!Spawn(browser, WatchArgs("browser", 2, 300), true) ||
      !Spawn(viewer, WatchArgs("viewer", 1, 500), true)) {
    std::fprintf(stderr, "tqb demo: cannot start tqb watch\n");
    return 1;
  }
  const auto readyDeadline = Clock::now() + std::chrono::seconds(8);
  if (!Pump([&] { return browser.ready && viewer.ready; }, readyDeadline)) {
    std::fprintf(stderr, "tqb demo: %s\n",
                 g_stop ? "interrupted" : "the tools did not become ready");
    ShowLogs();
    return 1;
  }
  std::vector<std::string> args = WatchArgs("modeler", 1, 500);
  for (const char* a : {"--then-log", "101:12:1", "--then-log", "102:12:2", "--then-select-to",
                        "browser", "--then-select", "101:12"})
    args.push_back(a);
  if (!Spawn(modeler, args, true)) {
    std::fprintf(stderr, "tqb demo: cannot start tqb watch\n");
    return 1;
  }
  if (!Pump([&] { return modeler.ready; }, Clock::now() + std::chrono::seconds(8))) {
    std::fprintf(stderr, "tqb demo: %s\n", g_stop ? "interrupted" : "modeler did not become ready");
    ShowLogs();
    return 1;
  }
  for (auto& t : m_tools)
    std::printf("Tool %-8s (process %d, application %s...) is listening\n", t->name.c_str(),
                static_cast<int>(t->pid), Short(t->app).c_str());
  std::printf(
      "\nmodeler broadcasts a change log (elements 101 and 102 of type 12) to all tools,\n"
      "then a selection list (element 101) to browser only.\n\n");

  const bool allDone = Pump([&] { return modeler.fd < 0 && browser.fd < 0 && viewer.fd < 0; },
                            Clock::now() + std::chrono::seconds(12));
  if (g_stop) {
    std::fprintf(stderr, "tqb demo: interrupted\n");
    return 1;
  }
  if (!allDone) Fail("the tools did not finish in time");

  auto describe = [&](const Child& who, const TqbJson& m) {
    const std::string kind = m.value("kind", "?");
    const std::string from = m["header"].value("app", "");
    const bool me = m.value("srcIsMe", false);
    std::string sender = me                    ? "itself"
                         : from == modeler.app ? "modeler"
                                               : "an unknown tool " + Short(from);
    std::printf("  %-8s received the %s (%zu element%s) from %s\n", who.name.c_str(),
                kind == "log"   ? "change log"
                : kind == "sel" ? "selection list"
                                : "message",
                m["records"].size(), m["records"].size() == 1 ? "" : "s", sender.c_str());
  };
  auto count = [](const Child& c, const std::string& kind, bool fromModeler,
                  const std::string& app) {
    int n = 0;
    for (const TqbJson& m : c.messages)
      if (m.value("kind", "") == kind && (!fromModeler || m["header"].value("app", "") == app)) ++n;
    return n;
  };
  for (auto& t : m_tools)
    for (const TqbJson& m : t->messages) describe(*t, m);
  std::printf("\n");

  // modeler: its own change log once, in its own window, nothing else.
  if (modeler.messages.size() == 1 && modeler.messages[0].value("srcIsMe", false) &&
      count(modeler, "log", true, modeler.app) == 1 && modeler.status == 0)
    std::printf(
        "  modeler  had its own change log in its own window first (srcIsMe), and the echo\n"
        "           that its broadcast client handed back was dropped: nothing more arrived\n");
  else
    Fail("modeler should have received exactly its own change log, once");
  if (browser.messages.size() == 2 && count(browser, "log", true, modeler.app) == 1 &&
      count(browser, "sel", true, modeler.app) == 1 && browser.status == 0)
    std::printf("  browser  had the change log and the selection list that was meant for it\n");
  else
    Fail("browser should have received the change log and the selection list, once each");
  if (viewer.messages.size() == 1 && count(viewer, "log", true, modeler.app) == 1 &&
      viewer.status == 0)
    std::printf(
        "  viewer   had the change log only: the selection list went to its target alone\n");
  else
    Fail("viewer should have received the change log only");

  if (m_failed) {
    ShowLogs();
    std::printf("\nSomething did not arrive as expected.\n");
    return 1;
  }
  std::printf("\nEverything arrived as expected.\n");
  return 0;
}

const TqbCommand kDemoCommand(95, [](CLI::App& app, int* exitCode) {
  CLI::App* cmd = app.add_subcommand(
      "demo",
      "Show three tools in three processes reaching one another: a local notifier on a free\n"
      "127.0.0.1 port, a throwaway repository that names it, and tools \"modeler\", \"browser\" "
      "and\n"
      "\"viewer\"; modeler broadcasts a change log to all and a selection list to browser.\n"
      "Everything is removed afterwards. Needs nats-server (Debian package nats-server).\n"
      "Exit status: 0 when everything arrived as expected, 1 otherwise.");
  cmd->callback([exitCode] {
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;  // no SA_RESTART: a wait returns at once
    sigemptyset(&sa.sa_mask);
    struct sigaction oldInt {
    }, oldTerm{};
    sigaction(SIGINT, &sa, &oldInt);
    sigaction(SIGTERM, &sa, &oldTerm);
    {
      Demo demo;
      *exitCode = demo.Run();
    }
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    if (g_stop) *exitCode = 1;
  });
});

}  // namespace
