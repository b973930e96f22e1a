// The man pages and the shell completions, checked against tqb itself: the
// commands are walked through tqb's own completion, each command's options
// are read from its --help, and the completions are run in bash, zsh and
// fish as the shells load them. No list of commands or options is written
// here, so a command or an option added later is checked as it comes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/watch_support.h"

namespace {

using Words = std::vector<std::string>;

// Standard output of a shell command line.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

Words Lines(const std::string& text) {
  Words lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What tqb help --complete offers after words, values only.
Words Offered(const tqbtest::TempDir& dir, Words words) {
  words.insert(words.begin(), {"help", "--complete", "--"});
  Words values;
  for (const std::string& line : Lines(tqbtest::RunTqb(words, dir.Path()).out))
    values.push_back(line.substr(0, line.find('\t')));
  return values;
}

// Every command path below tqb, as tqb completes them.
std::vector<Words> CommandPaths(const tqbtest::TempDir& dir) {
  std::vector<Words> paths, pending = {{}};
  while (!pending.empty()) {
    Words path = pending.back();
    pending.pop_back();
    Words ask = path;
    ask.push_back("");
    for (const std::string& v : Offered(dir, ask)) {
      if (v.empty() || v[0] == ':' || v[0] == '-' || (path.empty() && v == "help")) continue;
      Words next = path;
      next.push_back(v);
      paths.push_back(next);
      pending.push_back(next);
    }
  }
  return paths;
}

// The options and positional names tqb PATH --help lists.
void HelpEntries(const std::string& help, Words* options, Words* positionals) {
  enum { kNone, kOptions, kPositionals } section = kNone;
  for (const std::string& line : Lines(help)) {
    if (line == "Options:" || line == "OPTIONS:") section = kOptions;
    else if (line == "Positionals:" || line == "POSITIONALS:") section = kPositionals;
    else if (line.empty() || line[0] != ' ') section = kNone;
    if (section == kNone || line.rfind("  ", 0) != 0 || line.size() < 3 || line[2] == ' ') continue;
    const std::string first = line.substr(2, line.find(' ', 2) - 2);
    if (section == kPositionals) {
      positionals->push_back(first);
      continue;
    }
    std::istringstream names(first);
    for (std::string name; std::getline(names, name, ',');) options->push_back(name);
  }
}

std::string RoffText(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out;
}

TEST(TqbDocs, EveryCommandHasAManPageWithEveryOptionAndItsExamples) {
  tqbtest::TempDir dir;
  const std::string man = dir.File("man");
  std::filesystem::create_directory(man);
  ASSERT_EQ(tqbtest::RunTqb({"help", "--man", man}, dir.Path()).status, 0);
  const std::vector<Words> paths = CommandPaths(dir);
  ASSERT_GE(paths.size(), 10u) << "the walk found too few commands";
  std::set<std::string> expectedFiles;
  for (const Words& path : paths) {
    std::string file = "tqb", spaced = "tqb";
    for (const std::string& w : path) file += "-" + w, spaced += " " + w;
    file += ".1";
    expectedFiles.insert(file);
    SCOPED_TRACE(file);
    const std::string page = tqbtest::ReadWholeFile(man + "/" + file);
    ASSERT_FALSE(page.empty()) << "no man page";
    Words helpArgs = path;
    helpArgs.push_back("--help");
    const std::string help = tqbtest::RunTqb(helpArgs, dir.Path()).out;
    Words options, positionals;
    HelpEntries(help, &options, &positionals);
    EXPECT_FALSE(options.empty()) << help;
    for (const std::string& o : options)
      EXPECT_NE(page.find("\\fB" + RoffText(o) + "\\fR"), std::string::npos) << "option " << o;
    for (const std::string& p : positionals)
      EXPECT_NE(page.find("\\fI" + RoffText(p) + "\\fR"), std::string::npos) << "argument " << p;
    // The examples of the help text (its indented lines) read the same on
    // the rendered page, character for character.
    const std::string shown = Shell("groff -man -Tutf8 -P-cbou -rLL=250n " + Quote(man + "/" + file) + " 2>&1");
    for (const std::string& line : Lines(help.substr(0, help.find("\nUsage:")))) {
      if (line.rfind("  ", 0) != 0) continue;
      EXPECT_NE(shown.find(line.substr(2)), std::string::npos) << "example not shown as written: " << line;
    }
  }
  // No page for a command that is not there.
  for (const auto& entry : std::filesystem::directory_iterator(man))
    EXPECT_EQ(expectedFiles.count(entry.path().filename().string()), 1u) << entry.path();
}

// The completion scripts as the shells run them, against this tqb: option
// values complete to the values (never to file names), commands and options
// to their names, and a path to the files there.
class TqbCompletionScripts : public testing::Test {
 protected:
  void SetUp() override {
    ::close(::open(dir_.File("somefile.db").c_str(), O_CREAT | O_WRONLY, 0600));
  }
  std::string Env() const {
    const std::string bin = std::filesystem::path(TQB_EXE).parent_path().string();
    return "cd " + Quote(dir_.Path()) + " && PATH=" + Quote(bin) + ":\"$PATH\" HOME=" + Quote(dir_.Path()) + " ";
  }
  static std::string Script(const char* name) { return std::string(TQB_SOURCE_DIR) + "/tools/tqb/" + name; }
  // bash: COMP_WORDS as bash splits the line (at "=" too), the cursor on
  // the last word.
  Words Bash(const Words& words) {
    std::string array;
    for (const std::string& w : words) array += " " + Quote(w);
    const std::string code = "source " + Quote(Script("tqb.bash-completion")) + "; COMP_WORDS=(tqb" + array +
                             "); COMP_CWORD=" + std::to_string(words.size()) +
                             "; _tqb; printf '%s\\n' \"${COMPREPLY[@]}\"";
    return Sorted(Lines(Shell(Env() + "bash --norc --noprofile -c " + Quote(code))));
  }
  // fish: its own completion of a command line.
  Words Fish(const std::string& line) {
    const std::string code = "source " + Quote(Script("tqb.fish")) + "; complete -C " + Quote(line);
    Words values;
    for (const std::string& l : Lines(Shell(Env() + "fish --no-config -c " + Quote(code))))
      values.push_back(l.substr(0, l.find('\t')));
    return Sorted(values);
  }
  // zsh: the script's function with the completion system's _describe
  // and _files standing in as recorders.
  Words Zsh(const Words& words) {
    std::string array;
    for (const std::string& w : words) array += " " + Quote(w);
    // _describe gets VALUE:DESCRIPTION entries, a colon in VALUE as "\:".
    const std::string code = std::string(R"(_describe() { local x y; for x in "${(@P)4}"; do)"
                                         R"( y=${x//\\:/$'\1'}; y=${y%%:*}; print -r -- "${y//$'\1'/:}"; done; };)"
                                         R"( _files() { print -r -- :files; };)") +
                             " source " + Quote(Script("tqb.zsh-completion")) + " >/dev/null 2>&1;" +
                             " words=(tqb" + array + "); CURRENT=${#words}; _tqb";
    return Sorted(Lines(Shell(Env() + "zsh -f -c " + Quote(code))));
  }
  static Words Sorted(Words w) {
    std::sort(w.begin(), w.end());
    w.erase(std::remove(w.begin(), w.end(), std::string()), w.end());
    return w;
  }
  tqbtest::TempDir dir_;
};

TEST_F(TqbCompletionScripts, BashCompletesValuesCommandsOptionsAndFiles) {
  EXPECT_EQ(Bash({"watch", "--format", ""}), (Words{"json", "text"}));
  EXPECT_EQ(Bash({"watch", "--format", "=", "j"}), (Words{"json"}));
  EXPECT_EQ(Bash({"watch", "--format", "="}), (Words{"json", "text"}));
  EXPECT_EQ(Bash({"settings", "set", "--type", "d"}), (Words{"dword"}));
  EXPECT_EQ(Bash({"se"}), (Words{"send", "settings"}));
  EXPECT_EQ(Bash({"send", "--time"}), (Words{"--timeout"}));
  EXPECT_EQ(Bash({"send", "--count", ""}), Words{});
  EXPECT_EQ(Bash({"send", "--repo", "some"}), (Words{"somefile.db"}));
}

TEST_F(TqbCompletionScripts, FishCompletesValuesCommandsOptionsAndFiles) {
  EXPECT_EQ(Fish("tqb watch --format "), (Words{"json", "text"}));
  EXPECT_EQ(Fish("tqb settings set --type d"), (Words{"dword"}));
  EXPECT_EQ(Fish("tqb se"), (Words{"send", "settings"}));
  EXPECT_EQ(Fish("tqb send --repo some"), (Words{"somefile.db"}));
}

TEST_F(TqbCompletionScripts, ZshCompletesValuesCommandsOptionsAndFiles) {
  EXPECT_EQ(Zsh({"watch", "--format", ""}), (Words{"json", "text"}));
  EXPECT_EQ(Zsh({"watch", "--format=j"}), (Words{"--format=json"}));
  EXPECT_EQ(Zsh({"settings", "set", "--type", "d"}), (Words{"dword"}));
  EXPECT_EQ(Zsh({"se"}), (Words{"send", "settings"}));
  EXPECT_EQ(Zsh({"send", "--repo", ""}), (Words{":files"}));
}

}  // namespace
