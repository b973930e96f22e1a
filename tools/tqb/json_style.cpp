// The JSON style flags (json_style.h).
#include "json_style.h"

namespace {

int g_indent = -2;  // -2: the command's default

}  // namespace

void TqbAddJsonStyleFlags(CLI::App* cmd) {
  CLI::Option* compact = cmd->add_flag_callback(
      "--compact", [] { g_indent = -1; }, "print JSON on one line per object");
  CLI::Option* pretty = cmd->add_flag_callback(
      "--pretty", [] { g_indent = 2; }, "print JSON indented, for people");
  compact->excludes(pretty);
  pretty->excludes(compact);
}

// The flag callbacks set g_indent while the command line is parsed, so a call before that gets
// commandDefault. With --compact, a command default of 2 gives -1.
int TqbJsonIndent(int commandDefault) { return g_indent == -2 ? commandDefault : g_indent; }
