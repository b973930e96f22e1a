// tqb send: a host tool that broadcasts one list and leaves.
//
// Binds a service to the repository with activation (the container and work
// area become the log container of the binding), fills the change log, or
// the selection list with --select, and broadcasts it to the --to targets,
// or to every tool when none is named (this tool's own window first, as for
// any tool). It leaves once the notification server has the message.
//
// --timeout bounds the whole command, not only the wait for the server:
// opening the repository, the connection, the server's answer and the
// service's end all come out of it. A flush that gives up spares the
// service's end the wait for the same broadcast; whatever still holds the
// command up at the deadline (a repository or a connection attempt that
// does not answer) is cut short by a guard that ends the process, with the
// reason said first.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "host.h"
#include "platform/repos/redact.h"
#include "send_input.h"

namespace {

struct SendOptions {
  std::string repo;
  std::string name;
  std::vector<std::string> targets;
  std::optional<std::string> server;  // --server as given; none for the repository's notifier
  bool select = false;
  std::string container;
  std::string workarea;
  double timeout = 5;
  std::vector<std::string> elements;
  std::string records;  // --records FILE ("-": stdin); "" for none
  std::string message;  // --message FILE ("-": stdin); "" for none
  int count = 1;        // --count: how many times the list goes out
};

// The lists to send, in order: the element words, then each list of the
// --records file; or the --message file. false, with the reason, for a
// usage error.
bool GatherLists(const SendOptions& o, int defaultOp, std::vector<TqbSendList>* lists, std::string* why) {
  if (!o.message.empty() && (!o.elements.empty() || !o.records.empty())) {
    *why = "--message sends one whole message: give no elements or --records with it";
    return false;
  }
  if (o.elements.empty() && o.records.empty() && o.message.empty()) {
    *why = "nothing to send: give ELEMENT:TYPE[:OP] words, --records FILE or --message FILE";
    return false;
  }
  if (!o.elements.empty()) {
    lists->emplace_back();
    if (!TqbParseElements(o.elements, defaultOp, &lists->back().entries, why)) return false;
  }
  if (!o.records.empty() && !TqbReadSendRecords(o.records, defaultOp, lists, why)) return false;
  if (!o.message.empty()) {
    lists->emplace_back();
    if (!TqbReadSendMessage(o.message, o.select, &lists->back(), why)) return false;
  }
  return true;
}

// "ID,VERSION" into two numbers.
bool ParseContainer(const std::string& text, CSqlNumber* id, CSqlNumber* version) {
  const size_t comma = text.find(',');
  if (comma == std::string::npos) return false;
  CTQbElementDefn probe;
  std::string why;
  // The element reader checks a pair of decimal numbers for us.
  if (!TqbParseElement(text.substr(0, comma) + ":" + text.substr(comma + 1), 0, &probe, &why))
    return false;
  *id = *probe.GetElementId();
  *version = *probe.GetTypeId();
  return true;
}

// One broadcast of the list (the service empties it each time), under its
// own container and work area where it names them, else the options'; or
// the message forwarded unchanged.
void BroadcastOnce(CTQbBroadcastSvc& service, bool select, int toAll, TqbSendList& list,
                   const TqbSendList& given) {
  const TqbSendList& container = list.hasContainer ? list : given;
  const TqbSendList& workarea = list.hasWorkarea ? list : given;
  service.SetLogContainer(container.containerId, container.containerVersion);
  service.SetLogWorkarea(workarea.workareaId);
  COPYDATASTRUCT cds{static_cast<ULONG_PTR>(std::time(nullptr)), static_cast<DWORD>(list.message.size()),
                     list.message.data()};
  const long forward = list.message.empty() ? 0 : reinterpret_cast<long>(&cds);
  for (CTQbElementDefn& e : list.entries) {
    if (select)
      service.AddSelectListEntry(e);
    else
      service.AddLogEntry(e);
  }
  if (select)
    service.BroadcastSelectList(nullptr, toAll, forward);
  else
    service.BroadcastLog(nullptr, toAll, forward);
}
// Ends the process when the command outlives its deadline (a moment
// after it, for the command's own message to come first).
class DeadlineGuard {
 public:
  explicit DeadlineGuard(double seconds)
      : m_deadline(std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long long>(seconds * 1000))),
        m_seconds(seconds),
        m_thread(&DeadlineGuard::Run, this) {}
  ~DeadlineGuard() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }
  // What the command is doing, for the message; the exit status if it is
  // cut short from here on.
  void Phase(const char* what, int status) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_phase = what;
    m_status = status;
  }
  int LeftMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          m_deadline - std::chrono::steady_clock::now())
                          .count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_cv.wait_until(lock, m_deadline + std::chrono::milliseconds(300), [this] { return m_done; }))
      return;
    if (m_phase != nullptr)
      std::fprintf(stderr, "tqb send: gave up after %g s (--timeout) while %s\n", m_seconds, m_phase);
    std::fflush(stdout);
    ::_exit(m_status);
  }

  const std::chrono::steady_clock::time_point m_deadline;
  const double m_seconds;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  const char* m_phase = "opening the repository";
  int m_status = 1;
  std::thread m_thread;
};

int Send(const SendOptions& o) {
  const int defaultOp = o.select ? TQbOpSelect : 1;
  std::vector<TqbSendList> lists;
  if (std::string why; !GatherLists(o, defaultOp, &lists, &why)) {
    std::fprintf(stderr, "tqb send: %s\n", why.c_str());
    return 2;
  }
  TqbSendList given;  // the container and work area of the options
  CSqlNumber& containerId = given.containerId;
  CSqlNumber& containerVersion = given.containerVersion;
  CSqlNumber& workareaId = given.workareaId;
  if (!o.container.empty() && !ParseContainer(o.container, &containerId, &containerVersion)) {
    std::fprintf(stderr, "tqb send: --container \"%s\": expected ID,VERSION (decimal numbers)\n",
                 o.container.c_str());
    return 2;
  }
  if (!o.workarea.empty()) {
    CTQbElementDefn probe;
    std::string why;
    if (!TqbParseElement(o.workarea + ":0", 0, &probe, &why)) {
      std::fprintf(stderr, "tqb send: --workarea \"%s\": expected a decimal number\n",
                   o.workarea.c_str());
      return 2;
    }
    workareaId = *probe.GetElementId();
  }

  if (o.server) {
    std::string why;
    const std::string serverText = TqbServerTextFromUrl(*o.server, &why);
    if (serverText.empty()) {
      std::fprintf(stderr, "tqb send: --server %s\n", why.c_str());
      return 2;
    }
    TqbOverrideServer(serverText);
  }

  TqbBlockStopSignals();
  TqbInstallStderrMessageBox("tqb send");
  DeadlineGuard guard(o.timeout);
  // The window answers what reaches it (its own broadcast to all, others'
  // messages meanwhile) and keeps nothing.
  TqbToolWindow window([](CTQbBroadcastSvc& service, const COPYDATASTRUCT* cds) {
    service.OnWmCopyData(0, reinterpret_cast<long>(cds), 1, 0);
  });
  std::string error;
  if (!window.Start(o.name, &error)) {
    std::fprintf(stderr, "tqb send: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<CSqlConnection> connection;
  error = TqbBindTool(window, connection, o.repo, containerId, containerVersion, workareaId);
  auto finish = [&](int rc) {
    // Said already when it failed: the end itself is not worth a word.
    guard.Phase(nullptr, rc);
    window.Stop();
    connection.reset();
    return rc;
  };
  if (!error.empty()) {
    std::fprintf(stderr, "tqb send: %s\n", error.c_str());
    return finish(1);
  }

  guard.Phase("waiting for the notification server", 1);
  window.Run([&] {
    for (const TqbSendList& list : lists)
      if (error.empty()) error = TqbCheckSendRepository(window.Service(), list);
  });
  if (!error.empty()) {
    std::fprintf(stderr, "tqb send: %s\n", error.c_str());
    return finish(2);
  }
  window.Run([&] {
    CTQbBroadcastSvc& service = window.Service();
    for (const std::string& t : o.targets) service.AddTarget(t.c_str());
    const int toAll = o.targets.empty() ? 1 : 0;
    for (int n = 0; n < o.count; ++n)
      for (TqbSendList& list : lists) BroadcastOnce(service, o.select, toAll, list, given);
  });
  if (TQbBroadcastSvcFlush(window.Service(), guard.LeftMs()) != 1) {
    const std::string server = !o.server
                                   ? "the notification server that " + ReposRedactConnection(o.repo) +
                                         " names (or the local notifier when it names none)"
                                   : "the notification server " + ReposRedactConnection(*o.server);
    std::fprintf(stderr, "tqb send: %s did not take the message within %g s: %s\n", server.c_str(),
                 o.timeout, TQbBroadcastSvcFlushError());
    return finish(1);
  }
  return finish(0);
}

const TqbCommand kSendCommand(51, [](CLI::App& app, int* exitCode) {
  auto o = std::make_shared<SendOptions>();
  CLI::App* cmd = app.add_subcommand(
      "send",
      "Run a tool that broadcasts one change log (or, with --select, one selection list) to the\n"
      "--to targets, or to every tool of the repository when none is named, and leaves once the\n"
      "notification server has it. Elements are ELEMENT:TYPE[:OP]; OP defaults to 1 in the change\n"
      "log and must be 4 in a selection list; --records and --message take whole records and\n"
      "messages. For example\n"
      "  tqb send --repo r.db --name modeler 101:12 102:12:2\n"
      "  tqb watch --repo r.db --count 1 | tqb send --repo r.db --records -\n"
      "  tqb msg encode < message.json | tqb send --repo r.db --message -\n"
      "Exit status: 0 sent, 1 repository or server not reachable, 2 usage error.");
  cmd->add_option("--repo", o->repo, "connection: a file path, sqlite:PATH or postgresql://...")
      ->required();
  cmd->add_option("--name", o->name, "the tool's application name")->required();
  // One name each time: the elements that follow are never taken as names.
  cmd->add_option("--to", o->targets, "a target tool's name (repeat --to for more)")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  cmd->add_option_function<std::string>(
      "--server", [o](const std::string& url) { o->server = url; },
      "try out another notification server than the repository's NOTIFIER:\n"
      "nats://HOST[:PORT] or HOST[:PORT] (port 4222 when left out)");
  cmd->add_flag("--select", o->select, "send the selection list instead of the change log");
  cmd->add_option("--container", o->container, "the list's container: ID,VERSION");
  cmd->add_option("--workarea", o->workarea, "the list's work area id");
  cmd->add_option("--timeout", o->timeout,
                  "seconds the whole command may take, the server's answer included (default 5)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--records", o->records,
                  "send whole records (second id, aux, type name, extras) from this JSON file, - for\n"
                  "standard input: a list of records, or an object with \"records\" as tqb msg encode\n"
                  "takes it and tqb watch prints it (its container and work area too)");
  cmd->add_option("--message", o->message,
                  "forward the message in this file (- for standard input) unchanged, as tqb msg\n"
                  "encode made it; it must be for this repository")
      ->excludes("--records");
  cmd->add_option("--count", o->count, "send the list this many times (default 1)")
      ->check(CLI::Range(1, 1000000));
  cmd->add_option("elements", o->elements, "ELEMENT:TYPE[:OP] ...");
  cmd->callback([o, exitCode] { *exitCode = Send(*o); });
});

}  // namespace
