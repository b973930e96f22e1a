// CTQbBroadcastSvc: the broadcast service of one host tool.
//
// Tools that work on one repository tell one another which repository
// elements they changed (the change log) or selected (the selection list).
// A host tool makes one read-write service for its main window:
//
//   CSqlConnection db("team.db");                 // or CDXConnection, VciLogon
//   CTQbBroadcastSvc svc("modeler", hWnd);        // hWnd: CreateWindowExA
//   if (!svc.SetSQLConnection(&db, containerId, containerVersion, workareaId, 1))
//     fprintf(stderr, "not bound: %s\n", TQbLastBindError(svc));
//   svc.AddTarget("viewer");                     // or LoadTargets("team")
//   svc.AddLogEntry(elementId, typeId, opType);
//   svc.BroadcastLog(nullptr, 1, 0);             // to every tool, this one first
//
// and hands every WM_COPYDATA message of that window to OnWmCopyData; an
// accepted message's elements are then walked with GetFirstElementPosition /
// GetNextElement (examples/host_tool/main.cpp is a complete host).
//
// Return values: operations that return int give 1 for success (bound,
// accepted, connected) and 0 for failure, as the names say below; none of
// them throws, except OnPreCreate. Failures are not reported beyond the 0;
// TQB_TRACE=1 prints the diagnostics traces (why a message was refused, why a
// binding failed) on standard error, and TQbLastBindError gives the last
// binding's reason to the host.
//
// Threads: make, use and destroy a service on its window's thread (the one
// that created the window and runs its message loop). Nothing here takes a
// lock for the host; two threads must not call one service at once.
// Broadcasts from other tools arrive on the window's thread as WM_COPYDATA,
// sent (not posted) while the window's thread is in GetMessageA,
// PeekMessageA or a SendMessage call of its own; a window that does not
// answer within 2 seconds loses that message. A host with an event loop of
// its own watches the thread's queue descriptor (GetQueueEventFd in
// tqbsvc/platform/win/wnd.h; tqbsvc/glib_source.h and tqbsvc/qt_notifier.h
// do it for GLib and Qt) and pumps with PeekMessageA when it is readable.
//
// The mirror: each read-write service owns a read-only companion, the
// outgoing mirror (MirrorOutgoing), which answers the reading operations
// (GetContainerId, GetWorkareaId, GetFirstElementPosition, GetNextElement)
// from the service's own outgoing change log and log container, so a host
// can show what it is about to send with the code that shows what it
// received. On a mirror every other operation does nothing and returns 0
// (GetState: 2, GetSrcIsMe: false).
//
// Ownership: the destructor of a read-write service releases its context,
// its broadcast client and its mirror. Assignment copies the two pointers
// only, so after a = b the two objects share one context and the host
// destroys only one of them; a mirror is never destroyed by the host.
// Records passed in (AddLogEntry, AddSelectListEntry) are copied; the
// service never keeps a pointer to the caller's numbers or texts. Windows
// and connections stay the host's: the window must outlive the service, a
// connection need only live through the binding call.
#pragma once

#include <string>
#include <vector>

#include "platform/afx/cstring.h"
#include "platform/export.h"
#include "platform/repos/sqlnumber.h"
#include "platform/types.h"
#include "platform/win/wnd.h"
#include "tqbsvc/elements.h"

class CDXConnection;
class CSqlConnection;
class CTQbSvcCtxt;
class CWnd;

class TQB_API CTQbBroadcastSvc {
 public:
  // A read-write service for the window hWnd, which receives the broadcasts
  // of the other tools. appName is the tool's application name: the name
  // other tools give to AddTarget to reach it. appUuidText fixes the tool's
  // application UUID (the sender in every message it sends), kept exactly as
  // given; a text that is not a UUID, or null, gives a fresh UUID. The tool
  // is not yet bound: it sends and receives nothing until a binding with
  // activate 1. The local notifier's port is read once, here, from the
  // machine-wide setting BroadcastLocalPort under MAVLET61 (else 53927).
  // When the broadcast client cannot be made (an unknown TQB_TRANSPORT) the
  // service is unusable: GetState gives 3, and the binding, targets, state
  // and lists do nothing (GetAppUUID and IsConnected still answer).
  CTQbBroadcastSvc(const char* appName, HWND hWnd, const char* appUuidText);
  // The same with a fresh application UUID.
  CTQbBroadcastSvc(const char* appName, HWND hWnd);
  // Leaves the tool's group of tools, releases the client, the lists and the
  // mirror. On a mirror: nothing (a host never destroys one).
  ~CTQbBroadcastSvc();
  CTQbBroadcastSvc(const CTQbBroadcastSvc&) = delete;
  // Copies the two pointers (context and mirror): both objects then share
  // one service, and the host destroys only one of them. What the assigned
  // object held before is not released.
  CTQbBroadcastSvc& operator=(const CTQbBroadcastSvc& other);

  // For a host's window-creation step (before CreateWindowExA): gives the
  // window about to be created a copy of the class that cs.lpszClass names
  // (same procedure, styles, icon, cursor, brush, menu and instance),
  // registered under className, and makes cs name that copy. 1 when done,
  // or when cs.lpszClass is null (nothing changes); 0 when className is
  // null (cs.lpszClass becomes null). Throws CResourceException* when the
  // class cannot be registered. Any thread; static.
  static int OnPreCreate(CREATESTRUCT& cs, const char* className);

  // ---- binding ----
  // Bind the service to its repository: read the repository UUID (dx$info
  // row UUID) and the notification server (row NOTIFIER, in the form
  // (HOST=name)(PORT=number)) through the connection, and join the tools of
  // that repository. Each binding first empties both outgoing lists.
  //   containerId, containerVersion, workareaId: the container and work
  //     area the change log belongs to (as SetLogContainer and
  //     SetLogWorkarea set them); the host's own numbers, carried in every
  //     message it sends, and read by receivers with GetContainerId and
  //     GetWorkareaId. NULL numbers are allowed (blank in the message).
  //   activate: 1 (any non-zero) makes the tool active (state 0): it sends
  //     and receives. 0 leaves it inactive (state 1) until SetState(0).
  //     With activation, a repository that names no usable notifier shows
  //     message 3003 in a message box (AfxMessageBox; a host can take it over
  //     with AfxSetMessageBoxHandler), which blocks until it is closed.
  // Returns 1 when the repository's UUID was read and understood, whether or
  // not a notification server was found: without one the tools of the
  // repository meet at the desktop-local notifier (127.0.0.1 on the local
  // port; tqb notifier runs one). Returns 0 when the service is unusable or
  // a mirror, the connection is not connected (or none was given), or the
  // UUID row is missing or not a UUID; TQbLastBindError says which, and
  // TQB_TRACE=1 traces it. A binding can be repeated, with another
  // repository too. The connection need only live through this call.
  //
  // Through a repository connection (its SQL connection is used).
  int SetDXConnection(CDXConnection* pConnection, CSqlNumber containerId,
                      CSqlNumber containerVersion, CSqlNumber workareaId, int activate);
  // Through an SQL connection (a SQLite file or a PostgreSQL database).
  int SetSQLConnection(CSqlConnection* pConnection, CSqlNumber containerId,
                       CSqlNumber containerVersion, CSqlNumber workareaId, int activate);
  // Through a login handle of the database call interface (VciLogon).
  int SetVCIConnection(void* hLogin, CSqlNumber containerId, CSqlNumber containerVersion,
                       CSqlNumber workareaId, int activate);

  // ---- targets and state ----
  // Targets are the application names of the tools that a broadcast with
  // toAll 0 reaches. Adding a name twice keeps it once; names compare byte
  // for byte (an empty name is a name). A null name is taken as empty.
  // Nothing is sent; no error is reported.
  void AddTarget(const char* name);
  void DelTarget(const char* name);
  // Adds the targets of the saved list "BROADCAST_<name>" (a comma-separated
  // string value under ARB5_72 in the machine-wide settings), last to first.
  // Returns how many items the list had, empty items included; 0 when the
  // list is missing, empty, longer than 1023 bytes, or on a mirror.
  int LoadTargets(const char* name);
  // The client's state: 0 active (sends and receives: "connected"); any
  // other value inactive (the tool neither sends nor receives; it stays in
  // its group, so SetState(0) resumes at once). The binding sets 0 or 1; a
  // host may set its own numbers, which GetState gives back. 3 right after
  // construction marks an unusable service, whose SetState does nothing.
  void SetState(int state);
  // The state value (above); 2 on a mirror.
  int GetState();
  // 1 when the state is 0 (active), else 0; 0 on a mirror.
  int IsConnected();
  // Hands what the service published and the notification server has not
  // yet confirmed over to it, for up to about 2 seconds (as
  // TQbBroadcastSvcFlush); with nothing waiting it returns at once, whether
  // or not the server can be reached. Nothing else changes: the
  // tool stays in its group. To stop sending and receiving, SetState(1); to
  // leave, destroy the service.
  void Disconnect();
  // The tool's application UUID text (as given to the constructor, or the
  // fresh one in lower case). On a mirror: its source's.
  void GetAppUUID(CString& text);

  // ---- the change log ----
  // The container (id and version) and the work area every message of
  // either list carries, until the next call or binding.
  void SetLogContainer(CSqlNumber id, CSqlNumber version);
  void SetLogWorkarea(CSqlNumber id);
  // Appends a copy of the record to the change log. Its operation type is
  // the host's own vocabulary (4 marks a selection), 0..99; a record with
  // another type is not added. The short forms build the record: null
  // pointers give NULL numbers, the three-argument form an empty type name.
  void AddLogEntry(CTQbElementDefn& entry);
  void AddLogEntry(CSqlNumber& elementId, CSqlNumber* secondId, CSqlNumber* auxNumber,
                   CSqlNumber& typeId, CString& typeName, CSqlNumber* extraNumber1,
                   CSqlNumber* extraNumber2, TQbOpType opType);
  void AddLogEntry(CSqlNumber& elementId, CSqlNumber typeId, TQbOpType opType);
  // Empties the change log.
  void ClearLog();
  // Sends the change log as one message and empties it; an empty log sends
  // nothing. toAll 1 (any non-zero): to every tool of the repository, this
  // one first: its own window receives the message inside this call (a
  // broadcast from the window's thread runs its WM_COPYDATA handler before
  // the call returns), then once to every other tool. A broadcast made
  // inside such a handler (or inside any other broadcast of the thread)
  // returns at once instead, and the outer broadcast delivers its message
  // once the handler has returned: messages reach the own window and the
  // other tools in the order broadcast, each once, however often handlers
  // answer one another, with no deeper stack. toAll 0: to the
  // targets only. lParam 0 sends the list; or the COPYDATASTRUCT* of a
  // received WM_COPYDATA message, cast to long, forwards that message
  // unchanged instead (the list is then emptied unsent). pWnd is not used
  // (nullptr is fine). Nothing says whether a message reached anyone. An
  // inactive or unbound tool reaches no other tool (its own window still
  // gets a broadcast to every tool). A list of more than 9999 entries goes
  // out as several messages, in order.
  void BroadcastLog(CWnd* pWnd, int toAll, long lParam);
  // The same with toAll 0: to the targets.
  void BroadcastLog(CWnd* pWnd, long lParam);

  // ---- the selection list ----
  // As the change log, for selected elements: every entry has operation
  // type 4 (the short forms set it; a record of another type is ignored).
  void AddSelectListEntry(CTQbElementDefn& entry);
  void AddSelectListEntry(CSqlNumber& elementId, CSqlNumber* secondId, CSqlNumber* auxNumber,
                          CSqlNumber& typeId, CString& typeName, CSqlNumber* extraNumber1,
                          CSqlNumber* extraNumber2);
  void AddSelectListEntry(CSqlNumber& elementId, CSqlNumber typeId);
  void ClearSelectList();
  void BroadcastSelectList(CWnd* pWnd, int toAll, long lParam);
  void BroadcastSelectList(CWnd* pWnd, long lParam);

  // ---- incoming messages ----
  // Call from the window procedure for every WM_COPYDATA message, with its
  // wParam and lParam (the COPYDATASTRUCT*). Checks the message (time stamp
  // not in the future, header, signature, lengths) and, when it passes,
  // replaces the received data (sender, container, work area, elements) by
  // the message's. Returns 1 when accepted, 0 when refused (the reason is
  // traced with TQB_TRACE=1; the previous received data stays).
  //   validateOnly 1: check only, store nothing (1 when valid).
  //   requireSameRepository 1: also refuse a message of another repository
  //     than the one last bound or accepted.
  // Any value other than 1 counts as 0. A list change log and a selection
  // list arrive alike; a host tells them apart by its operation types (4:
  // selection). On a mirror: 0.
  int OnWmCopyData(unsigned int wParam, long lParam, int validateOnly, int requireSameRepository);
  // Whether the last accepted message was sent by this tool (its own
  // broadcast to every tool); false before the first one and on a mirror.
  bool GetSrcIsMe();
  // The container id and version, and the work area id, of the last
  // accepted message (NULL where the sender left them blank). On a mirror:
  // its source's log container and work area.
  void GetContainerId(CSqlNumber& id, CSqlNumber& version);
  void GetWorkareaId(CSqlNumber& id);
  // Walks the elements of the last accepted message in message order (on a
  // mirror: its source's change log in the order added):
  //   for (POSITION pos = svc.GetFirstElementPosition(); pos != nullptr;)
  //     svc.GetNextElement(pos, elementId, typeId, opType);
  // GetFirstElementPosition gives null when there are none. GetNextElement
  // copies the element at pos and advances pos (null after the last); with a
  // null pos it leaves a record argument untouched and gives 0, 0, 0 (the
  // long form also NULL numbers and an empty name). A position is valid
  // until the next accepted message (for a mirror: until the change log is
  // emptied).
  POSITION GetFirstElementPosition();
  void GetNextElement(POSITION& pos, CTQbElementDefn& entry);
  void GetNextElement(POSITION& pos, CSqlNumber& elementId, CSqlNumber& secondId,
                      CSqlNumber& auxNumber, CSqlNumber& typeId, CString& typeName,
                      CSqlNumber& extraNumber1, CSqlNumber& extraNumber2, TQbOpType& opType);
  void GetNextElement(POSITION& pos, CSqlNumber& elementId, CSqlNumber& typeId,
                      TQbOpType& opType);

  // The outgoing mirror of a read-write service (owned by it, never null);
  // on a mirror, its read-write source.
  CTQbBroadcastSvc* MirrorOutgoing();

 private:
  explicit CTQbBroadcastSvc(CTQbBroadcastSvc* source);
  int AssertReadWrite();
  // The context whose change log a mirror reads (the source's); null when
  // there is none.
  CTQbSvcCtxt* SourceContext();
  // The library's own tools (tqb) reach the context through this; it is not
  // exported.
  friend CTQbSvcCtxt* TQbSvcContextOf(CTQbBroadcastSvc& service);

  CTQbSvcCtxt* m_pCtxt;
  CTQbBroadcastSvc* m_pOther;
};

// Why the service's last binding returned 0, or, when it returned 1 but took
// no notification server from the repository, why not (the tools then meet
// at the desktop-local notifier). An empty text after a binding that found
// both, and before the first binding; on a mirror, a text saying that a
// mirror cannot be bound. The text is owned by the service and stays valid
// until its next binding or its destruction. Call it on the service's thread.
TQB_API const char* TQbLastBindError(CTQbBroadcastSvc& service);

// Waits until the notification server has confirmed the service's
// subscriptions and holds every broadcast the service made before the call
// (a round trip to the server after they went out), at most timeoutMs
// milliseconds. A host calls it before it reports a broadcast as sent, or
// once after binding, before it counts on receiving what other tools send.
// Returns 1 when that happened; 0 on timeout, for an outgoing mirror, for a
// service whose broadcast client cannot be used, and for one with no
// server to wait for (not bound yet, or its repository's notifier is not a
// usable host and port). Transports without a server (in-process, tests)
// return 1 at once. A broadcast never waits for the server by itself:
// destroying a service, and Disconnect, hand over what it published and the
// server has not yet confirmed, for up to about 2 seconds (at once when
// nothing waits). May be called on any thread while the service
// exists; it does not hold up deliveries to the window.
TQB_API int TQbBroadcastSvcFlush(CTQbBroadcastSvc& service, int timeoutMs);

// Why the last TQbBroadcastSvcFlush on this thread returned 0, with how many
// of the service's broadcasts the notification server had not taken (for
// example "2 broadcasts not taken by the notification server: no connection
// to nats://127.0.0.1:4222 (it did not answer within 2000 ms)"); "" after
// one that returned 1. The text stays valid until the thread's next flush.
// A flush that gave up also spares the service's destruction and
// Disconnect the wait for those same broadcasts: what they could not hand
// over is said on standard error instead.
TQB_API const char* TQbBroadcastSvcFlushError();
// ---- presence: which tools are bound to the repository ----
// Each bound service announces its tool on its repository's notification
// server (nothing of it reaches a window as a broadcast), repeats that about
// every 3 seconds and says goodbye when it is destroyed or bound to another
// repository; a tool not heard for about 10 seconds (killed, or its host cut
// off) is taken for gone. Only the repository's own tools are seen: on a
// shared notifier, another repository's credentials see none of it.
struct TQbToolPresence {
  std::string name;     // the application name (any bytes)
  std::string appUuid;  // its application UUID text
  std::string host;     // the host name it runs on
  std::string user;     // the user it runs as
  long long pid = 0;
  long long sinceMs = 0;  // when it was bound, in milliseconds since the epoch
  bool durable = false;   // it asked for durable delivery
  bool self = false;      // this service itself
};

// Fills *tools with the tools bound to the service's repository, this
// service first (once bound), the others by name; a tool bound a moment ago
// may be missing until its first announcement arrives (well within a
// second on a reachable server). Returns 1, or 0 with *tools empty for an
// outgoing mirror, for a service whose broadcast client cannot be used and
// for transports that cannot tell (in-process, tests). Any thread while the
// service exists.
TQB_API int TQbBroadcastSvcTools(CTQbBroadcastSvc& service, std::vector<TQbToolPresence>* tools);

// Called when a tool comes (came 1) or goes (came 0), on the service's
// window thread, inside GetMessageA, PeekMessageA or a SendMessage call, as
// broadcasts are delivered; never for the service itself.
using TQbToolsCallback = void (*)(void* context, const TQbToolPresence& tool, int came);

// Sets the service's callback (a null one: none), replacing an earlier one.
// Returns 1, or 0 where TQbBroadcastSvcTools returns 0. Call it on the
// service's thread; no callback is made once the service is destroyed or
// after the callback has been replaced.
TQB_API int TQbBroadcastSvcWatchTools(CTQbBroadcastSvc& service, TQbToolsCallback callback, void* context);
