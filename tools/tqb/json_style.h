// --compact and --pretty, for every command that prints JSON: one object on
// one line (for scripts and jq -c) or indented by two (for people). Each
// command keeps its own default (decoders indent, line-per-message output
// such as tqb watch is compact) and asks for the indent when it prints:
//
//   TqbAddJsonStyleFlags(cmd);                    // at setup
//   std::cout << out.dump(TqbJsonIndent(2));      // 2: this command's default
//
// The two flags exclude each other. The style is process-wide: tqb runs one
// command per process.
#pragma once

#include <CLI/CLI.hpp>

void TqbAddJsonStyleFlags(CLI::App* cmd);

// The indent for nlohmann::json::dump: -1 with --compact, 2 with --pretty,
// commandDefault otherwise.
int TqbJsonIndent(int commandDefault);
