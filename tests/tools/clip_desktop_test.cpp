// tqb clip copy / paste across processes through the desktop clipboard of
// an Xvfb of the test's own, with xclip as the foreign tool, compared with
// what encode and decode give in one process.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/xcb_clients.h"
#include "support/xvfb.h"

namespace {

using nlohmann::json;
using tqbtest::Child;
using tqbtest::Env;
using tqbtest::RunOutput;
using Clock = std::chrono::steady_clock;

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

json SeveralTypes() {
  return {{"connect", "user/secret@db"},
          {"tool", "the tool"},
          {"container", json::array({"12", "3"})},
          {"config", json::array({"8", nullptr})},
          {"workarea", "4711"},
          {"elements",
           {{{"element", "7"},
             {"second", "1"},
             {"type", "12"},
             {"typeName", "TABLE"},
             {"extra1", "-3"},
             {"extra2", "99999999999999999999999999999999999999"},
             {"text", "caf\u00e9 one"}},
            {{"element", "8"}, {"type", "12"}, {"text", "two"}},
            {{"element", "9"}, {"type", "15"}, {"text", "three"}},
            {{"element", "10"}, {"type", "0"}, {"typeName", "LOOSE"}, {"text", "four"}}}}};
}

json ManyElements(int n) {
  json elements = json::array();
  for (int i = 0; i < n; ++i)
    elements.push_back({{"element", std::to_string(100000 + i)},
                        {"type", "12"},
                        {"text", "element number " + std::to_string(i)}});
  return {{"connect", "c"}, {"elements", elements}};
}

class TqbClipDesktop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_x.Start()) << m_x.Error(); }

  RunOutput Tqb(const std::vector<std::string>& args, const std::string& input = {},
                const Env& env = {}) {
    std::vector<std::string> argv = {TQB_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    Env all = env.empty() ? m_x.DisplayEnv() : env;
    return tqbtest::Run(argv, all, input, 60000);
  }

  json TqbJson(const std::vector<std::string>& args, const std::string& input = {}) {
    RunOutput r = Tqb(args, input);
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    json out = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << r.out;
    return out;
  }

  // Starts tqb clip copy with input; returns its ready line.
  json StartCopy(Child& copy, const std::string& name, const json& input,
                 const std::vector<std::string>& flags = {}) {
    // Each copy writes files of its own name: a ready line read from an
    // earlier copy's output would be no sign of this one.
    tqbtest::WriteFileBytes(m_dir.File(name + ".json"), input.dump());
    std::vector<std::string> argv = {TQB_EXE, "clip", "copy", "--foreground"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    EXPECT_TRUE(copy.Start(argv, m_x.DisplayEnv(), m_dir.File(name + ".json"),
                           m_dir.File(name + ".out"), m_dir.File(name + ".err")));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < deadline) {
      const std::string out = copy.Out();
      if (out.find('\n') != std::string::npos)
        return json::parse(out.substr(0, out.find('\n')), nullptr, false);
      if (!copy.Running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no ready line: " << copy.Err();
    return json();
  }

  // The last line a finished copy printed.
  static json LastLine(const Child& copy) {
    std::string out = copy.Out();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return json::parse(out.substr(out.rfind('\n') + 1), nullptr, false);
  }

  tqbtest::Xvfb m_x;
  tqbtest::ScratchDir m_dir;
};

TEST_F(TqbClipDesktop, PasteInAnotherProcessGivesWhatDecodeGivesInOne) {
  const json input = SeveralTypes();
  for (const char* flag : {"", "--delayed"}) {
    SCOPED_TRACE(flag);
    std::vector<std::string> flags;
    if (*flag != '\0') flags.push_back(flag);
    // The same route in one process: encode renders what copy serves (the
    // types 12 and 15 share the bare prefix without a repository, and a
    // delayed request renders the first of them, a cached one holds the
    // last), decode reads it as paste does.
    std::vector<std::string> encode = {"clip", "encode"};
    encode.insert(encode.end(), flags.begin(), flags.end());
    const json encoded = TqbJson(encode, input.dump());
    const json inProcess = TqbJson({"clip", "decode"}, encoded.dump());
    ASSERT_GE(inProcess["elements"].size(), 2u);
    Child copy;
    const json ready = StartCopy(copy, std::string("copy") + flag, input, flags);
    ASSERT_EQ(ready["ready"], true) << ready;
    EXPECT_EQ(ready["display"], m_x.Display());

    EXPECT_EQ(TqbJson({"clip", "paste"}), inProcess);

    // A foreign tool sees every format by name, and reads its bytes exactly.
    RunOutput targets =
        tqbtest::Run({"xclip", "-selection", "clipboard", "-t", "TARGETS", "-o"}, m_x.DisplayEnv());
    std::string expected = "TARGETS\nTIMESTAMP\nMULTIPLE\n";
    for (const json& f : encoded["formats"]) expected += f["name"].get<std::string>() + "\n";
    expected += "UTF8_STRING\ntext/plain;charset=utf-8\nSTRING\n";
    EXPECT_EQ(targets.out, expected);
    for (const json& f : encoded["formats"]) {
      RunOutput bytes = tqbtest::Run(
          {"xclip", "-selection", "clipboard", "-t", f["name"].get<std::string>(), "-o"},
          m_x.DisplayEnv());
      EXPECT_EQ(bytes.status, 0) << bytes.err;
      EXPECT_TRUE(bytes.out == Unhex(f["hex"].get<std::string>())) << f["name"];
    }
    copy.Signal(SIGINT);
    EXPECT_EQ(copy.Wait(10000), 128 + SIGINT);
    EXPECT_EQ(LastLine(copy), json({{"done", "interrupted"}}));
  }
}

TEST_F(TqbClipDesktop, SixtyFiveThousandElementsGoByIncrBothWays) {
  const json input = ManyElements(65535);
  for (const char* flag : {"", "--delayed"}) {
    SCOPED_TRACE(flag);
    Child copy;
    std::vector<std::string> flags;
    if (*flag != '\0') flags.push_back(flag);
    ASSERT_EQ(StartCopy(copy, std::string("big") + flag, input, flags)["ready"], true);
    const json pasted = TqbJson({"clip", "paste"});
    ASSERT_EQ(pasted["elements"].size(), 65535u);
    // A type's elements are listed in the order they were published.
    EXPECT_EQ(pasted["elements"][0]["element"], "100000");
    EXPECT_EQ(pasted["elements"][65534]["text"], "element number 65534");

    // The element list payload, well above one request, read by xclip too.
    RunOutput bytes = tqbtest::Run(
        {"xclip", "-selection", "clipboard", "-t", "VORKEL-ARB/5000:", "-o"}, m_x.DisplayEnv());
    EXPECT_EQ(bytes.status, 0);
    EXPECT_GT(bytes.out.size(), size_t{2} << 20);
    EXPECT_EQ(bytes.out.substr(0, 2), std::string("\xff\xff", 2));  // the count, 65535
  }
}

TEST_F(TqbClipDesktop, PasteReadsWhatAForeignToolOffers) {
  tqbtest::WriteFileBytes(m_dir.File("tool.bin"),
                          "\x0a"
                          "from xclip");
  Child xclip;
  ASSERT_TRUE(xclip.Start({"xclip", "-quiet", "-selection", "clipboard", "-t",
                           "VORKEL-ARB/5000:TOOL", "-i", m_dir.File("tool.bin")},
                          m_x.DisplayEnv(), "", m_dir.File("x.out"), m_dir.File("x.err")));
  json pasted;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  do {
    RunOutput r = Tqb({"clip", "paste"});
    pasted = json::parse(r.out, nullptr, false);
  } while ((pasted.is_discarded() || pasted["tool"].is_null()) && Clock::now() < deadline);
  EXPECT_EQ(pasted["tool"], "from xclip");
  EXPECT_EQ(pasted["connect"], nullptr);
  EXPECT_EQ(pasted["elements"], json::array());
}

TEST_F(TqbClipDesktop, ANewOwnerWinsAndAGoneOwnerFailsThePasteNeverGivingOldData) {
  Child first, second;
  ASSERT_EQ(StartCopy(first, "first", {{"connect", "first"}})["ready"], true);
  EXPECT_EQ(TqbJson({"clip", "paste"})["connect"], "first");
  ASSERT_EQ(StartCopy(second, "second", {{"connect", "second"}})["ready"], true);
  // The first copy sees that it lost the clipboard and ends by itself.
  EXPECT_EQ(first.Wait(10000), 0) << first.Err();
  EXPECT_EQ(LastLine(first), json({{"done", "lost"}}));
  EXPECT_EQ(TqbJson({"clip", "paste"})["connect"], "second");

  second.Kill();
  RunOutput gone = Tqb({"clip", "paste"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_NE(gone.err.find("nothing to paste"), std::string::npos) << gone.err;
}

TEST_F(TqbClipDesktop, AHungOwnerFailsThePasteWithinItsBound) {
  tqbtest::WriteFileBytes(m_dir.File("tool.bin"), "\x01x");
  Child xclip;
  ASSERT_TRUE(xclip.Start({"xclip", "-quiet", "-selection", "clipboard", "-t",
                           "VORKEL-ARB/5000:TOOL", "-i", m_dir.File("tool.bin")},
                          m_x.DisplayEnv(), "", m_dir.File("x.out"), m_dir.File("x.err")));
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Tqb({"clip", "paste"}).status != 0 && Clock::now() < deadline) {
  }
  xclip.Signal(SIGSTOP);  // owns the clipboard, answers nothing
  const auto start = Clock::now();
  RunOutput r = Tqb({"clip", "paste"});
  const auto took = Clock::now() - start;
  xclip.Signal(SIGCONT);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Normally the owner's silence; once, on a machine running hundreds of
  // servers, the reader saw the clipboard change hands first. Either way
  // the paste fails cleanly and in bounded time.
  EXPECT_TRUE(r.err.find("did not answer") != std::string::npos ||
              r.err.find("changed hands") != std::string::npos)
      << r.err;
  EXPECT_LT(took, std::chrono::seconds(6));
}

// Clients that hold every transfer the owner allows: the element list is
// refused, and the paste says so and fails instead of printing no elements.
TEST_F(TqbClipDesktop, AnElementListTheOwnerRefusesFailsThePaste) {
  Child copy;
  ASSERT_EQ(StartCopy(copy, "held", ManyElements(65535))["ready"], true);
  std::vector<std::unique_ptr<tqbtest::TransferHolder>> holders;
  for (int i = 0; i < 4; ++i)
    holders.push_back(
        std::make_unique<tqbtest::TransferHolder>(m_x.Display(), "VORKEL-ARB/5000:", 4));
  for (const auto& h : holders) ASSERT_EQ(h->Granted(), 4);
  RunOutput r = Tqb({"clip", "paste"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the paste failed: VORKEL-ARB/5000:: the clipboard's owner refused"),
            std::string::npos)
      << r.err;
  holders.clear();
  // Once they let go, the same paste reads every element.
  EXPECT_EQ(TqbJson({"clip", "paste"})["elements"].size(), 65535u);
}

// An owner that offers more new names of ours than a paste takes: paste
// says the paste is not whole and fails.
TEST_F(TqbClipDesktop, APasteThatLeavesFormatsOutFails) {
  std::vector<std::string> names = {"VORKEL-ARB/5000:CONNECT"};
  for (int i = 0; i < 1100; ++i) names.push_back("VORKEL-ARB/5000:T" + std::to_string(i));
  tqbtest::ListingOwner owner(m_x.Display(), names);
  RunOutput r = Tqb({"clip", "paste"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("77 of the formats the clipboard's owner offers are left out"),
            std::string::npos)
      << r.err;
}

// Editors and terminals read text: one line per element (type, id, text),
// under the targets they ask for, and a plain xclip -o finds it.
TEST_F(TqbClipDesktop, OtherProgramsReadOneLinePerElementAsText) {
  const json input = {
      {"connect", "c"},
      {"elements",
       {{{"element", "7"}, {"type", "12"}, {"text", "first\nline"}},
        {{"element", "8"}, {"type", "12"}, {"text", "two"}},
        {{"element", "10"}, {"type", "0"}, {"typeName", "LOOSE"}, {"text", "a\tb"}}}}};
  const std::string expected = "12\t7\tfirst line\n12\t8\ttwo\nLOOSE\t10\ta b\n";
  for (const char* flag : {"", "--delayed"}) {
    SCOPED_TRACE(flag);
    std::vector<std::string> flags;
    if (*flag != '\0') flags.push_back(flag);
    Child copy;
    ASSERT_EQ(StartCopy(copy, std::string("text") + flag, input, flags)["ready"], true);
    for (const std::vector<std::string>& target : {std::vector<std::string>{},
                                                   {"-t", "UTF8_STRING"},
                                                   {"-t", "STRING"},
                                                   {"-t", "text/plain;charset=utf-8"}}) {
      std::vector<std::string> argv = {"xclip", "-selection", "clipboard", "-o"};
      argv.insert(argv.end(), target.begin(), target.end());
      RunOutput r = tqbtest::Run(argv, m_x.DisplayEnv());
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, expected) << (target.empty() ? "(default)" : target[1]);
    }
    copy.Signal(SIGINT);
    EXPECT_EQ(copy.Wait(10000), 128 + SIGINT);
  }
}

// A process that copy left behind: what /proc says of it.
struct Background {
  pid_t pid = -1;
  ~Background() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  // Running, not a zombie.
  bool Alive() const {
    const std::string stat = tqbtest::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  // Field n (1-based) of /proc/pid/stat after the command's name.
  std::string StatField(int n) const {
    std::string stat = tqbtest::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= n && in >> field;) ++i;
    return field;
  }
  bool IgnoresHangUp() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigIgn:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) & 1) != 0;
    }
    return false;
  }
  bool WaitForEnd(std::chrono::seconds within) const {
    const auto deadline = Clock::now() + within;
    while (Alive() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !Alive();
  }
};

// Copy returns once the clipboard is owned, as xclip does, leaving a
// server in a session of its own that a hang-up does not end; what paste
// prints, copy takes again; the server ends when another copy takes over.
TEST_F(TqbClipDesktop, CopyForksOnceItOwnsTheClipboardAndPasteFeedsCopy) {
  const json input = {{"connect", "c"},
                      {"tool", "t"},
                      {"container", json::array({"12", "3"})},
                      {"workarea", "4711"},
                      {"elements",
                       {{{"element", "7"}, {"type", "12"}, {"text", "\u00dcbersicht"}},
                        {{"element", "10"}, {"type", "0"}, {"typeName", "LOOSE"}, {"text", "x"}}}}};
  RunOutput first = Tqb({"clip", "copy"}, input.dump());
  ASSERT_EQ(first.status, 0) << first.err;
  const json ready = json::parse(first.out, nullptr, false);
  ASSERT_EQ(ready["ready"], true) << first.out;
  EXPECT_EQ(first.out.find('\n'), first.out.size() - 1) << "the ready line alone";
  Background server{ready["pid"].get<pid_t>()};
  ASSERT_TRUE(server.Alive());
  EXPECT_EQ(server.StatField(6), std::to_string(server.pid)) << "a session of its own";
  EXPECT_TRUE(server.IgnoresHangUp());
  ::kill(server.pid, SIGHUP);

  const json pasted = TqbJson({"clip", "paste"});
  EXPECT_EQ(pasted["connect"], "c");
  ASSERT_EQ(pasted["elements"].size(), 2u);
  EXPECT_TRUE(server.Alive());

  RunOutput again = Tqb({"clip", "copy"}, pasted.dump());
  ASSERT_EQ(again.status, 0) << again.err;
  Background second{json::parse(again.out)["pid"].get<pid_t>()};
  EXPECT_TRUE(server.WaitForEnd(std::chrono::seconds(10))) << "ends when the clipboard is taken";
  EXPECT_EQ(TqbJson({"clip", "paste"}), pasted);
}

// The clipboard of an editor holds text only: paste says that there is no
// element list in it and fails, instead of printing an object of nulls.
TEST_F(TqbClipDesktop, PasteOfPlainTextSaysThereAreNoElementLists) {
  tqbtest::WriteFileBytes(m_dir.File("plain.txt"), "just some text");
  Child xclip;
  ASSERT_TRUE(
      xclip.Start({"xclip", "-quiet", "-selection", "clipboard", "-i", m_dir.File("plain.txt")},
                  m_x.DisplayEnv(), "", m_dir.File("x.out"), m_dir.File("x.err")));
  RunOutput r;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  do {
    r = Tqb({"clip", "paste"});
  } while (r.err.find("nobody owns") != std::string::npos && Clock::now() < deadline);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("the clipboard holds no element lists"), std::string::npos) << r.err;
}

TEST_F(TqbClipDesktop, CopyEndsAfterItsTimeoutAndGivesTheClipboardUp) {
  Child copy;
  ASSERT_EQ(StartCopy(copy, "t", {{"connect", "c"}}, {"--timeout", "0.5"})["ready"], true);
  EXPECT_EQ(copy.Wait(10000), 0) << copy.Err();
  EXPECT_EQ(LastLine(copy), json({{"done", "timeout"}}));
  RunOutput r = Tqb({"clip", "paste"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("nobody owns the clipboard"), std::string::npos) << r.err;
}

TEST_F(TqbClipDesktop, WithoutADisplayBothFailClearly) {
  for (const Env& env : {Env{{"DISPLAY", ""}}, Env{{"DISPLAY", ":65003"}}}) {
    for (const char* verb : {"copy", "paste"}) {
      RunOutput r = Tqb({"clip", verb}, "{}", env);
      EXPECT_EQ(r.status, 1) << verb << " " << env[0].second;
      EXPECT_NE(r.err.find("no X display"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
}

}  // namespace
