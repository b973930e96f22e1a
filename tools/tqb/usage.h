// How tqb presents its command line: the one-line summaries of --help, what
// it says when a command line names a command or an option that does not
// exist (with the nearest one that does), the readable range text of its
// number checks, and the environment variables that give defaults.
//
// Every command file adds its subcommand and options to one CLI11 app; the
// calls below work over that app afterwards, so a command gets all of this
// without code of its own. The help text stays each command's own
// description: --help lists its first sentence, `tqb help CMD` and
// `tqb CMD --help` the whole of it, and the man pages and completions
// (help_output.h) are made from the same app.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

// The environment variables that stand for an option left out, as NATS_URL
// does for the nats tools: TQB_REPO for --repo, TQB_SERVER for --server,
// TQB_NAME for --name.
struct TqbEnvDefault {
  const char* option;
  const char* variable;
};
const std::vector<TqbEnvDefault>& TqbEnvDefaults();

// The first sentence of a command's description: what --help lists.
std::string TqbSummary(const CLI::App& app);

// After every command is set up: one-line summaries in every subcommand
// list, range checks that say what they want in words, and the environment
// defaults above on every option of those names.
void TqbPrepareApp(CLI::App& app);

// The nearest of candidates to word (a prefix of one, or within a small
// edit distance), or "" when none is near enough to suggest.
std::string TqbNearest(const std::string& word, const std::vector<std::string>& candidates);

// When argv names, where a subcommand of app (or of one of its subcommands)
// is required, a word that is none of them, or ends where one is required,
// or uses an option that the command reached so far does not have: writes
// "tqb[ sub]: unknown command "word"; did you mean "x"? the commands are: ..."
// (or "a command is required; ...", or "unknown option "--x"; did you mean
// "--y"?") to standard error and returns true. false (nothing written) for
// any other command line.
bool TqbReportSubcommandError(const CLI::App& app, int argc, const char* const* argv);

// The option of app (or of the parents it falls through to) spelt name, or
// null.
const CLI::Option* TqbFindOption(const CLI::App& app, const std::string& name);
// Whether option takes a value after it (not a flag).
bool TqbTakesValue(const CLI::Option& option);
// Every visible subcommand of app, in the order of the help text.
std::vector<const CLI::App*> TqbSubcommands(const CLI::App& app);
