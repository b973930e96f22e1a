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
#include <vector>

#include "broadcast/svc_access.h"
#include "command.h"
#include "json_style.h"
#include "host.h"
#include "msg_json.h"
#include "platform/client/record/record_transport.h"
#include "platform/repos/backend.h"
#include "platform/repos/schema.h"
#include "platform/rpc/uuid.h"
#include "platform/win/wnd_afx.h"
#include "platform/repos/redact.h"

namespace {

bool IsUuidText(const std::string& text) {
  UUID u;
  std::string copy = text;
  return UuidFromStringA(reinterpret_cast<RPC_CSTR>(copy.data()), &u) == RPC_S_OK;
}

bool IsPostgres(const std::string& repo) {
  return repo.rfind("postgresql://", 0) == 0 || repo.rfind("postgres://", 0) == 0;
}

// A NOTIFIER that every tool's binding reads as a server the client can
// reach; anything else would quietly send every tool to the local notifier
// (which is what leaving --notifier out is for). "" when it is one, else
// why not.
std::string NotifierProblem(const std::string& notifier) {
  // The binding reads at most this many characters of an item.
  constexpr size_t kMaxItem = 127;
  if (notifier.size() > kMaxItem)
    return "longer than the " + std::to_string(kMaxItem) + " characters a binding reads";
  CString host;
  int port = 0;
  if (!CTQbSvcCtxt::ParseNotifier(notifier.c_str(), host, port))
    return "no (HOST=...)(PORT=...) items that a binding can read";
  const std::string h(static_cast<const char*>(host));
  if (h.empty()) return "the HOST item is empty";
  if (h.find('@') != std::string::npos)
    return "the HOST item holds a user or password ('@'), which a notifier address cannot carry";
  std::string why;
  if (TqbServerTextFromUrl((h.find(':') != std::string::npos && h[0] != '[' ? "[" + h + "]" : h) +
                               ":" + std::to_string(port),
                           &why)
          .empty())
    return "HOST and PORT are not a host name or address and a port from 1 to 65535";
  return "";
}

// Runs one statement on connection; "" or why not.
std::string Exec(CSqlConnection& connection, const char* sql,
                 const std::vector<repos::SqlValue>& params = {}) {
  std::string why;
  if (connection.backend() == nullptr) return "not connected";
  if (repos::ExecStatement(*connection.backend(), sql, params, &why) != 0)
    return why.empty() ? std::string("statement failed") : why;
  return "";
}

// Makes the repository tables in the database that repo names, in one
// transaction: nothing is left half-made, and a database that has an
// information table already is left as it was. "" on success, else why not;
// *taken tells the second case.
std::string CreateServerRepository(const std::string& repo, const std::string& uuidText,
                                   const std::string* notifier, bool* taken) {
  *taken = false;
  CSqlConnection connection;
  if (std::string why = TqbOpenRepository(connection, repo); !why.empty()) return why;
  std::string why = Exec(connection, "begin");
  if (why.empty()) {
    // to_regclass resolves the name as the binding's select does (the
    // search path) and gives NULL rather than an error when there is none.
    auto probe = connection.backend()->prepare("select 1 where to_regclass(?1) is not null",
                                               {repos::SqlValue::Text(REPOS_INFO_TABLE)}, &why);
    repos::SqlValue row;
    if (probe && probe->execute(&why) == 0) {
      const int fetched = probe->fetch(0, &row, &why);
      if (fetched == 0) *taken = true;
      if (fetched < 0 && why.empty()) why = "cannot look for " REPOS_INFO_TABLE;
    } else if (why.empty()) {
      why = "cannot look for " REPOS_INFO_TABLE;
    }
  }
  if (why.empty() && *taken)
    why = "the database has a " REPOS_INFO_TABLE " table already; not changed";
  if (why.empty() &&
      (ReposCreateSchema(connection, &why) != 0 ||
       ReposSetInfo(connection, "UUID", uuidText.c_str(), &why) != 0 ||
       (notifier != nullptr && ReposSetInfo(connection, "NOTIFIER", notifier->c_str(), &why) != 0)))
    why = "cannot write the repository tables: " + why;
  if (why.empty()) why = Exec(connection, "commit");
  if (!why.empty()) {
    (void)Exec(connection, "rollback");
    return ReposRedactConnection(repo) + ": " + ReposRedactMessage(why, repo);
  }
  return "";
}

// Whether text starts as libpq's key=value form does ("host=db dbname=r").
// Every tool reads such a text as a file name, so init would make a file of
// that name where a PostgreSQL repository was meant.
bool LooksLikeKeywordConnection(const std::string& text) {
  static const char* const kKeys[] = {"host",     "hostaddr", "port",           "dbname",
                                      "user",     "password", "sslmode",        "service",
                                      "passfile", "options",  "connect_timeout"};
  const size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return false;
  const size_t eq = text.find('=', start);
  if (eq == std::string::npos) return false;
  std::string key = text.substr(start, eq - start);
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
  for (const char* k : kKeys)
    if (key == k) return true;
  return false;
}

int Init(std::string repo, const std::string* uuid, const std::string* notifier) {
  const bool server = IsPostgres(repo);
  if (!server && repo.rfind("sqlite:", 0) != 0 && LooksLikeKeywordConnection(repo)) {
    std::fprintf(stderr,
                 "tqb repo init: --repo \"%s\" reads as a file name to every tool; give a "
                 "PostgreSQL database as postgresql://USER@HOST/DB, or a file named so as "
                 "sqlite:PATH\n",
                 ReposRedactConnection(repo).c_str());
    return 2;
  }
  if (!server && repo.rfind("sqlite:", 0) == 0) repo = repo.substr(7);
  if (repo.empty()) {
    std::fprintf(stderr, "tqb repo init: --repo names no file\n");
    return 2;
  }
  if (notifier != nullptr) {
    if (std::string why = NotifierProblem(*notifier); !why.empty()) {
      std::fprintf(stderr,
                   "tqb repo init: --notifier: %s; tools would use the local notifier instead.\n"
                   "Give it as \"(HOST=name)(PORT=number)\", or leave it out for the local "
                   "notifier\n",
                   why.c_str());
      return 2;
    }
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
  bool taken = false;
  std::string why = server ? CreateServerRepository(repo, uuidText, notifier, &taken)
                           : TqbCreateRepository(repo, uuidText, notifier);
  if (!why.empty()) {
    std::fprintf(stderr, "tqb repo init: %s\n", why.c_str());
    return 1;
  }
  TqbJson out;
  out["created"] = ReposRedactConnection(repo);
  out["uuid"] = uuidText;
  out["notifier"] = notifier != nullptr ? TqbJson(*notifier) : TqbJson(nullptr);
  std::printf("%s\n", out.dump(TqbJsonIndent(-1)).c_str());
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
    if (text[0] != '\0') uuid = TqbLatin1ToUtf8(text);  // read, but not a UUID
    why = TqbBindFailure(service, repo);
  }
  TqbJson out;
  out["bound"] = bound == 1;
  out["uuid"] = uuid;
  out["server"] = server;
  std::printf("%s\n", out.dump(TqbJsonIndent(-1)).c_str());
  if (!why.empty()) std::fprintf(stderr, "tqb repo show: %s\n", why.c_str());
  return bound == 1 ? 0 : 1;
}

const TqbCommand kRepoCommand(40, [](CLI::App& app, int* exitCode) {
  CLI::App* repo =
      app.add_subcommand("repo", "Create a repository, or see what a tool learns from one");
  repo->require_subcommand(1);

  CLI::App* init = repo->add_subcommand(
      "init",
      "Create a repository: dx$info with its UUID (fresh unless --uuid) and, with --notifier,\n"
      "the NOTIFIER item exactly as given, e.g. \"(HOST=127.0.0.1)(PORT=4222)\" (refused when a\n"
      "binding could not read a server from it); and an empty element-type dictionary.\n"
      "--repo PATH (or sqlite:PATH) makes a new SQLite file and never overwrites one;\n"
      "--repo postgresql://... makes the tables in that database, which must exist and have no\n"
      "dx$info yet (an existing dx$elemtype is kept).\n"
      "Prints {\"created\", \"uuid\", \"notifier\"}. Exit status: 0 created, 1 not, 2 usage "
      "error.");
  auto initPath = std::make_shared<std::string>();
  auto uuid = std::make_shared<std::string>();
  auto notifier = std::make_shared<std::string>();
  init->add_option("--repo", *initPath,
                   "the new repository: a file path, sqlite:PATH or postgresql://...")
      ->required();
  CLI::Option* uuidOpt =
      init->add_option("--uuid", *uuid, "the repository's UUID (36-character text)");
  CLI::Option* notifierOpt = init->add_option("--notifier", *notifier, "the NOTIFIER item's value");
  TqbAddJsonStyleFlags(init);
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
  TqbAddJsonStyleFlags(show);
  show->callback([=] { *exitCode = Show(*showRepo); });
});

}  // namespace
