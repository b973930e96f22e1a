// tqb clip copy and paste: serving an exchange object on the desktop
// clipboard and reading whatever owns it, with the JSON of the other clip
// commands (clip_json.h). Copy serves from a process of its own by default,
// as xclip does, so that the command returns once the clipboard is owned
// and neither the terminal's hang-up nor its Ctrl-C takes the data away;
// paste prints only a whole paste and says why when there is none.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

#include "clip_json.h"
#include "clipboard/exchange.h"
#include "json_style.h"
#include "json_text.h"
#include "platform/afx/oledata.h"
#include "platform/afx/oledata_desktop.h"
#include "platform/repos/dxconnection.h"
#include "platform/win/wnd.h"
#include "platform/x11/desktop_clipboard.h"

namespace {

using json = TqbJson;

volatile sig_atomic_t g_clipSignal = 0;  // SIGINT or SIGTERM while serving

void OnClipSignal(int sig) {
  g_clipSignal = sig;
}

std::runtime_error NoDisplay(const char* what) {
  return std::runtime_error(std::string("no X display to ") + what +
                            " (DISPLAY is unset, or its server does not answer); the desktop "
                            "clipboard needs one");
}

// The parent of a copy that forks: waits until the child owns the
// clipboard (its ready line comes through the pipe) and prints that line,
// or, when the child ends first, ends with its status (the child has said
// why on standard error).
int AwaitReady(pid_t child, int readFd) {
  std::string line;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readFd, buf, sizeof buf);
    if (n > 0) {
      line.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(readFd);
  if (!line.empty()) {
    std::cout << line << std::flush;
    return 0;
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::cerr << "tqb clip: the copy ended before it owned the clipboard\n";
  return 1;
}

}  // namespace

// Publishes the object on the desktop clipboard and serves it: the
// formats are rendered on request by this thread, which pumps its message
// queue for that while it waits for another owner, the timeout or a signal.
// By default the serving process is a child in a session of its own, as
// xclip's is: the command returns once the clipboard is owned, and neither
// the terminal's hang-up nor its Ctrl-C ends the clipboard. The fork comes
// before anything opens a repository, a display or a thread, so the child
// starts whole and the parent leaves nothing behind.
int TqbClipCopy(const std::string& repo, bool delayed, double timeoutSeconds, bool foreground) {
  const json in = TqbClipParseStdin();
  // The clipboard outlives the terminal it was made in.
  ::signal(SIGHUP, SIG_IGN);
  int readyFd = -1;
  if (!foreground) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("cannot fork: ") + std::strerror(errno));
    if (pid > 0) {
      ::close(fds[1]);
      return AwaitReady(pid, fds[0]);
    }
    ::close(fds[0]);
    ::setsid();
    readyFd = fds[1];
  }

  CClipboardExchange x;
  auto connection = TqbClipBind(x, repo);
  TqbClipFill(x, in);
  if (!AfxDesktopClipboard()) throw NoDisplay("copy to");

  auto* source = new COleDataSource();
  if (delayed)
    x.PublishDelayed(source);
  else
    x.PublishCached(source);
  json formats = json::array();
  for (const COleDataSource::Offer& offer : source->GetOffers())
    formats.push_back(TqbTextJson(TqbClipFormatName(offer.formatEtc.cfFormat)));
  source->SetClipboard();  // the clipboard holds the source from here on
  if (!AfxDesktopServes(source)) {
    COleDataSource::EmptyClipboard();
    throw std::runtime_error("the desktop clipboard did not take the data: " +
                             AfxDesktopLastFailure());
  }

  struct sigaction sa = {}, oldInt = {}, oldTerm = {};
  sa.sa_handler = OnClipSignal;
  sigemptyset(&sa.sa_mask);
  g_clipSignal = 0;
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  const std::string ready = json{{"ready", true},
                                 {"display", tqbx11::DesktopClipboardDisplay()},
                                 {"delayed", delayed},
                                 {"pid", static_cast<long>(::getpid())},
                                 {"formats", formats}}
                                .dump() +
                            "\n";
  if (foreground) {
    std::cout << ready << std::flush;
  } else {
    // Nobody reads what the server says from here on; the terminal and any
    // pipe the parent wrote to are let go, so a reader of the parent's
    // output sees its end.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    (void)!::write(readyFd, ready.data(), ready.size());
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::close(null);
    }
    ::close(readyFd);
  }

  const auto start = std::chrono::steady_clock::now();
  const int queue = GetQueueEventFd();
  std::string reason = "lost";
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    if (g_clipSignal != 0) {
      reason = "interrupted";
      break;
    }
    if (!AfxDesktopServes(source)) break;  // another owner took it
    if (timeoutSeconds > 0 &&
        std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(timeoutSeconds)) {
      reason = "timeout";
      break;
    }
    pollfd p = {queue, POLLIN, 0};
    ::poll(&p, queue >= 0 ? 1 : 0, 50);
  }
  if (reason != "lost") COleDataSource::EmptyClipboard();
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  if (foreground) std::cout << json{{"done", reason}}.dump() << std::endl;
  return g_clipSignal != 0 ? 128 + g_clipSignal : 0;
}

namespace {

// True when what was read holds nothing of the library's: the owner offered
// none of its formats (plain text from an editor, say).
bool NothingOfOurs(const json& out) {
  if (out["session"] == true || !out["elements"].empty()) return false;
  for (const char* key :
       {"connect", "tool", "container", "config", "workarea", "types", "typeNames"})
    if (!out[key].is_null()) return false;
  return true;
}

}  // namespace

int TqbClipPaste(const std::string& repo) {
  if (!AfxDesktopClipboard()) throw NoDisplay("paste from");
  COleDataObject data;
  if (!data.AttachClipboard())
    throw std::runtime_error("nothing to paste: " + AfxDesktopLastFailure());
  json out = TqbClipReadAll(data, repo);
  // Half a paste is no paste: an owner that went, changed or stalled on the
  // way fails the whole command rather than print what it gave before.
  const std::string failure = AfxDesktopLastFailure();
  if (!failure.empty()) throw std::runtime_error("the paste failed: " + failure);
  if (NothingOfOurs(out))
    throw std::runtime_error(
        "the clipboard holds no element lists: its owner offers none of the library's formats "
        "(plain text, perhaps)");
  std::cout << out.dump(TqbJsonIndent(2)) << "\n";
  return 0;
}
