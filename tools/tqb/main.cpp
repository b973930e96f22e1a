// tqb: the broadcast service library's command-line tool for users, support
// staff and administrators.
#include <algorithm>

#include "command.h"
#include "help_output.h"
#include "tqbsvc/version.h"
#include "usage.h"

TqbCommand::TqbCommand(int order_, Setup setup_) : order(order_), setup(std::move(setup_)) {
  All().push_back(this);
}

std::vector<const TqbCommand*>& TqbCommand::All() {
  static std::vector<const TqbCommand*> commands;
  return commands;
}

int main(int argc, char** argv) {
  CLI::App app{"tqb: look inside broadcast messages and clipboard payloads, manage settings and "
               "repositories, and run tools that reach one another"};
  app.require_subcommand(1);
  // The tool is built from the same sources as the library it ships with.
  app.set_version_flag("--version", std::string("tqb ") + TQBSVC_VERSION_STRING,
                       "print the version and exit");
  int exitCode = 0;
  auto commands = TqbCommand::All();
  std::sort(commands.begin(), commands.end(),
            [](const TqbCommand* a, const TqbCommand* b) { return a->order < b->order; });
  for (const TqbCommand* c : commands) c->setup(app, &exitCode);
  TqbAddHelpCommand(app);
  // Named as users type it, whatever path started it (the help texts and
  // man pages show "tqb").
  app.name("tqb");
  TqbPrepareApp(app);
  const int helpStatus = TqbRunHelp(app, argc, argv);
  if (helpStatus >= 0) return helpStatus;
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() != 0 && TqbReportSubcommandError(app, argc, argv)) return 2;
    int rc = app.exit(e);
    // Usage errors exit with 2, as every subcommand documents.
    return rc == 0 ? 0 : 2;
  }
  return exitCode;
}
