// tqb watch: a host tool that prints what its window receives.
//
// A window on its own thread with a message loop and a service bound to the
// repository with activation. Once the notification server has confirmed
// the tool's subscriptions it prints {"ready": true, "app": "<uuid>"}; then
// one line per message that the service accepted (OnWmCopyData, messages of
// the tool's own repository only): the object `tqb msg decode` prints, read
// back from the service (the sender, repository, container, work area and
// echo number it stored and the elements it hands out), plus "srcIsMe"
// (GetSrcIsMe) and "kind": "log" or "sel". The kind is that of the client
// delivery the message came with; a message the tool broadcast to all
// reaches its own window inside the broadcast, not through the client, and
// carries the kind of the list it broadcast. Every line is flushed at once.
//
// With --format text each of those lines is one line for people instead, as
// dbus-monitor or `nats sub` print: the local time, the kind, the sender's
// application UUID shortened to 8 digits (with the tool's own name when the
// message is its own: a message does not carry its sender's name), the
// container, work area and echo number, and the elements as `tqb send`
// takes them, ELEMENT:TYPE:OP, with any further values in braces.
//
// Hidden options make the tool broadcast after it is ready (tqb demo uses
// them to have one tool that sends and receives): --then-log to all tools,
// then --then-select to the tool --then-select-to names.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/svc_access.h"
#include "command.h"
#include "json_style.h"
#include "host.h"
#include "msg_json.h"

namespace {

struct WatchOptions {
  std::string repo;
  std::string name;
  std::optional<std::string> server;  // --server as given; none for the repository's notifier
  bool text = false;                  // --format text
  int count = 0;                      // 0: no count
  double timeout = 0;                 // seconds; 0: none
  int settleMs = 0;
  std::vector<std::string> thenLog;
  std::vector<std::string> thenSelect;
  std::string thenSelectTo;
};

using Clock = std::chrono::steady_clock;

// What the service stored for the message it accepted last.
TqbJson ReceivedJson(CTQbBroadcastSvc& service) {
  CTQbSvcCtxt* context = TQbSvcContextOf(service);
  MessageHeader h;
  h.appUuid = context->m_srcUuid;
  h.reposUuid = context->m_reposUuid;
  service.GetContainerId(h.containerId, h.containerVersion);
  service.GetWorkareaId(h.workareaId);
  h.echoNumber = static_cast<std::int32_t>(context->m_echoNumber);
  std::vector<CTQbElementDefn> records;
  for (POSITION pos = service.GetFirstElementPosition(); pos != nullptr;) {
    records.emplace_back();
    service.GetNextElement(pos, records.back());
  }
  h.count = static_cast<std::uint16_t>(records.size());
  return TqbAcceptedMessageJson(h, records);
}

// A text in double quotes, control characters escaped.
std::string Quoted(const std::string& text) {
  return TqbJson(text).dump(-1, ' ', false, TqbJson::error_handler_t::replace);
}

std::string LocalTimeNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms.count()));
  return text;
}

// A number of the JSON form as text; "-" for NULL.
std::string NumberText(const TqbJson& n) {
  return n.is_string() ? n.get<std::string>() : "-";
}

// The --format text line for a message line of the JSON form.
std::string TextLine(const TqbJson& m, const std::string& ownName) {
  const TqbJson& h = m["header"];
  std::string line = LocalTimeNow() + " " + m.value("kind", "msg") + " from " +
                     h["app"].get<std::string>().substr(0, 8);
  if (m["srcIsMe"].get<bool>()) line += " " + Quoted(ownName) + " (me)";
  line += " container " + NumberText(h["container"]);
  if (!h["version"].is_null() || !h["container"].is_null()) line += "," + NumberText(h["version"]);
  line +=
      " workarea " + NumberText(h["workarea"]) + " echo " + std::to_string(h["echo"].get<int>());
  line += ":";
  if (m["records"].empty()) line += " (no elements)";
  for (const TqbJson& r : m["records"]) {
    line += " " + NumberText(r["element"]) + ":" + NumberText(r["type"]) + ":" +
            std::to_string(r["op"].get<int>());
    std::string more;
    for (const char* key : {"second", "aux", "extra1", "extra2"})
      if (!r[key].is_null())
        more += std::string(more.empty() ? "" : " ") + key + "=" + NumberText(r[key]);
    if (!r["typeName"].get<std::string>().empty())
      more +=
          std::string(more.empty() ? "" : " ") + "name=" + Quoted(r["typeName"].get<std::string>());
    if (!more.empty()) line += "{" + more + "}";
  }
  return line;
}

void PrintLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Watch(const WatchOptions& o) {
  std::vector<CTQbElementDefn> logEntries, selectEntries;
  if (std::string why; !TqbParseElements(o.thenLog, 1, &logEntries, &why) ||
                       !TqbParseElements(o.thenSelect, TQbOpSelect, &selectEntries, &why)) {
    std::fprintf(stderr, "tqb watch: %s\n", why.c_str());
    return 2;
  }
  if (!selectEntries.empty() && o.thenSelectTo.empty()) {
    std::fprintf(stderr, "tqb watch: --then-select needs --then-select-to\n");
    return 2;
  }

  if (o.server) {
    std::string why;
    const std::string serverText = TqbServerTextFromUrl(*o.server, &why);
    if (serverText.empty()) {
      std::fprintf(stderr, "tqb watch: --server %s\n", why.c_str());
      return 2;
    }
    TqbOverrideServer(serverText);
  }

  TqbBlockStopSignals();
  TqbInstallStderrMessageBox("tqb watch");
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>(o.timeout * 1000));
  auto timeLeftMs = [&]() -> long long {
    if (o.timeout <= 0) return 1LL << 40;
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  };

  // Window thread only: the kind of the list being broadcast to all by this
  // tool (its own window receives it inside the call), whether "ready" is
  // out, and the lines that came before it.
  int ownBroadcastKind = -1;
  bool readyPrinted = false;
  std::vector<std::string> early;
  std::atomic<int> received{0};

  TqbToolWindow window([&](CTQbBroadcastSvc& service, const COPYDATASTRUCT* cds) {
    if (!service.OnWmCopyData(0, reinterpret_cast<long>(cds), 0, 1)) return;
    TqbJson line = ReceivedJson(service);
    line["srcIsMe"] = service.GetSrcIsMe();
    const int kind = ownBroadcastKind >= 0 ? ownBroadcastKind : TqbDeliveryKind();
    if (kind == 0) line["kind"] = "log";
    if (kind == 1) line["kind"] = "sel";
    const std::string shown = o.text ? TextLine(line, o.name) : line.dump(TqbJsonIndent(-1));
    if (readyPrinted)
      PrintLine(shown);
    else
      early.push_back(shown);
    received.fetch_add(1);
  });
  std::string error;
  if (!window.Start(o.name, &error)) {
    std::fprintf(stderr, "tqb watch: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<CSqlConnection> connection;
  error = TqbBindTool(window, connection, o.repo, CSqlNumber(), CSqlNumber(), CSqlNumber());
  auto finish = [&](int rc) {
    window.Stop();
    connection.reset();
    return rc;
  };
  if (!error.empty()) {
    std::fprintf(stderr, "tqb watch: %s\n", error.c_str());
    return finish(1);
  }

  // Ready once the server has confirmed the subscriptions.
  bool toldWaiting = false;
  const Clock::time_point started = Clock::now();
  for (;;) {
    const long long left = timeLeftMs();
    if (left <= 0) {
      std::fprintf(stderr, "tqb watch: the notification server did not answer in time\n");
      return finish(1);
    }
    if (TQbBroadcastSvcFlush(window.Service(), static_cast<int>(left < 500 ? left : 500)) == 1) break;
    if (TqbWaitForStopSignal(0) != 0) return finish(1);
    if (!toldWaiting && Clock::now() - started > std::chrono::seconds(3)) {
      std::fprintf(stderr, "tqb watch: waiting for the notification server...\n");
      toldWaiting = true;
    }
  }
  window.Run([&] {
    CString app;
    window.Service().GetAppUUID(app);
    const std::string appText(static_cast<const char*>(app));
    if (o.text) {
      PrintLine(LocalTimeNow() + " ready " + Quoted(o.name) + " app " + appText);
    } else {
      TqbJson ready;
      ready["ready"] = true;
      ready["app"] = appText;
      PrintLine(ready.dump(TqbJsonIndent(-1)));
    }
    readyPrinted = true;
    for (const std::string& line : early) PrintLine(line);
    early.clear();
  });

  if (!logEntries.empty() || !selectEntries.empty()) {
    window.Run([&] {
      CTQbBroadcastSvc& service = window.Service();
      if (!logEntries.empty()) {
        for (CTQbElementDefn& e : logEntries) service.AddLogEntry(e);
        ownBroadcastKind = 0;
        service.BroadcastLog(nullptr, 1, 0);
        ownBroadcastKind = -1;
      }
      if (!selectEntries.empty()) {
        service.AddTarget(o.thenSelectTo.c_str());
        for (CTQbElementDefn& e : selectEntries) service.AddSelectListEntry(e);
        service.BroadcastSelectList(nullptr, 0, 0);
      }
    });
    if (TQbBroadcastSvcFlush(window.Service(), 5000) != 1) {
      std::fprintf(stderr, "tqb watch: the broadcast did not reach the notification server\n");
      return finish(1);
    }
  }

  // Until the count (and the settling time after it), the timeout or a stop
  // signal.
  Clock::time_point settleEnd{};
  for (;;) {
    const int n = received.load();
    if (o.count > 0 && n > o.count) {
      std::fprintf(stderr, "tqb watch: more than %d messages arrived\n", o.count);
      return finish(1);
    }
    if (o.count > 0 && n == o.count) {
      if (settleEnd == Clock::time_point{})
        settleEnd = Clock::now() + std::chrono::milliseconds(o.settleMs);
      if (Clock::now() >= settleEnd) return finish(0);
    }
    if (timeLeftMs() <= 0) {
      if (o.count == 0) return finish(0);
      std::fprintf(stderr, "tqb watch: timed out with %d of %d messages\n", n, o.count);
      return finish(1);
    }
    if (TqbWaitForStopSignal(10) != 0) return finish(o.count == 0 || n >= o.count ? 0 : 1);
  }
}

const TqbCommand kWatchCommand(50, [](CLI::App& app, int* exitCode) {
  auto o = std::make_shared<WatchOptions>();
  CLI::App* cmd = app.add_subcommand(
      "watch",
      "Run a tool that prints what its window receives: {\"ready\": true, \"app\": UUID} once the\n"
      "notification server has confirmed its subscriptions, then one JSON line per accepted\n"
      "message (as `tqb msg decode` prints it, plus \"srcIsMe\" and \"kind\": \"log\" or "
      "\"sel\");\n"
      "with --format text one readable line each instead, for example\n"
      "  12:00:01.250 log from 0f1e2d3c container 7,1 workarea 3 echo 2: 101:12:1 102:12:2\n"
      "Exit status: 0 after --count messages (or at --timeout / Ctrl-C when no count is given),\n"
      "1 on timeout before the count, a message beyond it during --settle, or a failure;\n"
      "2 usage error.");
  cmd->add_option("--repo", o->repo, "connection: a file path, sqlite:PATH or postgresql://...")
      ->required();
  cmd->add_option("--name", o->name, "the tool's application name (the name targets use)")
      ->required();
  cmd->add_option_function<std::string>(
      "--server", [o](const std::string& url) { o->server = url; },
      "try out another notification server than the repository's NOTIFIER:\n"
      "nats://HOST[:PORT] or HOST[:PORT] (port 4222 when left out)");
  cmd->add_option_function<std::string>(
         "--format", [o](const std::string& format) { o->text = format == "text"; },
         "json (the default: one object a line, for scripts) or text (for people)")
      ->check(CLI::IsMember({"json", "text"}));
  cmd->add_option("--count", o->count, "exit after this many messages")
      ->check(CLI::Range(1, 1 << 30));
  cmd->add_option("--timeout", o->timeout, "give up after this many seconds")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--settle", o->settleMs,
                  "after the last counted message, go on watching this many milliseconds")
      ->check(CLI::Range(0, 600000));
  cmd->add_option("--then-log", o->thenLog,
                  "after ready, broadcast these to all (ELEMENT:TYPE[:OP])")
      ->group("");
  cmd->add_option("--then-select", o->thenSelect, "after ready, send these as a selection list")
      ->group("");
  cmd->add_option("--then-select-to", o->thenSelectTo, "the target of --then-select")->group("");
  TqbAddJsonStyleFlags(cmd);
  cmd->callback([o, exitCode] { *exitCode = Watch(*o); });
});

}  // namespace
