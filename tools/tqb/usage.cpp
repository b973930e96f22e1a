/*
 * Walks argv from the root app downwards, using the option and subcommand definitions CLI11 holds
 * rather than the results of a parse. Each matched word moves the walk one level down and extends
 * the path that prefixes the message.
 */
#include "usage.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Names(const std::vector<const CLI::App*>& subcommands) {
  std::string names;
  for (const CLI::App* sub : subcommands) names += (names.empty() ? "" : ", ") + sub->get_name();
  return names;
}

}  // namespace

bool TqbReportSubcommandError(const CLI::App& app, int argc, const char* const* argv) {
  const CLI::App* current = &app;
  std::string path = "tqb";
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return false;
    if (!word.empty() && word[0] == '-') {
      // An option of the command reached so far; skip its value when it
      // takes one and it is not written --name=value.
      const CLI::Option* option = current->get_option_no_throw(word.substr(0, word.find('=')));
      // A plain flag has type size 0, so in "--flag sub" the word sub is still checked as a
      // command.
      if (option != nullptr && word.find('=') == std::string::npos &&
          option->get_items_expected_max() > 0 && option->get_type_size_max() > 0)
        ++i;
      continue;
    }
    // The accept-all filter matters: without a filter, CLI11 returns the subcommands already
    // parsed, not those defined.
    const auto subcommands = current->get_subcommands([](const CLI::App*) { return true; });
    // A command with no subcommands takes this word as an ordinary argument.
    if (subcommands.empty()) return false;
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : subcommands)
      if (sub->check_name(word)) next = sub;
    if (next == nullptr) {
      // With subcommands optional here, the word may be a positional, so it is not reported.
      if (current->get_require_subcommand_min() == 0) return false;
      std::fprintf(stderr, "%s: unknown command \"%s\"; the commands are: %s\n", path.c_str(),
                   word.c_str(), Names(subcommands).c_str());
      return true;
    }
    current = next;
    path += " " + next->get_name();
  }
  if (current->get_require_subcommand_min() == 0) return false;
  std::fprintf(stderr, "%s: a command is required; the commands are: %s\n", path.c_str(),
               Names(current->get_subcommands([](const CLI::App*) { return true; })).c_str());
  return true;
}
