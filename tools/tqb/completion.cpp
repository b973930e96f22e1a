// Completion candidates from the CLI11 app (help_output.h): the shells'
// scripts only pass the words and show what comes back, so commands,
// options and their values complete as --help lists them. A value that
// the option's check names ("TEXT:{json,text}") completes to those words;
// a number completes to nothing; any other value, and a positional
// argument, to file names.
#include <cctype>
#include <string>
#include <vector>

#include "help_output.h"
#include "usage.h"

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The first line of a text, with tabs as spaces (a tab ends the value).
std::string Line(const std::string& text) {
  std::string out = text.substr(0, text.find('\n'));
  for (char& c : out)
    if (c == '\t') c = ' ';
  return out;
}

void ValueCandidates(const CLI::Option& option, const std::string& cur, std::vector<std::string>* out) {
  const std::string type = option.get_type_name();
  const std::size_t open = type.find('{'), close = type.find('}');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    const std::string list = type.substr(open + 1, close - open - 1);
    std::size_t start = 0;
    while (start <= list.size()) {
      std::size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      const std::string value = list.substr(start, comma - start);
      if (!value.empty() && StartsWith(value, cur)) out->push_back(value + "\t");
      start = comma + 1;
    }
    return;
  }
  if (StartsWith(type, "INT") || StartsWith(type, "UINT") || StartsWith(type, "FLOAT") ||
      StartsWith(type, "NUMBER"))
    return;
  out->push_back(":files");
}

}  // namespace

std::vector<std::string> TqbCompletions(const CLI::App& app, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  const std::string cur = words.empty() ? std::string() : words.back();
  const CLI::App* current = &app;
  bool helpPath = false;  // after "tqb help": command names only
  bool positionalOnly = false;
  const CLI::Option* pendingValue = nullptr;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (pendingValue != nullptr) {
      pendingValue = nullptr;
      continue;
    }
    if (w == "--") {
      positionalOnly = true;
      continue;
    }
    if (!positionalOnly && w.size() > 1 && w[0] == '-') {
      const CLI::Option* o = TqbFindOption(*current, w.substr(0, w.find('=')));
      if (o != nullptr && w.find('=') == std::string::npos && TqbTakesValue(*o)) pendingValue = o;
      continue;
    }
    if (!helpPath && current == &app && w == "help") {
      helpPath = true;
      continue;
    }
    for (const CLI::App* sub : TqbSubcommands(*current)) {
      if (sub->check_name(w)) {
        current = sub;
        break;
      }
    }
  }
  if (pendingValue != nullptr) {
    ValueCandidates(*pendingValue, cur, &out);
    return out;
  }
  if (!helpPath && !positionalOnly && StartsWith(cur, "-")) {
    // --name=value: the values of --name.
    const std::size_t eq = cur.find('=');
    if (eq != std::string::npos) {
      const CLI::Option* o = TqbFindOption(*current, cur.substr(0, eq));
      if (o != nullptr && TqbTakesValue(*o)) {
        std::vector<std::string> values;
        ValueCandidates(*o, cur.substr(eq + 1), &values);
        for (const std::string& v : values)
          out.push_back(v == ":files" ? v : cur.substr(0, eq + 1) + v);
      }
      return out;
    }
    for (const CLI::App* a = current; a != nullptr; a = a->get_fallthrough() ? a->get_parent() : nullptr) {
      for (const CLI::Option* o : a->get_options([](const CLI::Option* o) { return !o->get_group().empty(); })) {
        for (const std::string& l : o->get_lnames())
          if (StartsWith("--" + l, cur)) out.push_back("--" + l + "\t" + Line(o->get_description()));
        for (const std::string& s : o->get_snames())
          if (StartsWith("-" + s, cur) && cur.size() <= 2) out.push_back("-" + s + "\t" + Line(o->get_description()));
      }
    }
    return out;
  }
  const auto subs = TqbSubcommands(*current);
  for (const CLI::App* sub : subs)
    if (StartsWith(sub->get_name(), cur) && !(helpPath && sub->get_name() == "help"))
      out.push_back(sub->get_name() + "\t" + TqbSummary(*sub));
  if (subs.empty() && !helpPath) {
    bool positional = false;
    for (const CLI::Option* o : current->get_options()) positional = positional || o->get_positional();
    if (positional) out.push_back(":files");
  }
  return out;
}
