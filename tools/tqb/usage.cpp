// The command line's presentation over the CLI11 app (usage.h). Nothing here
// knows a command: summaries come from the descriptions, suggestions from
// the names the app holds, so a command added later is covered as it is.
#include "usage.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

std::vector<std::string> Names(const std::vector<const CLI::App*>& apps) {
  std::vector<std::string> names;
  for (const CLI::App* a : apps) names.push_back(a->get_name());
  return names;
}

// Every spelling of every option a command line at app may use.
std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* a = &app; a != nullptr; a = a->get_fallthrough() ? a->get_parent() : nullptr) {
    for (const CLI::Option* o : a->get_options()) {
      for (const std::string& l : o->get_lnames()) names.push_back("--" + l);
      for (const std::string& s : o->get_snames()) names.push_back("-" + s);
    }
  }
  return names;
}

// Optimal string alignment distance: a swapped pair of letters ("verison")
// is one edit, as people mistype.
std::size_t Distance(const std::string& a, const std::string& b) {
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[n][m];
}

std::string StripDashes(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == '-') ++i;
  return s.substr(i);
}

// An option word as people write one: dashes, then a letter. "-1" and "-"
// are values.
bool LooksLikeOption(const std::string& word) {
  const std::string bare = StripDashes(word);
  return word.size() > 1 && word[0] == '-' && !bare.empty() &&
         std::isalpha(static_cast<unsigned char>(bare[0]));
}

// A positive-number check whose complaint names what it wants, instead of
// CLI11's range from the smallest double to the largest (309 digits).
std::string CheckPositive(std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || end == nullptr || *end != '\0' || !std::isfinite(value) || value <= 0)
    return "\"" + text + "\" is not a number above 0";
  return {};
}

// The first stop in text outside braces, brackets, parentheses and quotes (a JSON
// example's ": " ends no sentence); npos when there is none.
std::size_t FindOutside(const std::string& text, const std::string& stop) {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '{' || c == '[' || c == '(') ++depth;
    if ((c == '}' || c == ']' || c == ')') && depth > 0) --depth;
    if (depth == 0 && text.compare(i, stop.size(), stop) == 0) return i;
  }
  return std::string::npos;
}

// One line per subcommand in a subcommand list: the first sentence.
class SummaryFormatter : public CLI::Formatter {
 public:
  std::string make_subcommand(const CLI::App* sub) const override {
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_display_name(true), TqbSummary(*sub), column_width_);
    return out.str();
  }
};

void Prepare(CLI::App& app, const std::shared_ptr<CLI::FormatterBase>& formatter) {
  app.formatter(formatter);
  for (CLI::Option* option : app.get_options()) {
    for (const TqbEnvDefault& d : TqbEnvDefaults())
      if (option->check_lname(StripDashes(d.option)) && option->get_envname().empty())
        option->envname(d.variable);
    // CLI::PositiveNumber is known only by its description.
    for (int i = 0;; ++i) {
      CLI::Validator* v = nullptr;
      try {
        v = option->get_validator(i);
      } catch (const CLI::OptionNotFound&) {
        break;
      }
      if (v->get_description() == "POSITIVE") v->operation(CheckPositive).description("NUMBER>0");
    }
  }
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) Prepare(*sub, formatter);
}

const CLI::Option* FindBelow(const CLI::App& app, const std::string& name) {
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    const CLI::Option* o = sub->get_option_no_throw(name);
    if (o == nullptr) o = FindBelow(*sub, name);
    if (o != nullptr) return o;
  }
  return nullptr;
}

}  // namespace

const std::vector<TqbEnvDefault>& TqbEnvDefaults() {
  static const std::vector<TqbEnvDefault> defaults = {
      {"--repo", "TQB_REPO"}, {"--server", "TQB_SERVER"}, {"--name", "TQB_NAME"}};
  return defaults;
}

std::string TqbSummary(const CLI::App& app) {
  const std::string& d = app.get_description();
  // The first sentence: up to ". ", ": " or "; ", or the end of the first
  // line when a sentence ends there. A sentence that runs on past its line
  // is cut at a word so that the list stays one line each.
  const std::size_t newline = d.find('\n');
  std::string first = d.substr(0, newline);
  bool cut = false;
  for (const char* stop : {". ", ": ", "; "}) {
    const std::size_t at = FindOutside(first, stop);
    if (at != std::string::npos) {
      first.resize(at);
      cut = true;
    }
  }
  const bool runsOn = !cut && newline != std::string::npos && !first.empty() &&
                      std::string(".;:").find(first.back()) == std::string::npos;
  const auto stripEnd = [&first] {
    while (!first.empty() && std::string(".:;, ").find(first.back()) != std::string::npos) first.pop_back();
  };
  stripEnd();
  constexpr std::size_t kWidth = 80;
  const std::size_t paren = first.find(" (");
  if (runsOn) {
    // The sentence goes on past its line: up to its first aside, or its
    // last clause that is whole.
    const std::size_t comma = first.rfind(", ");
    if (paren != std::string::npos) first.resize(paren);
    else if (comma != std::string::npos) first.resize(comma);
    stripEnd();
  } else if (first.size() > kWidth) {
    // Too long: without its asides, then at the last word that fits.
    for (std::size_t open; (open = first.find(" (")) != std::string::npos;) {
      const std::size_t close = first.find(')', open);
      if (close == std::string::npos) break;
      first.erase(open, close + 1 - open);
    }
    if (first.size() > kWidth) {
      first.resize(first.rfind(' ', kWidth));
      first += "...";
    }
  }
  return first;
}

void TqbPrepareApp(CLI::App& app) {
  Prepare(app, std::make_shared<SummaryFormatter>());
  app.footer("Run \"tqb help COMMAND\" (or tqb COMMAND --help) for a command's options and details.");
}

std::string TqbNearest(const std::string& word, const std::vector<std::string>& candidates) {
  const std::string bare = StripDashes(word);
  if (bare.empty()) return {};
  std::string best;
  std::size_t bestDistance = std::max<std::size_t>(1, bare.size() / 3) + 1;
  for (const std::string& c : candidates) {
    const std::string cb = StripDashes(c);
    // A beginning of one name ("--rep", "-v" for --version) is that name,
    // when no other name begins so.
    if (cb.size() > bare.size() && cb.compare(0, bare.size(), bare) == 0) {
      const bool unique =
          std::count_if(candidates.begin(), candidates.end(), [&](const std::string& o) {
            const std::string ob = StripDashes(o);
            return ob.compare(0, bare.size(), bare) == 0;
          }) == 1;
      if (unique) return c;
    }
    const std::size_t dist = Distance(bare, cb);
    if (dist < bestDistance) {
      bestDistance = dist;
      best = c;
    }
  }
  return best;
}

const CLI::Option* TqbFindOption(const CLI::App& app, const std::string& name) {
  for (const CLI::App* a = &app; a != nullptr; a = a->get_fallthrough() ? a->get_parent() : nullptr) {
    const CLI::Option* option = a->get_option_no_throw(name);
    if (option != nullptr) return option;
  }
  return nullptr;
}

bool TqbTakesValue(const CLI::Option& option) {
  return option.get_items_expected_max() > 0 && option.get_type_size_max() > 0;
}

std::vector<const CLI::App*> TqbSubcommands(const CLI::App& app) {
  return app.get_subcommands([](const CLI::App* sub) { return !sub->get_group().empty(); });
}

bool TqbReportSubcommandError(const CLI::App& app, int argc, const char* const* argv) {
  const CLI::App* current = &app;
  std::string path = "tqb";
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") return false;
    if (LooksLikeOption(word)) {
      // An option of the command reached so far; skip its value when it
      // takes one and it is not written --name=value.
      const std::string name = word.substr(0, word.find('='));
      const CLI::Option* option = TqbFindOption(*current, name);
      // An option of a subcommand written before it ("settings --machine
      // get") is not mistyped: CLI11 says what is wrong with it.
      if (option == nullptr) option = FindBelow(*current, name);
      if (option == nullptr) {
        const std::string near = TqbNearest(name, OptionNames(*current));
        std::fprintf(stderr, "%s: unknown option \"%s\"%s\n", path.c_str(), name.c_str(),
                     near.empty() ? "" : ("; did you mean \"" + near + "\"?").c_str());
        return true;
      }
      if (word.find('=') == std::string::npos && TqbTakesValue(*option)) ++i;
      continue;
    }
    const auto subcommands = TqbSubcommands(*current);
    if (subcommands.empty()) continue;
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : subcommands)
      if (sub->check_name(word)) next = sub;
    if (next == nullptr) {
      if (current->get_require_subcommand_min() == 0) continue;
      const std::string near = TqbNearest(word, Names(subcommands));
      std::fprintf(stderr, "%s: unknown command \"%s\"; %sthe commands are: %s\n", path.c_str(),
                   word.c_str(), near.empty() ? "" : ("did you mean \"" + near + "\"? ").c_str(),
                   Join(Names(subcommands)).c_str());
      return true;
    }
    current = next;
    path += " " + next->get_name();
  }
  if (current->get_require_subcommand_min() == 0) return false;
  std::fprintf(stderr, "%s: a command is required; the commands are: %s\n", path.c_str(),
               Join(Names(TqbSubcommands(*current))).c_str());
  return true;
}
