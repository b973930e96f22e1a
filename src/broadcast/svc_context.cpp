// The service context: identity, the broadcast client, delivery to the owner
// window, targets and state.
#include "broadcast/svc_context.h"

#include <ctime>

#include "broadcast/notifier_settings.h"
#include "broadcast/send_queue.h"
#include "broadcast/svc_presence.h"
#include "broadcast/svc_trace.h"
#include "settings/settings.h"

namespace {

constexpr const char* kPortSubkey = "MAVLET61";
constexpr const char* kPortValue = "BroadcastLocalPort";
// Its address lies in this library's own image, which is where the sibling
// library is looked for.
const char kSiblingLibrary[] = "TQB61.DLL";

void DeleteRecords(CPtrList& list) {
  POSITION pos = list.GetHeadPosition();
  while (pos != nullptr) delete static_cast<CTQbElementDefn*>(list.GetNext(pos));
  list.RemoveAll();
}

}  // namespace

COutgoingList::COutgoingList()
    : m_entries(10), m_nTextLength(0), m_pText(nullptr), m_pBuffer(nullptr) {}

COutgoingList::~COutgoingList() {
  DeleteEntries();
  free(m_pBuffer);
}

void COutgoingList::DeleteEntries() { DeleteRecords(m_entries); }

CTQbSvcCtxt::CTQbSvcCtxt(const char* appName, HWND hWnd, const char* appUuidText)
    : m_appUuid{},
      m_reposUuid{},
      m_echoNumber(0),
      m_usable(0),
      m_srcUuid{},
      m_received(10),
      m_hLibrary(nullptr),
      m_hWnd(nullptr),
      m_client(nullptr) {
  TQBSVC_TRACE("CTQbSvcCtxt::CTQbSvcCtxt()[%p]\n", static_cast<void*>(this));
  m_appName = appName;
  m_hWnd = hWnd;

  bool haveUuid = false;
  if (appUuidText != nullptr) {
    UUID parsed{};
    if (UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(appUuidText)), &parsed) ==
        RPC_S_OK) {
      m_appUuid = parsed;
      // Kept exactly as the host wrote it: other tools may know the tool by
      // this text, letter case included.
      m_appUuidText = appUuidText;
      haveUuid = true;
    }
  }
  if (!haveUuid) {
    UuidCreate(&m_appUuid);
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&m_appUuid, &text) == RPC_S_OK && text != nullptr)
      m_appUuidText = reinterpret_cast<const char*>(text);
    RpcStringFreeA(&text);
  }

  // Only the machine-wide hive may move the port: every tool of the desktop
  // has to meet at the same local notifier, whichever user runs it.
  int port = kDefaultLocalPort;
  DWORD configured = 0;
  if (SettingsReadDword(kPortSubkey, kPortValue, &configured, 1))
    port = static_cast<int>(configured);

  TQbClientSetDurableSetting(TQbSvcReadDurableSetting());
  m_client = new CTQbClient(this, port);
  m_usable = m_client->m_nState != 3 ? 1 : 0;
  m_client->Attach(m_appUuidText, m_appName);
  m_echoNumber = 0;

  // Held for the context's lifetime only; nothing in it is called, and a
  // system without it works the same. It is loaded from beside this library
  // only: by its bare name the loader would take a file of that name from
  // anywhere on its search path and run its start-up code in every host.
  m_hLibrary = LoadSiblingLibraryA(kSiblingLibrary, kSiblingLibrary);
}

CTQbSvcCtxt::~CTQbSvcCtxt() {
  TQBSVC_TRACE("CTQbSvcCtxt::~CTQbSvcCtxt()[%p]\n", static_cast<void*>(this));
  if (m_hLibrary != nullptr) FreeLibrary(m_hLibrary);
  // A handler that deletes a service while broadcasts of it wait in the
  // thread's queue: they go with it.
  TQbSendQueueForget(this);
  TQbSvcPresenceForget(this);
  ClearReceived();
  // After this no delivery reaches OnReceive; the remaining members go in
  // reverse order of declaration, the outgoing lists with their records.
  delete m_client;
  m_client = nullptr;
}

void CTQbSvcCtxt::OnReceive(CString& text) {
  COPYDATASTRUCT cds;
  cds.dwData = static_cast<ULONG_PTR>(std::time(nullptr));
  cds.cbData = static_cast<DWORD>(text.GetLength());
  cds.lpData = const_cast<char*>(text.GetString());

  {
    std::lock_guard<std::mutex> lock(m_echoGuard);
    if (m_lastOwnBroadcast.GetLength() != 0 && m_lastOwnBroadcast == text) {
      // The client handing our own broadcast back: the window had it already.
      m_lastOwnBroadcast.Empty();
      return;
    }
  }
  if (TQbClientMayTakeText(text)) {
    // The client's own text, dropped after this call: the window reads it
    // where it is instead of a copy of it (a message may be megabytes).
    auto kept = std::make_shared<const CString>(std::move(text));
    cds.lpData = const_cast<char*>(kept->GetString());
    TqbSendCopyDataKept(m_hWnd, 0, cds, kept, SMTO_BLOCK | SMTO_ABORTIFHUNG, kDeliveryTimeoutMs, nullptr);
    return;
  }
  SendMessageTimeoutA(m_hWnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds),
                      SMTO_BLOCK | SMTO_ABORTIFHUNG, kDeliveryTimeoutMs, nullptr);
}

void CTQbSvcCtxt::AddTarget(const char* name) {
  if (!m_usable) return;
  CString target(name);
  m_client->AddTarget(target);
}

void CTQbSvcCtxt::DelTarget(const char* name) {
  if (!m_usable) return;
  CString target(name);
  m_client->DelTarget(target);
}

void CTQbSvcCtxt::SetState(int state) {
  if (!m_usable) return;
  m_client->SetState(state);
}

void CTQbSvcCtxt::SelectServer(CString& server) {
  // Read afresh for every selection: a changed setting applies without a
  // restart.
  TQbClientSetCredentials(*m_client, TQbSvcReadNotifierCredentials());
  m_client->SelectServer(server);
}

int CTQbSvcCtxt::GetState() const { return m_client->m_nState; }

int CTQbSvcCtxt::IsConnected() const { return GetState() == 0 ? 1 : 0; }

void CTQbSvcCtxt::Disconnect() {
  // Nothing to tear down: the client stays as it is until the context goes.
  (void)IsConnected();
}

void CTQbSvcCtxt::GetAppUUID(CString& text) const { text = m_appUuidText; }

bool CTQbSvcCtxt::GetSrcIsMe() const {
  if (!m_usable) return false;
  RPC_STATUS status = RPC_S_OK;
  int order = UuidCompare(&m_appUuid, &m_srcUuid, &status);
  return status == RPC_S_OK && order == 0;
}

void CTQbSvcCtxt::SetLogContainer(CSqlNumber id, CSqlNumber version) {
  m_logContainerId = id;
  m_logContainerVersion = version;
}

void CTQbSvcCtxt::SetLogWorkarea(CSqlNumber id) { m_logWorkareaId = id; }

void CTQbSvcCtxt::GetLogContainer(CSqlNumber& id, CSqlNumber& version) const {
  id = m_logContainerId;
  version = m_logContainerVersion;
}

void CTQbSvcCtxt::GetLogWorkarea(CSqlNumber& id) const { id = m_logWorkareaId; }

POSITION CTQbSvcCtxt::GetFirstLogPosition() const { return m_log.m_entries.GetHeadPosition(); }

void CTQbSvcCtxt::GetNextLogElement(POSITION& pos, CTQbElementDefn& entry) const {
  if (pos == nullptr) return;
  entry = *static_cast<const CTQbElementDefn*>(m_log.m_entries.GetNext(pos));
}

void CTQbSvcCtxt::GetRcvContainer(CSqlNumber& id, CSqlNumber& version) const {
  id = m_rcvContainerId;
  version = m_rcvContainerVersion;
}

void CTQbSvcCtxt::GetRcvWorkarea(CSqlNumber& id) const { id = m_rcvWorkareaId; }

POSITION CTQbSvcCtxt::GetFirstRcvPosition() const { return m_received.GetHeadPosition(); }

void CTQbSvcCtxt::GetNextRcvElement(POSITION& pos, CTQbElementDefn& entry) const {
  if (pos == nullptr) return;
  entry = *static_cast<const CTQbElementDefn*>(m_received.GetNext(pos));
}

void CTQbSvcCtxt::ClearReceived() { DeleteRecords(m_received); }
