// tqb tools: which tools are bound to a repository, as `busctl list` shows
// the names on a bus, and with --follow their comings and goings, as
// NameOwnerChanged tells them.
//
// The command is a host tool itself (a window and a service bound to the
// repository, host.h) whose presence only listens: it is never listed by
// other tools, and it reads the list and the events through the calls a
// host uses (TQbBroadcastSvcTools, TQbBroadcastSvcWatchTools). On joining,
// a presence asks every tool to announce itself at once, so the list is
// whole after a round trip; --wait gives slower members of a cluster
// longer. With --follow the tools already there come first, as comings.
#include <unistd.h>

#include <algorithm>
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
#include "host.h"
#include "json_style.h"
#include "json_text.h"
#include "platform/client/nats/nats_presence.h"

namespace {

using Clock = std::chrono::steady_clock;

struct ToolsOptions {
  std::string repo;
  std::optional<std::string> server;
  bool follow = false;
  bool json = false;
  int count = 0;       // --follow: exit after this many comings and goings
  double timeout = 0;  // seconds; 0: 10 s to reach the server, then for ever with --follow
  double wait = 1.0;   // seconds to gather the answers
};

std::string IsoTime(long long ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

std::string LocalClock() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const int ms = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  char buf[20];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// Into j, after what it holds already.
void AddToolJson(TqbJson& j, const TQbToolPresence& tool) {
  j["name"] = TqbTextJson(tool.name);
  j["app"] = tool.appUuid;
  j["host"] = TqbTextJson(tool.host);
  j["pid"] = tool.pid;
  j["user"] = TqbTextJson(tool.user);
  j["since"] = IsoTime(tool.sinceMs);
  j["durable"] = tool.durable;
}

// A text as one printable word: control bytes as \xNN.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out.empty() ? "\"\"" : out;
}

std::string ToolText(const TQbToolPresence& tool) {
  return Printable(tool.name) + " on " + Printable(tool.host) + " pid " + std::to_string(tool.pid) + " user " +
         Printable(tool.user) + (tool.durable ? " durable" : " core") + " since " + IsoTime(tool.sinceMs) +
         " app " + tool.appUuid;
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Follow {
  bool json = false;
  std::atomic<int> events{0};
};

void OnTool(void* context, const TQbToolPresence& tool, int came) {
  auto* follow = static_cast<Follow*>(context);
  if (follow->json) {
    TqbJson line;
    line["event"] = came ? "came" : "went";
    AddToolJson(line, tool);
    PrintLine(line.dump(TqbJsonIndent(-1)));
  } else {
    PrintLine(LocalClock() + (came ? " came " : " went ") + ToolText(tool));
  }
  follow->events.fetch_add(1);
}

int Tools(const ToolsOptions& o) {
  if (o.server) {
    std::string why;
    const std::string serverText = TqbServerTextFromUrl(*o.server, &why);
    if (serverText.empty()) {
      std::fprintf(stderr, "tqb tools: --server %s\n", why.c_str());
      return 2;
    }
    TqbOverrideServer(serverText);
  }
  TqbBlockStopSignals();
  TqbInstallStderrMessageBox("tqb tools");
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long long>((o.timeout > 0 ? o.timeout : 10) * 1000));
  auto timeLeftMs = [&]() -> long long {
    if (o.timeout <= 0 && o.follow) return 1LL << 40;
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  };

  TqbToolWindow window([](CTQbBroadcastSvc&, const COPYDATASTRUCT*) {});
  std::string error;
  if (!window.Start("tqb-tools-" + std::to_string(getpid()), &error)) {
    std::fprintf(stderr, "tqb tools: %s\n", error.c_str());
    return 1;
  }
  std::shared_ptr<TQbNatsPresence> presence;
  window.Run([&] {
    if (CTQbClient* client = TQbSvcClientOf(window.Service())) presence = TQbClientPresence(*client);
    // Listens only: it is no tool of the repository's.
    if (presence) presence->SetAnnounce(false);
  });
  std::unique_ptr<CSqlConnection> connection;
  Follow follow;
  follow.json = o.json;
  auto finish = [&](int rc) {
    if (o.follow) window.Run([&] { TQbBroadcastSvcWatchTools(window.Service(), nullptr, nullptr); });
    window.Stop();
    connection.reset();
    return rc;
  };
  if (!presence) {
    std::fprintf(stderr, "tqb tools: this transport cannot tell which tools are bound (TQB_TRANSPORT)\n");
    return finish(1);
  }
  error = TqbBindTool(window, connection, o.repo, CSqlNumber(), CSqlNumber(), CSqlNumber());
  if (!error.empty()) {
    std::fprintf(stderr, "tqb tools: %s\n", error.c_str());
    return finish(1);
  }
  if (o.follow) {
    int watching = 0;
    window.Run([&] { watching = TQbBroadcastSvcWatchTools(window.Service(), &OnTool, &follow); });
    if (watching != 1) {
      std::fprintf(stderr, "tqb tools: cannot follow the tools of the repository\n");
      return finish(1);
    }
  }
  // Joined: the server holds the request that every tool announce itself.
  for (;;) {
    const long long left = timeLeftMs();
    if (left <= 0) {
      std::fprintf(stderr, "tqb tools: the notification server did not answer in time\n");
      return finish(1);
    }
    if (presence->Joined(static_cast<int>(std::min(left, 500LL)))) break;
    if (TqbWaitForStopSignal(0) != 0) return finish(1);
  }
  if (!o.follow) {
    // The answers are on their way; the time they take is all there is to wait.
    if (TqbWaitForStopSignal(static_cast<int>(o.wait * 1000)) != 0) return finish(1);
    std::vector<TQbToolPresence> tools;
    window.Run([&] { TQbBroadcastSvcTools(window.Service(), &tools); });
    if (o.json) {
      TqbJson list = TqbJson::array();
      for (const TQbToolPresence& tool : tools) {
        TqbJson j = TqbJson::object();
        AddToolJson(j, tool);
        list.push_back(j);
      }
      TqbJson out;
      out["tools"] = list;
      PrintLine(out.dump(TqbJsonIndent(2)));
    } else {
      for (const TQbToolPresence& tool : tools) PrintLine(ToolText(tool));
      if (tools.empty()) std::fprintf(stderr, "tqb tools: no tool is bound to the repository\n");
    }
    return finish(0);
  }
  if (o.json) {
    PrintLine("{\"ready\": true}");
  } else {
    std::fprintf(stderr, "tqb tools: following the tools of the repository (Ctrl-C ends)\n");
  }
  for (;;) {
    if (o.count > 0 && follow.events.load() >= o.count) return finish(0);
    if (timeLeftMs() <= 0) return finish(o.count > 0 ? 1 : 0);
    if (TqbWaitForStopSignal(10) != 0) return finish(o.count > 0 ? 1 : 0);
  }
}

const TqbCommand kToolsCommand(52, [](CLI::App& app, int* exitCode) {
  auto o = std::make_shared<ToolsOptions>();
  CLI::App* cmd = app.add_subcommand(
      "tools",
      "List the tools bound to a repository: name, host, process id, user, since when, durable or core\n"
      "delivery and application UUID, one line each (with --json one object {\"tools\": [...]}); a tool\n"
      "killed or cut off drops out within about 10 seconds. With --follow it prints each tool that comes\n"
      "or goes instead (the ones already there first), as NameOwnerChanged does, with --json one object a\n"
      "line with \"event\": \"came\" or \"went\" after {\"ready\": true}. tqb tools itself is never listed.\n"
      "Exit status: 0 on success (with --follow: after --count events, or at --timeout / Ctrl-C when no\n"
      "count is given), 1 when the server cannot be reached or too few events came, 2 usage error.");
  cmd->add_option("--repo", o->repo, "connection: a file path, sqlite:PATH or postgresql://...")->required();
  cmd->add_flag("--follow", o->follow, "print comings and goings until Ctrl-C, --count or --timeout");
  cmd->add_flag("--json", o->json, "JSON for scripts instead of lines for people");
  cmd->add_option_function<std::string>(
      "--server", [o](const std::string& url) { o->server = url; },
      "try out another notification server than the repository's NOTIFIER:\n"
      "nats://HOST[:PORT] or HOST[:PORT] (port 4222 when left out)");
  cmd->add_option("--count", o->count, "with --follow: exit after this many comings and goings")
      ->check(CLI::Range(1, 1 << 30));
  cmd->add_option("--timeout", o->timeout,
                  "give up after this many seconds (default: 10 to reach the server; --follow: none)")
      ->check(CLI::PositiveNumber);
  cmd->add_option("--wait", o->wait, "seconds to gather the tools' answers (default 1)")
      ->check(CLI::Range(0.0, 60.0));
  TqbAddJsonStyleFlags(cmd);
  cmd->callback([o, exitCode] { *exitCode = Tools(*o); });
});

}  // namespace
