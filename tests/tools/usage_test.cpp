// What tqb says when a command line names no command, or one that is not
// there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/watch_support.h"

namespace {

// Checks the command line of tqb from outside: usage errors, help, defaults from the environment,
// shell completion, man pages and JSON layout. Each test makes its own TempDir and starts tqb as a
// child process, then judges it by exit status and by text found in its output, so rewording a
// message or help text can fail a test here. Status 2 stands for a command line that was refused,
// 1 for one that was accepted but whose work failed. RunTqb keeps standard error in one file of
// the directory it is given, rewritten by each run and read back before it returns, so runs
// sharing a directory must follow one another.
TEST(TqbUsage, UnknownOrMissingCommandsAreNamedWithTheChoices) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
    // A fragment of the list of commands, matched as one contiguous piece. A command added between
    // two of those named here fails the case even when the message is right.
    const char* choices;
  };
  // The empty list runs tqb with no arguments at all. In the settings case an option stands before
  // the bad word, which must still be reported as the command. The "setings" case checks only the
  // suggestion, not the words before it.
  const Case cases[] = {
      {{"bogus"}, "tqb: unknown command \"bogus\"", "msg, clip, repo, watch, send"},
      {{"msg", "bogus"}, "tqb msg: unknown command \"bogus\"", "encode, decode"},
      {{"settings", "--machine", "bogus"}, "tqb settings: unknown command \"bogus\"", "get, set"},
      {{}, "tqb: a command is required", "msg, clip"},
      {{"sned"}, "tqb: unknown command \"sned\"; did you mean \"send\"?", "msg, clip"},
      {{"clip", "cpy"}, "tqb clip: unknown command \"cpy\"; did you mean \"copy\"?", "encode, decode"},
      {{"help", "setings"}, "did you mean \"settings\"?", "msg, clip"},
      {{"repo"}, "tqb repo: a command is required", "init, show"},
  };
  tqbtest::TempDir dir;
  for (const Case& c : cases) {
    // The checks below are the same lines for every case, so the trace is what tells which
    // arguments failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = tqbtest::RunTqb(c.args, dir.Path());
    // RunTqb gives -1 for a process that ended by a signal and -2 for one still running at the
    // time limit, so a crash or a hang cannot pass for a usage error.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.choices), std::string::npos) << r.err;
  }
  // Other usage errors keep their own words.
  auto r = tqbtest::RunTqb({"repo", "init"}, dir.Path());
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--repo is required"), std::string::npos) << r.err;
}

// A mistyped option is named, with the option meant, instead of a complaint
// about a command or an option that is missing.
TEST(TqbUsage, MistypedOptionsAreNamedWithTheNearestOne) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  // With --rep the required --repo is missing as well, yet the unknown option must be what is
  // reported. The last case ends in a line end straight after the closing quote, which proves that
  // no suggestion follows when nothing is near.
  const Case cases[] = {
      {{"-v"}, "tqb: unknown option \"-v\"; did you mean \"--version\"?"},
      {{"--verison"}, "tqb: unknown option \"--verison\"; did you mean \"--version\"?"},
      {{"send", "--rep", "r.db", "--name", "n", "1:12"},
       "tqb send: unknown option \"--rep\"; did you mean \"--repo\"?"},
      {{"watch", "--repo", "r.db", "--name", "n", "--fromat", "text"},
       "tqb watch: unknown option \"--fromat\"; did you mean \"--format\"?"},
      {{"send", "--repo", "r.db", "--zzzzzz"}, "tqb send: unknown option \"--zzzzzz\"\n"},
  };
  tqbtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = tqbtest::RunTqb(c.args, dir.Path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
}

// --help lists one line a command; the whole text is tqb help CMD, the same
// as tqb CMD --help.
TEST(TqbUsage, HelpListsOneLineACommandAndHelpCmdGivesTheWhole) {
  tqbtest::TempDir dir;
  auto top = tqbtest::RunTqb({"--help"}, dir.Path());
  ASSERT_EQ(top.status, 0) << top.err;
  // Without the heading, find gives npos and substr throws, which fails the test. The first
  // getline below then drops the heading's own line.
  std::istringstream lines(top.out.substr(top.out.find("Subcommands:")));
  std::string line;
  std::getline(lines, line);
  std::vector<std::string> listed;
  // Reading stops at the first blank line, so the commands must form one block directly under the
  // heading.
  while (std::getline(lines, line) && !line.empty()) {
    // A command's name at two spaces; nothing continues it on a line of its own.
    ASSERT_EQ(line.rfind("  ", 0), 0u) << line;
    ASSERT_NE(line[2], ' ') << "a continued line: " << line;
    EXPECT_LE(line.size(), 120u) << line;
    // For "  send  Text" the next space is at 6, and 6 - 2 = 4 characters from position 2 give
    // "send". A line with a name alone works too, since substr stops at the end of the string.
    listed.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  // Only these names must be present; further commands in the list do no harm.
  for (const char* cmd : {"msg", "clip", "repo", "watch", "send", "settings", "notifier", "demo", "help"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), cmd), listed.end()) << cmd;
  EXPECT_NE(top.out.find("tqb help COMMAND"), std::string::npos);

  // One command at the top level and one nested: the second compares "help clip copy" with "clip
  // copy --help".
  for (const std::vector<std::string>& path : std::vector<std::vector<std::string>>{{"send"}, {"clip", "copy"}}) {
    std::vector<std::string> help = {"help"}, dash = path;
    help.insert(help.end(), path.begin(), path.end());
    dash.push_back("--help");
    auto a = tqbtest::RunTqb(help, dir.Path());
    auto b = tqbtest::RunTqb(dash, dir.Path());
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
  }
  // Equal outputs could both be empty, so the text itself is looked at here.
  auto send = tqbtest::RunTqb({"help", "send"}, dir.Path());
  EXPECT_NE(send.out.find("Usage: tqb send"), std::string::npos) << send.out;
  EXPECT_NE(send.out.find("Exit status:"), std::string::npos) << send.out;
}

// A number that must be above 0 says so, not the range of a double.
TEST(TqbUsage, ARangeSaysWhatItWants) {
  tqbtest::TempDir dir;
  // "-1" begins like an option but must be read as the value of --timeout, and a word that is no
  // number gets the same message as one out of range.
  for (const char* value : {"-1", "0", "soon"}) {
    auto r = tqbtest::RunTqb({"send", "--repo", "r.db", "--name", "n", "--timeout", value, "1:12"}, dir.Path());
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string("--timeout: \"") + value + "\" is not a number above 0"), std::string::npos)
        << r.err;
    // The largest double, written out in full, begins with these digits.
    EXPECT_EQ(r.err.find("179769"), std::string::npos) << r.err;
  }
}

// TQB_REPO, TQB_NAME and TQB_SERVER stand for options left out; an option
// given wins.
TEST(TqbUsage, TheEnvironmentGivesDefaults) {
  tqbtest::TempDir dir;
  const std::string repo = dir.Path() + "/r.db";
  ASSERT_EQ(tqbtest::RunTqb({"repo", "init", "--repo", repo}, dir.Path()).status, 0);
  // A child inherits the environment of the test program, so this expects TQB_REPO to be unset
  // there.
  auto bare = tqbtest::RunTqb({"repo", "show"}, dir.Path());
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("--repo is required"), std::string::npos) << bare.err;
  // The time limit is the default, spelled out only to reach the env parameter. The variables are
  // set in the child after the fork, so they do not leak into later runs.
  auto fromEnv = tqbtest::RunTqb({"repo", "show"}, dir.Path(), 30000, {{"TQB_REPO", repo}});
  EXPECT_EQ(fromEnv.status, 0) << fromEnv.err;
  EXPECT_NE(fromEnv.out.find("\"uuid\""), std::string::npos) << fromEnv.out;
  // The directory "none" does not exist, so the option given must fail with 1. Had TQB_REPO won,
  // the run would have succeeded as the one above did.
  auto given = tqbtest::RunTqb({"repo", "show", "--repo", dir.Path() + "/none/x.db"}, dir.Path(), 30000,
                               {{"TQB_REPO", repo}});
  EXPECT_EQ(given.status, 1) << given.out;
  // A send with everything from the environment gets past its usage checks
  // to the server it was told of (nothing listens there).
  auto send = tqbtest::RunTqb({"send", "--timeout", "1", "1:12"}, dir.Path(), 30000,
                              {{"TQB_REPO", repo}, {"TQB_NAME", "envtool"}, {"TQB_SERVER", "127.0.0.1:1"}});
  EXPECT_EQ(send.status, 1) << send.err;
  EXPECT_EQ(send.err.find("required"), std::string::npos) << send.err;
  auto help = tqbtest::RunTqb({"help", "send"}, dir.Path());
  for (const char* env : {"TQB_REPO", "TQB_NAME", "TQB_SERVER"})
    EXPECT_NE(help.out.find(env), std::string::npos) << env;
}

// Returns the candidates for the last of words, in the order tqb prints them; an empty last word
// means nothing is typed yet. The "--" put in front keeps words such as "--re" from being read as
// options of help itself: {"send", "--re"} runs "help --complete -- send --re".
std::vector<std::string> Complete(const tqbtest::TempDir& dir, std::vector<std::string> words) {
  words.insert(words.begin(), {"help", "--complete", "--"});
  auto r = tqbtest::RunTqb(words, dir.Path());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got;
  std::istringstream in(r.out);
  // Whatever follows a tab is dropped; a line without one is kept whole, because find then gives
  // npos.
  for (std::string line; std::getline(in, line);) got.push_back(line.substr(0, line.find('\t')));
  return got;
}

// What the shells' completions show comes from tqb: commands, options, and
// the values an option's check names; numbers complete to nothing, paths to
// file names.
TEST(TqbUsage, CompletionOffersCommandsOptionsAndValues) {
  using V = std::vector<std::string>;
  tqbtest::TempDir dir;
  // Whole vectors are compared, so an extra candidate or another order fails as well.
  EXPECT_EQ(Complete(dir, {"se"}), (V{"send", "settings"}));
  EXPECT_EQ(Complete(dir, {"settings", "ex"}), (V{"export"}));
  EXPECT_EQ(Complete(dir, {"help", "cl"}), (V{"clip"}));
  EXPECT_EQ(Complete(dir, {"watch", "--format", ""}), (V{"json", "text"}));
  EXPECT_EQ(Complete(dir, {"watch", "--format", "t"}), (V{"text"}));
  // Option and value are a single word here, so the candidate repeats the "--format=" part.
  EXPECT_EQ(Complete(dir, {"watch", "--format=j"}), (V{"--format=json"}));
  EXPECT_EQ(Complete(dir, {"settings", "set", "--type", ""}), (V{"string", "dword", "binary"}));
  EXPECT_EQ(Complete(dir, {"settings", "set", "-t", "d"}), (V{"dword"}));
  EXPECT_EQ(Complete(dir, {"send", "--timeout", ""}), V{});
  // The answer is this literal marker and not a list of files, so it does not depend on what a
  // directory holds.
  EXPECT_EQ(Complete(dir, {"send", "--repo", ""}), (V{":files"}));
  EXPECT_EQ(Complete(dir, {"send", "--re"}), (V{"--repo"}));
  // This "--" is the word to complete, apart from the one Complete() adds.
  const V sendOptions = Complete(dir, {"send", "--repo", "r.db", "--"});
  for (const char* o : {"--name", "--to", "--select", "--timeout"})
    EXPECT_NE(std::find(sendOptions.begin(), sendOptions.end(), o), sendOptions.end()) << o;
  EXPECT_EQ(Complete(dir, {"send", "--repo", "r.db", ""}), (V{":files"}));
}

// One man page per command from the same help text: every option appears,
// the examples keep their lines, and groff finds nothing to warn about.
TEST(TqbUsage, ManPagesPerCommandCarryEveryOption) {
  tqbtest::TempDir dir;
  const std::string man = dir.Path() + "/man";
  std::filesystem::create_directory(man);
  auto r = tqbtest::RunTqb({"help", "--man", man}, dir.Path());
  ASSERT_EQ(r.status, 0) << r.err;
  // A page that was not written reads as an empty string, which the ASSERT_FALSE below catches.
  const auto read = [&](const std::string& name) {
    std::ifstream in(man + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  struct Page {
    const char* file;
    std::vector<const char*> has;
  };
  // These are pieces of roff source, not of the rendered page: a hyphen is written \- there, and
  // the backslash is doubled again for C++. ".nf" turns filling off, which is what keeps the lines
  // of an example apart. Nested commands join their names with hyphens in the file name.
  const Page pages[] = {
      {"tqb-send.1", {".TH TQB\\-SEND 1", "\\-\\-to\\fR \\fITEXT\\fR (may be repeated)", "\\-\\-select", "\\-\\-timeout", "TQB_REPO", "ELEMENT"}},
      {"tqb-watch.1", {"\\-\\-count", "\\-\\-format", "{json,text}"}},
      {"tqb-clip-copy.1", {"\\-\\-delayed", ".nf\n", "tqb clip paste"}},
      {"tqb-settings-set.1", {"\\fB\\-t\\fR, \\fB\\-\\-type", "{string,dword,binary}"}},
      {"tqb-clip.1", {".SH COMMANDS", "tqb\\-clip\\-copy"}},
      {"tqb-notifier-add-repo.1", {".SH SEE ALSO", "tqb\\-notifier"}},
  };
  for (const Page& p : pages) {
    SCOPED_TRACE(p.file);
    const std::string text = read(p.file);
    ASSERT_FALSE(text.empty());
    for (const char* s : p.has) EXPECT_NE(text.find(s), std::string::npos) << s;
  }
  // Every page written is checked, not just those in the table.
  for (const auto& entry : std::filesystem::directory_iterator(man)) {
    // -z suppresses the formatted output and -ww turns on all warnings; 2>&1 is needed because
    // popen reads standard output only.
    const std::string cmd = "groff -man -ww -z " + entry.path().string() + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string warnings;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) warnings += buf;
    // The shell's status comes back here, so a machine without groff fails the test instead of
    // passing with no warnings.
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(warnings, "") << entry.path();
  }
}

// --compact and --pretty choose the JSON layout of a command, whatever its
// own default; together they are a usage error.
TEST(TqbUsage, CompactAndPrettyChooseTheJsonLayout) {
  tqbtest::TempDir dir;
  const std::string repo = dir.Path() + "/r.db";
  ASSERT_EQ(tqbtest::RunTqb({"repo", "init", "--repo", repo}, dir.Path()).status, 0);
  const auto lines = [](const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
  };
  auto plain = tqbtest::RunTqb({"repo", "show", "--repo", repo}, dir.Path());
  auto pretty = tqbtest::RunTqb({"repo", "show", "--repo", repo, "--pretty"}, dir.Path());
  EXPECT_EQ(lines(plain.out), 1) << plain.out;
  EXPECT_GT(lines(pretty.out), 3) << pretty.out;
  // The line end and two spaces before the key show the indentation of a top-level member.
  EXPECT_NE(pretty.out.find("\n  \"bound\": true"), std::string::npos) << pretty.out;
  const std::string message =
      "{\"app\":\"21ef7b6f-0000-4000-8000-000000000001\",\"repos\":\"f4708e30-0000-4000-8000-000000000002\","
      "\"records\":[{\"element\":\"101\",\"type\":\"12\",\"op\":1}]}";
  // Unlike RunTqb, this takes its arguments as one string of shell words. The encoded bytes go
  // through files opened in binary mode, so they reach the decoder unchanged.
  auto encoded = tqbtest::RunTqbWithInput("msg encode", message);
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  auto decoded = tqbtest::RunTqbWithInput("msg decode --stamp 0 --compact", encoded.out);
  EXPECT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(lines(decoded.out), 1) << decoded.out;
  // No space after the colon: the compact layout, where the pretty one above has "\"bound\":
  // true".
  EXPECT_NE(decoded.out.find("\"accepted\":true"), std::string::npos) << decoded.out;
  // The same repository was shown with --pretty alone above, so the refusal comes from the two
  // options together.
  auto both = tqbtest::RunTqb({"repo", "show", "--repo", repo, "--pretty", "--compact"}, dir.Path());
  EXPECT_EQ(both.status, 2);
}

}  // namespace
