// Design: the choice between the desktop's clipboard and the in-process one
// is made once, so that a process never hands part of a paste through one
// and part through the other, and is traced, since "which clipboard did
// that tool use" is the first question when a paste finds nothing. The
// probe connection is closed at once; the owner gets a connection of its
// own on first publication, and every reader one of its own. The owner is
// never destroyed: a data source may still be served while static
// destructors run, and the process's end closes the connection.
#include "platform/x11/desktop_clipboard.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/diag/diagnostics.h"

namespace tqbx11 {

namespace {

std::string Decide() {
  const char* mode = std::getenv("TQB_CLIPBOARD");
  if (mode != nullptr && std::strcmp(mode, "inproc") == 0) {
    DxdgTrace("Clipboard: in-process (TQB_CLIPBOARD=inproc)\n");
    return {};
  }
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') {
    DxdgTrace("Clipboard: in-process (DISPLAY is not set)\n");
    return {};
  }
  std::string why;
  if (!Connection::Open(display, std::chrono::milliseconds(2000), &why)) {
    DxdgTrace("Clipboard: in-process (%s)\n", why.c_str());
    return {};
  }
  DxdgTrace("Clipboard: X11 CLIPBOARD of display %s\n", display);
  return display;
}

}  // namespace

const std::string& DesktopClipboardDisplay() {
  static const std::string* display = new std::string(Decide());
  return *display;
}

namespace {
std::mutex g_ownerMutex;
SelectionOwner* g_owner = nullptr;
}  // namespace

SelectionOwner* DesktopClipboardOwnerIfStarted() {
  std::lock_guard<std::mutex> lock(g_ownerMutex);
  return g_owner;
}

SelectionOwner* DesktopClipboardOwner(std::string* why) {
  const std::string& display = DesktopClipboardDisplay();
  if (display.empty()) {
    if (why != nullptr) *why = "no X display";
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_ownerMutex);
  if (g_owner == nullptr || !g_owner->Alive()) {
    std::unique_ptr<SelectionOwner> started = SelectionOwner::Start(display.c_str(), why);
    if (!started) return nullptr;
    // A broken owner is left behind, idle: other threads may still hold it.
    g_owner = started.release();
  }
  return g_owner;
}

ReadLimits DesktopReadLimits() {
  return ReadLimits();
}

}  // namespace tqbx11
