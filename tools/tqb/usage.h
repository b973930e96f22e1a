// What tqb says when the command line names a subcommand that does not
// exist, or none where one is needed. CLI11 reports "A subcommand is required" for `tqb bogus`,
// which sends a user looking for a missing word instead of the misspelt one.
#pragma once

#include <CLI/CLI.hpp>

// When argv names, where a subcommand of app (or of one of its subcommands)
// is required, a word that is none of them, or ends where one is required:
// writes "tqb[ sub]: unknown command "word"; the commands are: ..." (or "a
// command is required; the commands are: ...") to standard error and
// returns true. false (nothing written) for any other command line.
bool TqbReportSubcommandError(const CLI::App& app, int argc, const char* const* argv);
