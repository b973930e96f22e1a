// `tqb help` and the man pages (help_output.h). A man page is written from
// the command's CLI11 description and options: the description's lines
// indented by two spaces or more are examples, kept as they are (no fill);
// every other line is text that roff may fill.
#include "help_output.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tqbsvc/version.h"
#include "usage.h"

namespace {

// The app at path below app, or null with *unknown the first word that
// names none (and *at the command it was looked for in).
const CLI::App* Find(const CLI::App& app, const std::vector<std::string>& path, std::string* unknown,
                     const CLI::App** at) {
  // An empty path skips the loop and yields app itself, which is how the root command gets its
  // page and help. unknown and at are written only on failure, so callers read them only after a
  // null result.
  const CLI::App* current = &app;
  for (const std::string& word : path) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : TqbSubcommands(*current))
      if (sub->check_name(word)) next = sub;
    if (next == nullptr) {
      *unknown = word;
      *at = current;
      return nullptr;
    }
    current = next;
  }
  return current;
}

// The separator decides the use: for {"msg", "decode"}, "-" gives the page name tqb-msg-decode and
// " " gives the command line tqb msg decode. An empty path gives just "tqb".
std::string Chain(const std::vector<std::string>& path, const char* separator) {
  std::string out = "tqb";
  for (const std::string& p : path) out += separator + p;
  return out;
}

// Text for roff: a backslash is \e, a hyphen \-, and a line that would
// start with a control character is guarded by \&.
std::string Roff(const std::string& text) {
  // Takes plain text only: a font code such as \fB passed in would have its backslash escaped and
  // be printed, so callers add those codes outside the call.
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  // Added after the loop so that its own backslash is not escaped. Only the start of the whole
  // string is guarded, so longer texts are split into lines first where each line needs it.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void Description(std::ostringstream& out, const std::string& text) {
  std::istringstream in(text);
  std::string line;
  // Whether an example block is open. Markup is written only when this changes, so a run of
  // indented lines shares one .nf block; an empty line counts as text and ends it.
  bool example = false;
  while (std::getline(in, line)) {
    const bool indented = line.rfind("  ", 0) == 0;
    if (indented && !example) out << ".PP\n.RS 4\n.nf\n";
    if (!indented && example) out << ".fi\n.RE\n.PP\n";
    example = indented;
    // Only two spaces are removed, so deeper indentation inside an example survives.
    out << Roff(indented ? line.substr(2) : line) << "\n";
  }
  // A text that ends in an example has no following line to close the block.
  if (example) out << ".fi\n.RE\n";
}

std::string OptionSynopsis(const CLI::Option& o) {
  std::string names;
  for (const std::string& s : o.get_snames()) names += (names.empty() ? "" : ", ") + ("\\fB\\-" + s + "\\fR");
  // Long names go through Roff because they can hold hyphens themselves: then-log becomes
  // \-\-then\-log.
  for (const std::string& l : o.get_lnames())
    names += (names.empty() ? "" : ", ") + ("\\fB" + Roff("--" + l) + "\\fR");
  if (TqbTakesValue(o)) names += " \\fI" + Roff(o.get_type_name()) + "\\fR";
  return names;
}

// Returns the notes with a leading space, as in " (required; may be repeated)", or an empty
// string, so the caller can append the result directly to the name.
std::string OptionNotes(const CLI::Option& o) {
  std::vector<std::string> notes;
  if (o.get_required()) notes.push_back("required");
  if (!o.get_default_str().empty()) notes.push_back("default " + o.get_default_str());
  if (!o.get_envname().empty()) notes.push_back("default from $" + o.get_envname());
  const bool many = o.get_items_expected_max() > 1 || o.get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll;
  // For positionals the synopsis shows repetition with "..." instead.
  if (many && !o.get_positional()) notes.push_back("may be repeated");
  std::string out;
  for (const std::string& n : notes) out += (out.empty() ? " (" : "; ") + n;
  return out.empty() ? out : out + ")";
}

int WriteManPages(const CLI::App& app, const std::string& dir) {
  // Depth-first walk with an explicit stack. The empty path only starts it and is not added to
  // all, so pages are written for subcommands at every depth but not for tqb itself.
  std::vector<std::vector<std::string>> pending = {{}}, all;
  while (!pending.empty()) {
    std::vector<std::string> path = pending.back();
    pending.pop_back();
    std::string unknown;
    const CLI::App* at = nullptr;
    // Paths are built from names that TqbSubcommands returned, so the lookup succeeds and cmd is
    // used without a null test.
    const CLI::App* cmd = Find(app, path, &unknown, &at);
    if (!path.empty()) all.push_back(path);
    for (const CLI::App* sub : TqbSubcommands(*cmd)) {
      if (sub->get_name() == "help") continue;
      auto next = path;
      next.push_back(sub->get_name());
      pending.push_back(next);
    }
  }
  for (const auto& path : all) {
    const std::string file = dir + "/" + Chain(path, "-") + ".1";
    std::ofstream out(file);
    out << TqbManPage(app, path);
    // Also catches a file that could not be opened, since writing to a failed stream leaves it
    // failed. The directory must exist already, and pages written before the failure stay.
    if (!out) {
      std::fprintf(stderr, "tqb help: cannot write %s\n", file.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

void TqbAddHelpCommand(CLI::App& app) {
  CLI::App* help = app.add_subcommand(
      "help",
      "Show a command's whole help: tqb help COMMAND [SUBCOMMAND] (the same as tqb COMMAND --help).");
  // TqbRunHelp does the work from the raw arguments; this entry puts help among the subcommands,
  // and extras let command names follow it without a parse error.
  help->allow_extras();
}

std::string TqbManPage(const CLI::App& app, const std::vector<std::string>& path) {
  std::string unknown;
  const CLI::App* at = nullptr;
  const CLI::App* cmd = Find(app, path, &unknown, &at);
  if (cmd == nullptr) return {};
  const std::string name = Chain(path, "-");
  std::ostringstream out;
  out << ".\\\" Made by tqb help --man from tqb's own help text.\n";
  out << ".TH " << Roff(Upper(name)) << " 1 \"\" \"tqb " << TQBSVC_VERSION_STRING << "\" \"User Commands\"\n";
  out << ".SH NAME\n" << Roff(name) << " \\- " << Roff(TqbSummary(*cmd)) << "\n";
  out << ".SH SYNOPSIS\n.B " << Roff(Chain(path, " ")) << "\n";
  // An empty group hides an option, as with --then-log of tqb watch, so hidden options stay out of
  // the synopsis and the lists below.
  const auto options = cmd->get_options([](const CLI::Option* o) { return !o->get_group().empty(); });
  const auto subs = TqbSubcommands(*cmd);
  if (!options.empty()) out << "[\\fIOPTIONS\\fR]";
  if (!subs.empty()) out << " \\fICOMMAND\\fR";
  for (const CLI::Option* o : options)
    if (o->get_positional())
      out << " " << (o->get_required() ? "" : "[") << "\\fI" << Roff(o->get_name(true)) << "\\fR"
          << (o->get_items_expected_max() > 1 ? "..." : "") << (o->get_required() ? "" : "]");
  out << "\n.SH DESCRIPTION\n";
  Description(out, cmd->get_description());
  bool anyPositional = false;
  for (const CLI::Option* o : options) anyPositional = anyPositional || o->get_positional();
  if (anyPositional) {
    out << ".SH ARGUMENTS\n";
    for (const CLI::Option* o : options) {
      if (!o->get_positional()) continue;
      out << ".TP\n\\fI" << Roff(o->get_name(true)) << "\\fR" << OptionNotes(*o) << "\n"
          << Roff(o->get_description()) << "\n";
    }
  }
  out << ".SH OPTIONS\n";
  for (const CLI::Option* o : options) {
    if (o->get_positional()) continue;
    out << ".TP\n" << OptionSynopsis(*o) << OptionNotes(*o) << "\n";
    std::string text = o->get_description();
    // A multi-line option text keeps its lines.
    std::istringstream in(text);
    std::string line;
    bool firstLine = true;
    while (std::getline(in, line)) {
      // Without an explicit break roff would fill the lines into one paragraph.
      if (!firstLine) out << ".br\n";
      out << Roff(line) << "\n";
      firstLine = false;
    }
  }
  if (!subs.empty()) {
    out << ".SH COMMANDS\n";
    for (const CLI::App* sub : subs) {
      auto subPath = path;
      subPath.push_back(sub->get_name());
      out << ".TP\n.B " << Roff(sub->get_name()) << "\n" << Roff(TqbSummary(*sub)) << "; see \\fB"
          << Roff(Chain(subPath, "-")) << "\\fR(1).\n";
    }
  }
  out << ".SH SEE ALSO\n\\fBtqb\\fR(1)";
  // For tqb-msg-decode this adds tqb-msg(1). A one-word path has tqb as its parent, which is
  // listed already.
  if (path.size() > 1) {
    auto parent = path;
    parent.pop_back();
    out << ", \\fB" << Roff(Chain(parent, "-")) << "\\fR(1)";
  }
  out << "\n";
  return out.str();
}

int TqbRunHelp(CLI::App& app, int argc, const char* const* argv) {
  // -1 means that this is no help call and nothing was printed; other results are exit statuses.
  // Only the first argument counts.
  if (argc < 2 || std::string(argv[1]) != "help") return -1;
  std::vector<std::string> words(argv + 2, argv + argc);
  if (!words.empty() && words[0] == "--man") {
    if (words.size() != 2) {
      std::fprintf(stderr, "tqb help: --man takes one directory\n");
      return 2;
    }
    return WriteManPages(app, words[1]);
  }
  if (!words.empty() && words[0] == "--complete") {
    words.erase(words.begin());
    // The separator lets the words to complete begin with a dash: "--complete -- watch --fo"
    // leaves {"watch", "--fo"}. Only the first "--" is dropped, since a later one belongs to the
    // command line being completed.
    if (!words.empty() && words[0] == "--") words.erase(words.begin());
    // The last word is the one being completed, so no words at all means completing an empty one.
    if (words.empty()) words.emplace_back();
    for (const std::string& line : TqbCompletions(app, words)) std::printf("%s\n", line.c_str());
    return 0;
  }
  std::string unknown;
  const CLI::App* at = nullptr;
  const CLI::App* cmd = Find(app, words, &unknown, &at);
  if (cmd == nullptr) {
    // The usual complaint, with its suggestion and the list of commands.
    std::vector<const char*> args = {"tqb"};
    for (const std::string& w : words) {
      // The pointers refer to the strings in words, which must stay unchanged until the report is
      // done.
      args.push_back(w.c_str());
      if (w == unknown) break;
    }
    if (!TqbReportSubcommandError(app, static_cast<int>(args.size()), args.data()))
      std::fprintf(stderr, "tqb help: no command \"%s\"\n", unknown.c_str());
    return 2;
  }
  // The usage line needs the words before the command: for "msg decode" the prefix is "tqb msg",
  // and help() adds the command's own name.
  std::vector<std::string> parents(words.begin(), words.end());
  if (!parents.empty()) parents.pop_back();
  std::fputs(cmd->help(words.empty() ? "" : Chain(parents, " ")).c_str(), stdout);
  return 0;
}
