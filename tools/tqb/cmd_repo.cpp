// tqb repo init | show: make a repository that tools can bind to, and see
// what a tool learns when it binds to one.
//
// show binds a service exactly as a host does (SetSQLConnection without
// activation) over the recording transport, and reports what the binding
// handed to the client: the repository UUID (SetRepos) and the server text
// (SelectServer). Nothing is sent anywhere, and nothing in the repository
// is changed.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "broadcast/svc_access.h"
#include "command.h"
#include "host.h"
#include "msg_json.h"
#include "platform/client/record/record_transport.h"
#include "platform/rpc/uuid.h"
#include "platform/win/wnd_afx.h"

namespace {

bool IsUuidText(const std::string& text) {
  UUID u;
  std::string copy = text;
  return UuidFromStringA(reinterpret_cast<RPC_CSTR>(copy.data()), &u) == RPC_S_OK;
}

int Init(std::string path, const std::string* uuid, const std::string* notifier) {
  if (path.rfind("postgresql://", 0) == 0 || path.rfind("postgres://", 0) == 0) {
    std::fprintf(stderr,
                 "tqb repo init: creates SQLite repositories only; --repo takes a file path\n");
    return 2;
  }
  if (path.rfind("sqlite:", 0) == 0) path = path.substr(7);
  if (path.empty()) {
    std::fprintf(stderr, "tqb repo init: --repo names no file\n");
    return 2;
  }
  std::string uuidText;
  if (uuid != nullptr) {
    if (!IsUuidText(*uuid)) {
      std::fprintf(stderr, "tqb repo init: --uuid \"%s\" is not a UUID in the 36-character form\n",
                   uuid->c_str());
      return 2;
    }
    uuidText = *uuid;
  } else {
    uuidText = TqbNewUuidText();
  }
  std::string why = TqbCreateRepository(path, uuidText, notifier);
  if (!why.empty()) {
    std::fprintf(stderr, "tqb repo init: %s\n", why.c_str());
    return 1;
  }
  TqbJson out;
  out["created"] = path;
  out["uuid"] = uuidText;
  out["notifier"] = notifier != nullptr ? TqbJson(*notifier) : TqbJson(nullptr);
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

int Show(const std::string& repo) {
  // Before the service exists: its client records instead of connecting.
  TQbClientUseTransport("record");
  TqbInstallStderrMessageBox("tqb repo show");
  CSqlConnection connection;
  std::string why = TqbOpenRepository(connection, repo);

  // No window: without activation nothing is ever delivered to one.
  CTQbBroadcastSvc service("tqb repo show", nullptr);
  CTQbSvcCtxt* context = TQbSvcContextOf(service);
  const int bound = why.empty() ? service.SetSQLConnection(&connection, CSqlNumber(), CSqlNumber(),
                                                           CSqlNumber(), 0)
                                : 0;

  TqbJson uuid = nullptr, server = nullptr;
  for (const TQbRecordedCall& call : TQbRecordCallsOf(context)) {
    if (call.call == "setRepos") uuid = call.text;
    if (call.call == "selectServer") server = call.text;
  }
  if (!bound && why.empty()) {
    const char* text = static_cast<const char*>(context->m_reposUuidText);
    if (text[0] != '\0') {
      uuid = text;  // read, but not a UUID
      why = "the UUID item of " + repo + " is not a UUID: \"" + text + "\"";
    } else {
      why = repo + " has no readable UUID item in dx$info";
    }
  }
  TqbJson out;
  out["bound"] = bound == 1;
  out["uuid"] = uuid;
  out["server"] = server;
  std::printf("%s\n", out.dump().c_str());
  if (!why.empty()) std::fprintf(stderr, "tqb repo show: %s\n", why.c_str());
  return bound == 1 ? 0 : 1;
}

const TqbCommand kRepoCommand(40, [](CLI::App& app, int* exitCode) {
  CLI::App* repo =
      app.add_subcommand("repo", "Create a repository, or see what a tool learns from one");
  repo->require_subcommand(1);

  CLI::App* init = repo->add_subcommand(
      "init",
      "Create a SQLite repository: dx$info with its UUID (fresh unless --uuid) and, with\n"
      "--notifier, the NOTIFIER item exactly as given, e.g. \"(HOST=127.0.0.1)(PORT=4222)\";\n"
      "and an empty element-type dictionary. An existing file is never overwritten.\n"
      "Prints {\"created\", \"uuid\", \"notifier\"}. Exit status: 0 created, 1 not, 2 usage "
      "error.");
  auto initPath = std::make_shared<std::string>();
  auto uuid = std::make_shared<std::string>();
  auto notifier = std::make_shared<std::string>();
  init->add_option("--repo", *initPath, "path of the new repository file")->required();
  CLI::Option* uuidOpt =
      init->add_option("--uuid", *uuid, "the repository's UUID (36-character text)");
  CLI::Option* notifierOpt = init->add_option("--notifier", *notifier, "the NOTIFIER item's value");
  init->callback([=] {
    *exitCode = Init(*initPath, uuidOpt->count() ? uuid.get() : nullptr,
                     notifierOpt->count() ? notifier.get() : nullptr);
  });

  CLI::App* show = repo->add_subcommand(
      "show",
      "Bind a service to the repository as a host does, without activation, and print\n"
      "{\"bound\": true|false, \"uuid\": ..., \"server\": ...}: the UUID text and the server text\n"
      "(\"host,port\", or \"0,0\" when the repository names no usable notifier) that the binding\n"
      "handed to the broadcast client; null for what it did not hand over.\n"
      "Exit status: 0 bound, 1 not bound (the reason on stderr), 2 usage error.");
  auto showRepo = std::make_shared<std::string>();
  show->add_option("--repo", *showRepo, "connection: a file path, sqlite:PATH or postgresql://...")
      ->required();
  show->callback([=] { *exitCode = Show(*showRepo); });
});

}  // namespace
