// CTQbSvcCtxt: the private side of a read-write CTQbBroadcastSvc.
//
// The context holds the tool's identity (application name, application UUID,
// owner window), owns the tool's broadcast client and is that client's
// customer: every text that arrives for the tool is handed on, synchronously,
// to the owner window as WM_COPYDATA. It also holds the repository identity
// learned by the binding, the two outgoing lists and the last accepted
// incoming message.
//
// Threads: the host calls the context on its window's thread. OnReceive runs
// on whatever thread the client delivers on; it touches only m_hWnd (fixed at
// construction) and m_lastOwnBroadcast, which is guarded by m_echoGuard
// because the broadcasting thread writes it while a delivery thread may be
// comparing against it. The guard is never held across SendMessageTimeoutA or
// a call into the client.
//
// REQUIRES: the owner window outlives the context or is destroyed cleanly
// (a stale HWND only makes delivery fail).
#pragma once

#include <mutex>

#include "platform/afx/collections.h"
#include "platform/afx/cstring.h"
#include "platform/client/tqbclient.h"
#include "platform/repos/sqlnumber.h"
#include "platform/rpc/uuid.h"
#include "platform/types.h"
#include "platform/win/module.h"
#include "platform/win/wnd.h"
#include "tqbsvc/elements.h"

class CSqlConnection;

// One outgoing list: its entries (heap copies it owns), the pending text of
// the last broadcast and the message buffer reused from one broadcast to the
// next.
class COutgoingList {
 public:
  COutgoingList();
  ~COutgoingList();
  COutgoingList(const COutgoingList&) = delete;
  COutgoingList& operator=(const COutgoingList&) = delete;

  // Deletes every entry, head to tail, and empties the list.
  void DeleteEntries();

  CPtrList m_entries;  // CTQbElementDefn*, owned
  int m_nTextLength;
  const char* m_pText;  // m_pBuffer, or a forwarded text the list does not own
  char* m_pBuffer;      // malloc'ed by the message writer, owned
};

class CTQbSvcCtxt : public CTQbClientCustomer {
 public:
  // The port of the desktop-local notifier when the settings name none.
  static constexpr int kDefaultLocalPort = 53927;
  // How long a delivery waits for the owner window.
  static constexpr UINT kDeliveryTimeoutMs = 2000;
  // The size of a value read from the repository's information table.
  static constexpr int kReposInfoSize = 128;

  CTQbSvcCtxt(const char* appName, HWND hWnd, const char* appUuidText);
  virtual ~CTQbSvcCtxt();
  CTQbSvcCtxt(const CTQbSvcCtxt&) = delete;
  CTQbSvcCtxt& operator=(const CTQbSvcCtxt&) = delete;

  // Delivery of a received text to the owner window (drops the echo of the
  // tool's own broadcast to all tools once).
  void OnReceive(CString& text) override;

  // ---- binding (binding.cpp) ----
  int BindRepository(CSqlConnection* pConnection, void* hLogin, CSqlNumber containerId,
                     CSqlNumber containerVersion, CSqlNumber workareaId, int activate);
  // Read one item of the information table into value (kReposInfoSize bytes).
  int QueryReposInfo(CSqlConnection* pConnection, const char* item, char* value);
  int QueryReposInfo(void* hLogin, const char* item, char* value);
  static int ParseNotifier(const char* text, CString& host, int& port);
  static void FindNotifierItem(const char* text, const char* name, const char*& start,
                               int& length);
  static void ShowMessage(int number);
  // Why the last binding returned 0, or why it took no notification server
  // from the repository (the local notifier is then used); empty after a
  // binding that found both. Hosts read it through TQbLastBindError.
  const char* BindError() const { return m_bindError; }

  // ---- identity, targets, state ----
  void AddTarget(const char* name);
  void DelTarget(const char* name);
  void SetState(int state);
  int GetState() const;
  int IsConnected() const;
  void Disconnect();
  void GetAppUUID(CString& text) const;
  bool GetSrcIsMe() const;

  // ---- outgoing lists (outgoing_list.cpp) ----
  void AddListEntry(COutgoingList& list, CTQbElementDefn& entry);
  void ClearList(COutgoingList& list);
  void BroadcastList(COutgoingList& list, int textLength, const char* text, int kind, int toAll);
  void SetLogContainer(CSqlNumber id, CSqlNumber version);
  void SetLogWorkarea(CSqlNumber id);
  void GetLogContainer(CSqlNumber& id, CSqlNumber& version) const;
  void GetLogWorkarea(CSqlNumber& id) const;
  POSITION GetFirstLogPosition() const;
  void GetNextLogElement(POSITION& pos, CTQbElementDefn& entry) const;

  // ---- incoming messages (incoming.cpp) ----
  int OnWmCopyData(unsigned int wParam, long lParam, int validateOnly, int requireSameRepository);
  void ClearReceived();
  void GetRcvContainer(CSqlNumber& id, CSqlNumber& version) const;
  void GetRcvWorkarea(CSqlNumber& id) const;
  POSITION GetFirstRcvPosition() const;
  void GetNextRcvElement(POSITION& pos, CTQbElementDefn& entry) const;

  // Fields, in the order the rest of the service knows them by.
  UUID m_appUuid;
  CString m_appUuidText;
  UUID m_reposUuid;
  CString m_reposUuidText;
  DWORD m_echoNumber;
  int m_usable;
  CSqlNumber m_logContainerId;
  CSqlNumber m_logContainerVersion;
  CSqlNumber m_logWorkareaId;
  COutgoingList m_log;
  COutgoingList m_selectList;
  UUID m_srcUuid;
  CPtrList m_received;  // CTQbElementDefn*, owned
  CSqlNumber m_rcvContainerId;
  CSqlNumber m_rcvContainerVersion;
  CSqlNumber m_rcvWorkareaId;
  HMODULE m_hLibrary;
  HWND m_hWnd;
  CString m_appName;
  CTQbClient* m_client;
  CString m_lastOwnBroadcast;  // guarded by m_echoGuard
  CString m_bindError;         // see BindError
  CString m_queryError;        // why the last QueryReposInfo returned 0

 private:
  // Records and traces why a binding failed; returns 0 for the caller to
  // return.
  int BindFailed(const CString& reason);
  // Sends one complete message: to every tool (own window first) or to the
  // targets. Called by the thread's send queue only (send_queue.h), so that a
  // handler broadcasting inside a delivery never nests another one.
  void SendMessageText(CString& message, int kind, int toAll);
  friend struct TQbSendQueueAccess;

  mutable std::mutex m_echoGuard;
};
