// Feeds JSON, as users and scripts hand it to tqb on standard input, to the
// tool's JSON readers: `tqb msg encode`, `tqb clip encode` (cached and
// delayed) and `tqb clip decode`, run in process through the same command
// table and CLI11 parse as the tool, with standard input and output on
// memory files. The first input byte chooses the command; the rest is its
// input. The texts helpers (json_text) get the raw bytes as well.
//
// Properties: every command ends with 0, 1 or 2; a refused `msg encode`
// writes nothing to standard output; an accepted one writes a message that
// `msg decode` accepts (when both UUIDs were given) and whose decoded form,
// encoded and decoded again, is the same (the writer's form is a fixed
// point). An accepted `clip encode` prints formats that `clip decode` reads,
// giving back the connect and tool texts that went in; `clip decode` prints
// JSON whenever it ends with 0. Any bytes as a JSON text, printed and read
// back, are the same bytes.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "command.h"
#include "fuzz_check.h"
#include "json_text.h"

// The tool's command table, as main.cpp keeps it.
TqbCommand::TqbCommand(int order_, Setup setup_) : order(order_), setup(std::move(setup_)) {
  All().push_back(this);
}

std::vector<const TqbCommand*>& TqbCommand::All() {
  static std::vector<const TqbCommand*> commands;
  return commands;
}

namespace {

struct Result {
  int code = -1;
  std::string out;
};

int g_stderr = -1;
int g_devnull = -1;

void Init() {
  if (g_stderr >= 0) return;
  // Sanitizer reports still reach the real standard error while a command's
  // own messages go nowhere.
  g_stderr = dup(2);
  g_devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(g_stderr)));
  setenv("TQB_MACHINE_HIVE", "/nonexistent/tqb-fuzz/machine.reg", 1);
  setenv("TQB_USER_HIVE", "/nonexistent/tqb-fuzz/user.reg", 1);
}

Result Run(std::vector<std::string> args, const std::string& input) {
  int in = memfd_create("stdin", MFD_CLOEXEC);
  FUZZ_CHECK(in >= 0, "memfd");
  FUZZ_CHECK(write(in, input.data(), input.size()) == static_cast<ssize_t>(input.size()), "write");
  lseek(in, 0, SEEK_SET);
  dup2(in, 0);
  close(in);
  rewind(stdin);
  int out = memfd_create("stdout", MFD_CLOEXEC);
  FUZZ_CHECK(out >= 0, "memfd");
  std::cout.flush();
  std::fflush(stdout);
  const int savedOut = dup(1);
  dup2(out, 1);
  dup2(g_devnull, 2);

  Result r;
  {
    CLI::App app{"tqb"};
    app.require_subcommand(1);
    int exitCode = 0;
    auto commands = TqbCommand::All();
    std::sort(commands.begin(), commands.end(),
              [](const TqbCommand* a, const TqbCommand* b) { return a->order < b->order; });
    for (const TqbCommand* c : commands) c->setup(app, &exitCode);
    std::vector<const char*> argv{"tqb"};
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
      app.parse(static_cast<int>(argv.size()), const_cast<char**>(argv.data()));
      r.code = exitCode;
    } catch (const CLI::ParseError& e) {
      r.code = app.exit(e) == 0 ? 0 : 2;
    }
  }
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(g_stderr, 2);
  dup2(savedOut, 1);
  close(savedOut);
  const off_t size = lseek(out, 0, SEEK_END);
  r.out.resize(static_cast<size_t>(size));
  FUZZ_CHECK(pread(out, r.out.data(), r.out.size(), 0) == size, "read back");
  close(out);
  return r;
}

// The input of msg encode that gives the message a decode describes.
TqbJson EncodeInputOf(const TqbJson& decoded) {
  TqbJson in;
  for (const char* k : {"app", "repos", "container", "version", "workarea", "echo"})
    in[k] = decoded["header"][k];
  in["records"] = decoded["records"];
  return in;
}

void CheckMsgEncode(const std::string& input) {
  const Result first = Run({"msg", "encode"}, input);
  FUZZ_CHECK(first.code >= 0 && first.code <= 2, "exit %d", first.code);
  if (first.code != 0) {
    FUZZ_CHECK(first.out.empty(), "a refused encode wrote %zu bytes", first.out.size());
    return;
  }
  const TqbJson given = TqbJson::parse(input);
  const bool uuids = given.contains("app") && given["app"].is_string() && !given["app"].get<std::string>().empty() &&
                     given.contains("repos") && given["repos"].is_string() &&
                     !given["repos"].get<std::string>().empty();
  const Result decoded = Run({"msg", "decode", "--stamp", "0", "--now", "0"}, first.out);
  if (!uuids) return;
  FUZZ_CHECK(decoded.code == 0, "decode refused what encode wrote: %s", decoded.out.c_str());
  const TqbJson d1 = TqbJson::parse(decoded.out);
  const Result second = Run({"msg", "encode"}, EncodeInputOf(d1).dump());
  FUZZ_CHECK(second.code == 0, "encode refused what decode printed: %s", EncodeInputOf(d1).dump().c_str());
  const Result decodedAgain = Run({"msg", "decode", "--stamp", "0", "--now", "0"}, second.out);
  FUZZ_CHECK(decodedAgain.code == 0 && TqbJson::parse(decodedAgain.out) == d1,
             "decode, encode, decode changed the message");
  FUZZ_CHECK(Run({"msg", "encode"}, EncodeInputOf(d1).dump()).out == second.out, "encode is not repeatable");
}

void CheckClip(unsigned mode, const std::string& input) {
  std::vector<std::string> args{"clip", mode == 2 ? "decode" : "encode"};
  if (mode == 3) args.push_back("--delayed");
  const Result r = Run(args, input);
  FUZZ_CHECK(r.code >= 0 && r.code <= 2, "exit %d", r.code);
  if (r.code != 0) return;
  const TqbJson printed = TqbJson::parse(r.out, nullptr, false);
  FUZZ_CHECK(!printed.is_discarded(), "printed no JSON: %s", r.out.c_str());
  if (mode == 2) return;
  const Result back = Run({"clip", "decode"}, r.out);
  FUZZ_CHECK(back.code == 0, "decode refused what encode printed (exit %d)", back.code);
  const TqbJson read = TqbJson::parse(back.out);
  const TqbJson given = TqbJson::parse(input);
  for (const char* k : {"connect", "tool"}) {
    // An exchange object's tool text, when none is set, is its default.
    const std::string unset = std::string(k) == "tool" ? "VORKEL-ARB/5000:TOOL" : "";
    std::string want = unset, got;
    if (given.contains(k) && !given[k].is_null())
      FUZZ_CHECK(TqbJsonText(given[k], want, nullptr), "%s: accepted no text", k);
    FUZZ_CHECK(TqbJsonText(read[k], got, nullptr) && got == want, "%s: %s became %s", k,
               given.value(k, TqbJson()).dump().c_str(), read[k].dump().c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Init();
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string back;
  FUZZ_CHECK(TqbJsonText(TqbJson::parse(TqbTextJson(input).dump()), back, nullptr) && back == input,
             "a text does not come back through JSON");

  const unsigned mode = data[0] % 4;
  if (mode == 0)
    CheckMsgEncode(input);
  else
    CheckClip(mode, input);
  return 0;
}
