// A minimal host tool: a window on its own thread with a message loop, a
// broadcast service bound to a SQLite repository, a change log broadcast to
// every tool (this one first), and the walk of what the window received.
//
// Usage: host_tool REPOSITORY.db
// The repository needs a dx$info table with a UUID row (tqb repo init makes
// one). Without a notifier named in it the tool tells you so and still
// receives its own broadcast.
#include <cstdio>
#include <thread>

#include "tqbsvc/tqbsvc.h"

namespace {

CTQbBroadcastSvc* g_service = nullptr;
int g_received = 0;

void PrintReceived() {
  CSqlNumber containerId, containerVersion, workareaId;
  g_service->GetContainerId(containerId, containerVersion);
  g_service->GetWorkareaId(workareaId);
  char id[64], version[64];
  containerId.to_char(id, sizeof id, nullptr);
  containerVersion.to_char(version, sizeof version, nullptr);
  std::printf("received a change log from %s, container %s version %s\n",
              g_service->GetSrcIsMe() ? "this tool" : "another tool", id, version);
  for (POSITION pos = g_service->GetFirstElementPosition(); pos != nullptr;) {
    CSqlNumber elementId, typeId;
    TQbOpType op;
    g_service->GetNextElement(pos, elementId, typeId, op);
    char e[64], t[64];
    elementId.to_char(e, sizeof e, nullptr);
    typeId.to_char(t, sizeof t, nullptr);
    std::printf("  element %s of type %s, operation %d\n", e, t, static_cast<int>(op));
  }
}

LRESULT WindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_COPYDATA && g_service != nullptr) {
    // Accept only messages of our own repository.
    if (g_service->OnWmCopyData(static_cast<unsigned int>(wParam), static_cast<long>(lParam), 0, 1)) {
      ++g_received;
      PrintReceived();
    }
    return 1;
  }
  return DefWindowProcA(hWnd, msg, wParam, lParam);
}

int RunWindowThread(const char* repository) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = WindowProc;
  wc.lpszClassName = "HostToolWindow";
  if (RegisterClassA(&wc) == 0) return 1;
  HWND hWnd = CreateWindowExA(0, "HostToolWindow", "host tool", 0, 0, 0, 0, 0, nullptr, nullptr,
                              nullptr, nullptr);
  if (hWnd == nullptr) return 1;

  CSqlConnection connection(repository);
  CTQbBroadcastSvc service("host_tool", hWnd);
  g_service = &service;

  CString appUuid;
  service.GetAppUUID(appUuid);
  std::printf("application UUID %s\n", static_cast<const char*>(appUuid));

  // Container 7 version 1, work area 3: the host's own numbers, carried in
  // every message. 1: active at once (sends and receives).
  if (!service.SetSQLConnection(&connection, CSqlNumber(7), CSqlNumber(1), CSqlNumber(3), 1)) {
    std::fprintf(stderr, "host_tool: cannot bind to %s: %s\n", repository, TQbLastBindError(service));
    g_service = nullptr;
    DestroyWindow(hWnd);
    return 1;
  }

  // Bound; without a NOTIFIER in the repository the text says why the
  // desktop-local notifier is used (and message 3003 went to the message box
  // handler, standard error by default).
  if (*TQbLastBindError(service) != '\0')
    std::fprintf(stderr, "host_tool: %s\n", TQbLastBindError(service));

  CSqlNumber table(101), view(102), typeId(12);
  service.AddLogEntry(table, typeId, static_cast<TQbOpType>(1));
  service.AddLogEntry(view, typeId, static_cast<TQbOpType>(2));
  // To every tool: this window receives it first, inside this call.
  service.BroadcastLog(nullptr, 1, 0);

  // A host's loop goes on until it quits; this one quits once it has shown
  // what it received.
  PostQuitMessage(0);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  g_service = nullptr;
  DestroyWindow(hWnd);
  return g_received == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: host_tool REPOSITORY.db\n");
    return 2;
  }
  int rc = 1;
  std::thread window([&] { rc = RunWindowThread(argv[1]); });
  window.join();
  return rc;
}
