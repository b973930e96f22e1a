// CTQbBroadcastSvc: the broadcast service of one host tool.
//
// A host creates one read-write service for its main window, binds it to the
// repository (SetDXConnection, SetSQLConnection or SetVCIConnection), names
// its target tools, fills the change log or the selection list and
// broadcasts it. Every WM_COPYDATA message of its window goes to
// OnWmCopyData; the received elements are then walked with
// GetFirstElementPosition / GetNextElement.
//
// Each read-write service owns a read-only companion, the outgoing mirror
// (MirrorOutgoing), which answers the reading operations from the service's
// own outgoing change log and log container. On a mirror every other
// operation does nothing and returns 0 (GetState: 2, GetSrcIsMe: false).
//
// Ownership: the destructor of a read-write service releases its context and
// its mirror. Assignment copies the two pointers only, so after a = b the two
// objects share one context and the host destroys only one of them; a mirror
// is never destroyed by the host.
//
// Threads: call a service on its window's thread. Deliveries from the
// broadcast client arrive on the window's thread as WM_COPYDATA.
#pragma once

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
  // A read-write service for the owner window, with the application UUID the
  // text gives (a text that is not a UUID gets a fresh one).
  CTQbBroadcastSvc(const char* appName, HWND hWnd, const char* appUuidText);
  // The same with a fresh application UUID.
  CTQbBroadcastSvc(const char* appName, HWND hWnd);
  ~CTQbBroadcastSvc();
  CTQbBroadcastSvc(const CTQbBroadcastSvc&) = delete;
  CTQbBroadcastSvc& operator=(const CTQbBroadcastSvc& other);

  // Gives the window about to be created a copy of its class registered
  // under className. 1 when done or when cs names no class; 0 when className
  // is null. Throws CResourceException* when the class cannot be registered.
  static int OnPreCreate(CREATESTRUCT& cs, const char* className);

  // ---- binding: 1 when the repository's UUID was read and understood ----
  int SetDXConnection(CDXConnection* pConnection, CSqlNumber containerId,
                      CSqlNumber containerVersion, CSqlNumber workareaId, int activate);
  int SetSQLConnection(CSqlConnection* pConnection, CSqlNumber containerId,
                       CSqlNumber containerVersion, CSqlNumber workareaId, int activate);
  int SetVCIConnection(void* hLogin, CSqlNumber containerId, CSqlNumber containerVersion,
                       CSqlNumber workareaId, int activate);

  // ---- targets and state ----
  void AddTarget(const char* name);
  void DelTarget(const char* name);
  // Adds the targets of the saved list "BROADCAST_<name>" (machine-wide
  // settings), last to first; returns how many items the list had.
  int LoadTargets(const char* name);
  void SetState(int state);
  int GetState();
  int IsConnected();
  void Disconnect();
  void GetAppUUID(CString& text);

  // ---- the change log ----
  void SetLogContainer(CSqlNumber id, CSqlNumber version);
  void SetLogWorkarea(CSqlNumber id);
  void AddLogEntry(CTQbElementDefn& entry);
  void AddLogEntry(CSqlNumber& elementId, CSqlNumber* secondId, CSqlNumber* auxNumber,
                   CSqlNumber& typeId, CString& typeName, CSqlNumber* extraNumber1,
                   CSqlNumber* extraNumber2, TQbOpType opType);
  void AddLogEntry(CSqlNumber& elementId, CSqlNumber typeId, TQbOpType opType);
  void ClearLog();
  // lParam: 0, or the COPYDATASTRUCT of a received message to forward
  // instead of the list. toAll: to every tool, this one first.
  void BroadcastLog(CWnd* pWnd, int toAll, long lParam);
  void BroadcastLog(CWnd* pWnd, long lParam);

  // ---- the selection list (operation type 4 only) ----
  void AddSelectListEntry(CTQbElementDefn& entry);
  void AddSelectListEntry(CSqlNumber& elementId, CSqlNumber* secondId, CSqlNumber* auxNumber,
                          CSqlNumber& typeId, CString& typeName, CSqlNumber* extraNumber1,
                          CSqlNumber* extraNumber2);
  void AddSelectListEntry(CSqlNumber& elementId, CSqlNumber typeId);
  void ClearSelectList();
  void BroadcastSelectList(CWnd* pWnd, int toAll, long lParam);
  void BroadcastSelectList(CWnd* pWnd, long lParam);

  // ---- incoming messages ----
  // wParam and lParam of the WM_COPYDATA message. validateOnly 1: check
  // only; requireSameRepository 1: refuse a message of another repository.
  // 1 when accepted (or valid), 0 when refused.
  int OnWmCopyData(unsigned int wParam, long lParam, int validateOnly, int requireSameRepository);
  bool GetSrcIsMe();
  void GetContainerId(CSqlNumber& id, CSqlNumber& version);
  void GetWorkareaId(CSqlNumber& id);
  POSITION GetFirstElementPosition();
  void GetNextElement(POSITION& pos, CTQbElementDefn& entry);
  void GetNextElement(POSITION& pos, CSqlNumber& elementId, CSqlNumber& secondId,
                      CSqlNumber& auxNumber, CSqlNumber& typeId, CString& typeName,
                      CSqlNumber& extraNumber1, CSqlNumber& extraNumber2, TQbOpType& opType);
  void GetNextElement(POSITION& pos, CSqlNumber& elementId, CSqlNumber& typeId,
                      TQbOpType& opType);

  // The outgoing mirror of a read-write service; the source of a mirror.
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
