// The exported service object: a facade over the context, with its outgoing
// mirror.
#include "tqbsvc/broadcast_svc.h"

#include <cstring>

#include "broadcast/svc_access.h"
#include "broadcast/svc_context.h"
#include "platform/afx/exceptions.h"
#include "platform/repos/dxconnection.h"
#include "platform/win/wnd_afx.h"
#include "settings/settings.h"

namespace {

constexpr const char* kTargetsSubkey = "ARB5_72";
// The value name is this prefix plus the caller's name: LoadTargets("browser") reads
// BROADCAST_browser.
constexpr const char* kTargetsPrefix = "BROADCAST_";
constexpr DWORD kTargetsSize = 1024;
constexpr TQbOpType kSelectOp = TQbOpSelect;
// How long Disconnect waits for the server to take what was published: as
// long as the client's own hand-over when it is destroyed.
constexpr int kHandOverMs = 2000;

// Splits a forwarded WM_COPYDATA lParam into the length and text that a list broadcast passes on.
// The text points into the sender's structure and is not copied, so it can be used only while that
// message is being handled. The length comes from cbData alone; no terminator is looked for. An
// lParam of 0 gives length 0 and a null text.
void ForwardedText(long lParam, int& length, const char*& text) {
  const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
  length = 0;
  text = nullptr;
  if (cds == nullptr) return;
  length = static_cast<int>(cds->cbData);
  text = static_cast<const char*>(cds->lpData);
}

}  // namespace

// Builds a pair of objects: this one owns the context, and a second one, the outgoing mirror, has
// no context and points back here. Each reaches the other through m_pOther.
CTQbBroadcastSvc::CTQbBroadcastSvc(const char* appName, HWND hWnd, const char* appUuidText)
    : m_pCtxt(new CTQbSvcCtxt(appName, hWnd, appUuidText)), m_pOther(nullptr) {
  m_pOther = new CTQbBroadcastSvc(this);
}

CTQbBroadcastSvc::CTQbBroadcastSvc(const char* appName, HWND hWnd)
    : CTQbBroadcastSvc(appName, hWnd, nullptr) {}

// The null m_pCtxt is what marks an object as a mirror; the other methods test it to decide
// whether to act, decline or read through the source.
CTQbBroadcastSvc::CTQbBroadcastSvc(CTQbBroadcastSvc* source) : m_pCtxt(nullptr), m_pOther(source) {}

CTQbBroadcastSvc::~CTQbBroadcastSvc() {
  if (m_pCtxt == nullptr) return;  // a mirror owns nothing
  // Deleting the context deletes its client, which first hands what the
  // tool published over to the server (bounded): a host that broadcasts
  // and exits at once loses nothing.
  delete m_pCtxt;
  // The mirror's own destructor returns early because its context is null, so it does not follow
  // m_pOther back and delete this object again. A pointer obtained from MirrorOutgoing ends here
  // as well.
  delete m_pOther;
}

CTQbBroadcastSvc& CTQbBroadcastSvc::operator=(const CTQbBroadcastSvc& other) {
  m_pCtxt = other.m_pCtxt;
  m_pOther = other.m_pOther;
  return *this;
}

// Gives 1 on an object that has a context and 0 on a mirror. Methods that change or send something
// call it first, so on a mirror they do nothing or return their neutral value.
int CTQbBroadcastSvc::AssertReadWrite() { return m_pCtxt != nullptr ? 1 : 0; }

// On a mirror this takes one step back through m_pOther to the context of its source; on the
// owning object m_pOther is not consulted. The result still belongs to the owning object.
CTQbSvcCtxt* CTQbBroadcastSvc::SourceContext() {
  if (m_pCtxt != nullptr) return m_pCtxt;
  return m_pOther != nullptr ? m_pOther->m_pCtxt : nullptr;
}

// On the owning object this gives the mirror, on the mirror its source. The pair keeps ownership,
// so the caller must not delete the result.
CTQbBroadcastSvc* CTQbBroadcastSvc::MirrorOutgoing() { return m_pOther; }

// Gives the window about to be created a private copy of its class, registered under className.
// Returns 1 when there is no class to copy or the copy is registered, 0 when className is null,
// and throws a resource exception when registration fails.
int CTQbBroadcastSvc::OnPreCreate(CREATESTRUCT& cs, const char* className) {
  if (cs.lpszClass == nullptr) return 1;
  // An unknown class leaves the structure empty: the copy then has no
  // procedure, and registering it fails like any other bad class.
  WNDCLASS wc;
  std::memset(&wc, 0, sizeof wc);
  GetClassInfoA(cs.hInstance, cs.lpszClass, &wc);
  // The name is replaced only after the lookup above, which needs the original class name.
  cs.lpszClass = className;
  if (className == nullptr) return 0;
  wc.lpszClassName = className;
  if (!AfxRegisterClass(&wc)) AfxThrowResourceException();
  return 1;
}

// ---- binding -------------------------------------------------------------------

int CTQbBroadcastSvc::SetDXConnection(CDXConnection* pConnection, CSqlNumber containerId,
                                      CSqlNumber containerVersion, CSqlNumber workareaId,
                                      int activate) {
  if (!AssertReadWrite()) return 0;
  // A null wrapper becomes a null SQL connection; as no login handle is passed either, the binding
  // then fails with a reason instead of dereferencing it.
  CSqlConnection* sql = pConnection != nullptr ? &pConnection->get_connection() : nullptr;
  // With a usable client, binding empties the log and the selection list and takes over the
  // container and workarea ids before it reads the repository, so even a failed bind has dropped
  // earlier entries. Add entries after binding.
  return m_pCtxt->BindRepository(sql, nullptr, containerId, containerVersion, workareaId,
                                 activate);
}

int CTQbBroadcastSvc::SetSQLConnection(CSqlConnection* pConnection, CSqlNumber containerId,
                                       CSqlNumber containerVersion, CSqlNumber workareaId,
                                       int activate) {
  if (!AssertReadWrite()) return 0;
  return m_pCtxt->BindRepository(pConnection, nullptr, containerId, containerVersion,
                                 workareaId, activate);
}

int CTQbBroadcastSvc::SetVCIConnection(void* hLogin, CSqlNumber containerId,
                                       CSqlNumber containerVersion, CSqlNumber workareaId,
                                       int activate) {
  if (!AssertReadWrite()) return 0;
  // The null SQL connection makes the binding read through the login handle; given both, it would
  // prefer the SQL connection.
  return m_pCtxt->BindRepository(nullptr, hLogin, containerId, containerVersion, workareaId,
                                 activate);
}

// ---- targets and state ---------------------------------------------------------

void CTQbBroadcastSvc::AddTarget(const char* name) {
  if (!AssertReadWrite()) return;
  m_pCtxt->AddTarget(name);
}

void CTQbBroadcastSvc::DelTarget(const char* name) {
  if (!AssertReadWrite()) return;
  m_pCtxt->DelTarget(name);
}

int CTQbBroadcastSvc::LoadTargets(const char* name) {
  if (!AssertReadWrite()) return 0;
  if (name == nullptr) return 0;
  CString valueName = CString(kTargetsPrefix) + name;

  // One byte more than the settings may fill, so the text is terminated
  // whatever the read leaves behind.
  char text[kTargetsSize + 1];
  std::memset(text, 0, sizeof text);
  if (!SettingsReadString(kTargetsSubkey, valueName, text, kTargetsSize, 1)) return 0;
  // Measured before the commas become terminators; afterwards strlen would stop at the end of the
  // first item.
  const size_t length = std::strlen(text);
  if (length == 0) return 0;

  for (size_t i = 0; i < length; ++i)
    if (text[i] == ',') text[i] = '\0';

  // Every item starts at the text's start or right after a terminator, up to
  // the text's own terminator (a trailing comma leaves an empty item there).
  int count = 0;
  // Runs from the text's terminator down to 0, so the last item is added first; testing before the
  // decrement keeps the unsigned pos from wrapping. For "a,b," the length is 4: pos 4 adds an
  // empty item, pos 2 adds "b", pos 0 adds "a", and the count is 3.
  for (size_t pos = length + 1; pos-- > 0;) {
    if (pos != 0 && text[pos - 1] != '\0') continue;
    m_pCtxt->AddTarget(text + pos);
    ++count;
  }
  return count;
}

void CTQbBroadcastSvc::SetState(int state) {
  if (!AssertReadWrite()) return;
  m_pCtxt->SetState(state);
}

int CTQbBroadcastSvc::GetState() {
  // Binding sets state 0 or 1; a mirror, which has no state of its own, answers 2.
  if (!AssertReadWrite()) return 2;
  return m_pCtxt->GetState();
}

int CTQbBroadcastSvc::IsConnected() {
  if (!AssertReadWrite()) return 0;
  return m_pCtxt->IsConnected();
}

void CTQbBroadcastSvc::Disconnect() {
  if (!AssertReadWrite()) return;
  m_pCtxt->Disconnect();
  // Only what waits for the server holds the host up: with nothing
  // published since the server last confirmed, this returns at once, also
  // when the server cannot be reached.
  if (m_pCtxt->m_usable) TQbClientHandOver(*m_pCtxt->m_client, kHandOverMs);
}

namespace {
// Kept per thread, so a flush on one thread does not overwrite the reason another thread is about
// to read. The reason must be asked for on the thread that flushed.
thread_local std::string t_flushError;
}  // namespace

// Waits through the client for what was published. Returns the client's result, of which only 1
// counts as done, or 0 without waiting for a mirror or an unusable client.
int TQbBroadcastSvcFlush(CTQbBroadcastSvc& service, int timeoutMs) {
  CTQbSvcCtxt* context = TQbSvcContextOf(service);
  if (context == nullptr || !context->m_usable) {
    t_flushError = context == nullptr ? "the service is an outgoing mirror"
                                      : "the service's broadcast client cannot be used";
    return 0;
  }
  const int done = TQbClientFlush(*context->m_client, timeoutMs);
  t_flushError = done == 1 ? std::string() : TQbClientFlushProblem(*context->m_client);
  // Makes sure a result other than 1 leaves a reason, even when the client reports none.
  if (done != 1 && t_flushError.empty()) t_flushError = "no notification server to wait for";
  return done;
}

// The pointer refers to this thread's string: copy the text before the next flush on the same
// thread, which may replace it.
const char* TQbBroadcastSvcFlushError() {
  return t_flushError.c_str();
}

void CTQbBroadcastSvc::GetAppUUID(CString& text) {
  // A mirror speaks for its source's tool.
  CTQbSvcCtxt* ctxt = SourceContext();
  if (ctxt == nullptr) {
    text.Empty();
    return;
  }
  ctxt->GetAppUUID(text);
}

// ---- the change log --------------------------------------------------------------

void CTQbBroadcastSvc::SetLogContainer(CSqlNumber id, CSqlNumber version) {
  if (!AssertReadWrite()) return;
  m_pCtxt->SetLogContainer(id, version);
}

void CTQbBroadcastSvc::SetLogWorkarea(CSqlNumber id) {
  if (!AssertReadWrite()) return;
  m_pCtxt->SetLogWorkarea(id);
}

void CTQbBroadcastSvc::AddLogEntry(CTQbElementDefn& entry) {
  if (!AssertReadWrite()) return;
  m_pCtxt->AddListEntry(m_pCtxt->m_log, entry);
}

void CTQbBroadcastSvc::AddLogEntry(CSqlNumber& elementId, CSqlNumber* secondId,
                                   CSqlNumber* auxNumber, CSqlNumber& typeId, CString& typeName,
                                   CSqlNumber* extraNumber1, CSqlNumber* extraNumber2,
                                   TQbOpType opType) {
  CTQbElementDefn entry(elementId, secondId, auxNumber, typeId, typeName, extraNumber1,
                        extraNumber2, opType);
  // The entry is a local that ends with this call; that works because the lists keep their own
  // heap copies.
  AddLogEntry(entry);
}

void CTQbBroadcastSvc::AddLogEntry(CSqlNumber& elementId, CSqlNumber typeId, TQbOpType opType) {
  // The short form leaves the second id, the aux number and both extra numbers NULL and the type
  // name empty.
  CTQbElementDefn entry(elementId, nullptr, nullptr, typeId, "", nullptr, nullptr, opType);
  AddLogEntry(entry);
}

void CTQbBroadcastSvc::ClearLog() {
  if (!AssertReadWrite()) return;
  m_pCtxt->ClearList(m_pCtxt->m_log);
}

void CTQbBroadcastSvc::BroadcastLog(CWnd* /*pWnd*/, int toAll, long lParam) {
  if (!AssertReadWrite()) return;
  int length = 0;
  const char* text = nullptr;
  ForwardedText(lParam, length, text);
  // The 0 stands for the log; BroadcastSelectList passes 1 with its own list, and otherwise the
  // two calls are alike.
  m_pCtxt->BroadcastList(m_pCtxt->m_log, length, text, 0, toAll);
}

void CTQbBroadcastSvc::BroadcastLog(CWnd* pWnd, long lParam) { BroadcastLog(pWnd, 0, lParam); }

// ---- the selection list ------------------------------------------------------------

void CTQbBroadcastSvc::AddSelectListEntry(CTQbElementDefn& entry) {
  // An entry with another operation type is dropped without a sign to the caller. The value forms
  // below set kSelectOp themselves and so pass this test.
  if (entry.GetOpType() != kSelectOp) return;
  if (!AssertReadWrite()) return;
  m_pCtxt->AddListEntry(m_pCtxt->m_selectList, entry);
}

void CTQbBroadcastSvc::AddSelectListEntry(CSqlNumber& elementId, CSqlNumber* secondId,
                                          CSqlNumber* auxNumber, CSqlNumber& typeId,
                                          CString& typeName, CSqlNumber* extraNumber1,
                                          CSqlNumber* extraNumber2) {
  CTQbElementDefn entry(elementId, secondId, auxNumber, typeId, typeName, extraNumber1,
                        extraNumber2, kSelectOp);
  AddSelectListEntry(entry);
}

void CTQbBroadcastSvc::AddSelectListEntry(CSqlNumber& elementId, CSqlNumber typeId) {
  CTQbElementDefn entry(elementId, nullptr, nullptr, typeId, "", nullptr, nullptr, kSelectOp);
  AddSelectListEntry(entry);
}

void CTQbBroadcastSvc::ClearSelectList() {
  if (!AssertReadWrite()) return;
  m_pCtxt->ClearList(m_pCtxt->m_selectList);
}

void CTQbBroadcastSvc::BroadcastSelectList(CWnd* /*pWnd*/, int toAll, long lParam) {
  if (!AssertReadWrite()) return;
  int length = 0;
  const char* text = nullptr;
  ForwardedText(lParam, length, text);
  m_pCtxt->BroadcastList(m_pCtxt->m_selectList, length, text, 1, toAll);
}

void CTQbBroadcastSvc::BroadcastSelectList(CWnd* pWnd, long lParam) {
  BroadcastSelectList(pWnd, 0, lParam);
}

// ---- incoming messages ---------------------------------------------------------------

int CTQbBroadcastSvc::OnWmCopyData(unsigned int wParam, long lParam, int validateOnly,
                                   int requireSameRepository) {
  if (!AssertReadWrite()) return 0;
  return m_pCtxt->OnWmCopyData(wParam, lParam, validateOnly, requireSameRepository);
}

bool CTQbBroadcastSvc::GetSrcIsMe() {
  if (m_pCtxt == nullptr) return false;
  return m_pCtxt->GetSrcIsMe();
}

// The owning object answers with the container of the received message, a mirror with the log
// container of its source. The same reading code can thus walk an incoming broadcast or the
// outgoing log. Without any context the arguments stay as they were.
void CTQbBroadcastSvc::GetContainerId(CSqlNumber& id, CSqlNumber& version) {
  if (m_pCtxt != nullptr) {
    m_pCtxt->GetRcvContainer(id, version);
  } else if (CTQbSvcCtxt* source = SourceContext()) {
    source->GetLogContainer(id, version);
  }
}

void CTQbBroadcastSvc::GetWorkareaId(CSqlNumber& id) {
  if (m_pCtxt != nullptr) {
    m_pCtxt->GetRcvWorkarea(id);
  } else if (CTQbSvcCtxt* source = SourceContext()) {
    source->GetLogWorkarea(id);
  }
}

// Starts a walk over the received elements, or on a mirror over the source's log. Pass the
// position only to GetNextElement of the same object, since the two objects walk different lists.
POSITION CTQbBroadcastSvc::GetFirstElementPosition() {
  if (m_pCtxt != nullptr) return m_pCtxt->GetFirstRcvPosition();
  CTQbSvcCtxt* source = SourceContext();
  return source != nullptr ? source->GetFirstLogPosition() : nullptr;
}

void CTQbBroadcastSvc::GetNextElement(POSITION& pos, CTQbElementDefn& entry) {
  if (m_pCtxt != nullptr) {
    m_pCtxt->GetNextRcvElement(pos, entry);
  } else if (CTQbSvcCtxt* source = SourceContext()) {
    source->GetNextLogElement(pos, entry);
  }
}

namespace {

// What the value forms of GetNextElement give for a null position.
CTQbElementDefn DefaultElement() {
  return CTQbElementDefn(CSqlNumber(0), nullptr, nullptr, CSqlNumber(0), "", nullptr, nullptr,
                         static_cast<TQbOpType>(0));
}

}  // namespace

void CTQbBroadcastSvc::GetNextElement(POSITION& pos, CSqlNumber& elementId, CSqlNumber& secondId,
                                      CSqlNumber& auxNumber, CSqlNumber& typeId,
                                      CString& typeName, CSqlNumber& extraNumber1,
                                      CSqlNumber& extraNumber2, TQbOpType& opType) {
  // Filled beforehand so that every output below gets a defined value even when the walk supplies
  // no element: ids 0, the other numbers NULL, an empty name and operation type 0.
  CTQbElementDefn entry = DefaultElement();
  GetNextElement(pos, entry);
  elementId = *entry.GetElementId();
  secondId = *entry.GetSecondId();
  auxNumber = *entry.GetAuxNumber();
  typeId = *entry.GetTypeId();
  typeName = entry.GetTypeName();
  extraNumber1 = *entry.GetExtraNumber1();
  extraNumber2 = *entry.GetExtraNumber2();
  opType = entry.GetOpType();
}

// Advances pos just as the long form does; the fields it does not return are skipped for that
// element.
void CTQbBroadcastSvc::GetNextElement(POSITION& pos, CSqlNumber& elementId, CSqlNumber& typeId,
                                      TQbOpType& opType) {
  CTQbElementDefn entry = DefaultElement();
  GetNextElement(pos, entry);
  elementId = *entry.GetElementId();
  typeId = *entry.GetTypeId();
  opType = entry.GetOpType();
}
