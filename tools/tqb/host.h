// What a tqb subcommand needs to be a host tool of the broadcast service, as
// any desktop tool is: a window on a thread of its own with a message loop,
// one service for that window, and a repository to bind it to.
//
//   TqbBlockStopSignals();                  // first, before any thread exists
//   TqbToolWindow window([&](CTQbBroadcastSvc& svc, const COPYDATASTRUCT* cds) {...});
//   if (!window.Start("modeler", &error)) ...
//   window.Run([&] { ... svc.SetSQLConnection(...) ... });   // on the window thread
//   ... TQbBroadcastSvcFlush(window.Service(), 5000) from this thread ...
//   window.Stop();
//
// The service is created, used and destroyed on the window thread only; Run
// hands a piece of work to that thread (through SendMessageA) and waits for
// it, while deliveries from the broadcast client reach the window's
// procedure there too, between pieces of work.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/repos/sqlconnection.h"
#include "platform/types.h"
#include "platform/win/wnd.h"
#include "tqbsvc/broadcast_svc.h"

// SIGINT and SIGTERM are blocked in the calling thread and in every thread it
// starts afterwards, and collected with TqbWaitForStopSignal: a tool that is
// interrupted then leaves through its own clean-up, never from inside a
// library thread. Call it before anything that starts a thread.
void TqbBlockStopSignals();
// Waits at most ms milliseconds for SIGINT or SIGTERM; returns the signal, or
// 0 when none came.
int TqbWaitForStopSignal(int ms);

// Makes AfxMessageBox write "<prefix>: <text>" to standard error and answer
// at once, so that a box (message 3003: no notifier named) is seen in the
// tool's log and never blocks it. Message 3003 is not written while
// TqbOverrideServer names a server: the tool then reaches that one.
void TqbInstallStderrMessageBox(const std::string& prefix);

// Every client made from now on in this process is told server (a
// "host,port" text) in place of the server its binding selects, for a
// try-out against another notification server than the repository names;
// "" lets the binding's choice through again.
void TqbOverrideServer(const std::string& server);

// The "host,port" text the last client made in this process was told to
// use (after any override), and in *localPort the desktop-local notifier's
// port it was made with ("0,0" means 127.0.0.1 at that port); "" before a
// binding selected one.
std::string TqbSelectedServer(int* localPort);

// Reads a --server value: nats://HOST[:PORT], HOST[:PORT] or [IPV6][:PORT],
// the port 4222 when none is given. The "host,port" text for
// TqbOverrideServer, or "" with the reason (the URL shown without its
// password) in *why for anything else, a user or password included.
std::string TqbServerTextFromUrl(const std::string& url, std::string* why);

// The kind of the client delivery whose WM_COPYDATA the window thread is
// handling now: 0 change log, 1 selection list, -1 unknown. Valid inside a
// WM_COPYDATA handler for a text that came through the broadcast client (the
// delivering thread waits in SendMessageTimeoutA meanwhile). A delivery that
// the service makes to its own window inside a broadcast to all does not
// pass the client; the host knows that kind itself.
int TqbDeliveryKind();

class TqbToolWindow {
 public:
  // Called on the window thread for every WM_COPYDATA the window receives.
  using CopyDataHandler = std::function<void(CTQbBroadcastSvc& service, const COPYDATASTRUCT* cds)>;

  explicit TqbToolWindow(CopyDataHandler handler);
  // Stops the thread when it still runs.
  ~TqbToolWindow();
  TqbToolWindow(const TqbToolWindow&) = delete;
  TqbToolWindow& operator=(const TqbToolWindow&) = delete;

  // Starts the window thread, creates the window and a read-write service
  // with a fresh application UUID. Every client made from now on in this
  // process goes through a transport that records each delivery's kind
  // (TqbDeliveryKind); the transport itself is the one TQB_TRANSPORT names
  // (NATS by default). false, with the reason, when the window cannot be made.
  bool Start(const std::string& appName, std::string* error);

  // Runs fn on the window thread and returns once it has returned.
  // REQUIRES: Start succeeded and Stop has not been called; not called from
  // the window thread itself.
  void Run(const std::function<void()>& fn);

  // Destroys the window (so that a delivery waiting for it gives up at once),
  // then the service, ends the loop and joins the thread.
  void Stop();

  CTQbBroadcastSvc& Service() { return *m_service; }
  HWND Window() const { return m_hWnd; }

 private:
  static LRESULT Procedure(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void Loop(const std::string& appName, std::string* error, bool* ok,
            std::function<void()> started);

  CopyDataHandler m_handler;
  std::thread m_thread;
  HWND m_hWnd = nullptr;
  CTQbBroadcastSvc* m_service = nullptr;  // owned; lives on the window thread
  bool m_running = false;
};

// Opens the repository that connection names. "" on success, else why not.
std::string TqbOpenRepository(CSqlConnection& connection, const std::string& repo);

// Binds the window's service with activation to the repository repo, with
// the container and work area given (null numbers for none): the connection
// is made on the window thread and kept in connection, which the caller
// resets after window.Stop(). "" on success, else why not, also when the
// broadcast client cannot be used. Every message shows repo without its
// password. REQUIRES: window started.
std::string TqbBindTool(TqbToolWindow& window, std::unique_ptr<CSqlConnection>& connection,
                        const std::string& repo, const CSqlNumber& containerId,
                        const CSqlNumber& containerVersion, const CSqlNumber& workareaId);

// Why binding the opened repository repo failed: what its UUID item held,
// or that there was none. REQUIRES: the binding returned 0 after the
// connection was opened.
std::string TqbBindFailure(CTQbBroadcastSvc& service, const std::string& repo);

// Creates a new SQLite repository file at path: the information table with
// the UUID item (uuidText, which must be a UUID text) and, when notifier is
// given, the NOTIFIER item exactly as given, and an empty element-type
// dictionary. An existing file is never touched. "" on success, else why not
// (a half-made file is removed).
std::string TqbCreateRepository(const std::string& path, const std::string& uuidText,
                                const std::string* notifier);

// A fresh UUID in the platform's text form.
std::string TqbNewUuidText();

// Reads an element given on the command line as ELEMENT:TYPE[:OP]: element
// id and type id are decimal numbers, OP an operation type 0..99 (defaultOp
// when left out). false, with the reason, for anything else.
bool TqbParseElement(const std::string& spec, int defaultOp, CTQbElementDefn* out,
                     std::string* why);

// Reads every spec with TqbParseElement and appends it to out. With
// defaultOp TQbOpSelect the list is a selection list, which takes operation
// type 4 only (the service silently drops any other entry from it). false,
// with the reason, at the first spec that does not do.
bool TqbParseElements(const std::vector<std::string>& specs, int defaultOp,
                      std::vector<CTQbElementDefn>* out, std::string* why);
