// Subcommands of tqb register themselves: each cmd_*.cpp defines one static
// TqbCommand, and main() adds every registered command to the CLI11 app.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <vector>

struct TqbCommand {
  // Adds the subcommand (and its own subcommands and callbacks) to app.
  // The callback sets *exitCode to what tqb exits with.
  using Setup = std::function<void(CLI::App& app, int* exitCode)>;

  TqbCommand(int order, Setup setup);

  static std::vector<const TqbCommand*>& All();

  int order;  // position in the help text
  Setup setup;
};
