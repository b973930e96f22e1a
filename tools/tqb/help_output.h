// `tqb help`: a command's whole help, and the documents made from the same
// CLI11 app as --help, so that none of them can fall behind the options:
//   tqb help [COMMAND [SUBCOMMAND]]   the help of that command (tqb CMD --help)
//   tqb help --man DIR                one man page per command and subcommand,
//                                     tqb-CMD.1 and tqb-CMD-SUB.1 (the build
//                                     installs them beside tqb.1)
//   tqb help --complete -- WORD...    the completions of the last WORD after
//                                     the others, one a line, "VALUE<TAB>what
//                                     it is"; the line ":files" asks the shell
//                                     to complete file names. The bash, zsh
//                                     and fish completions call this.
// Words naming no command get the same "unknown command ...; did you mean"
// as any other command line (usage.h).
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

// Adds the help command to app (for the help list and completion); argv is
// handled by TqbRunHelp before CLI11 parses anything.
void TqbAddHelpCommand(CLI::App& app);

// When argv[1] is "help": does what it asks and returns the exit status
// (0, 1 when a file cannot be written, 2 usage error). -1 otherwise.
int TqbRunHelp(CLI::App& app, int argc, const char* const* argv);

// The completions of words.back() after the words before it (words after
// "tqb"), as tqb help --complete prints them.
std::vector<std::string> TqbCompletions(const CLI::App& app, const std::vector<std::string>& words);

// The man page of one command (its path below tqb, e.g. {"clip", "copy"}).
std::string TqbManPage(const CLI::App& app, const std::vector<std::string>& path);
