// Construction, setters and element-type registration of the exchange object.
#include "clipboard/exchange.h"

#include "clipboard/clip_diag.h"

namespace {

void SetNull(CDXReference& ref) {
  ref.set_null();
}

}  // namespace

CClipboardExchange::CClipboardExchange()
    : m_pConnection(nullptr),
      m_strTool(kDefaultTool),
      m_mapTypeIdElements(10),
      m_mapTypeIdTexts(10),
      m_mapTypeNameElements(10),
      m_mapTypeNameTexts(10),
      m_pLoadedDataObject(nullptr),
      m_bPublished(FALSE) {
  // Each other constructor delegates here first, so a reference it is not given stays null rather
  // than unset.
  SetNull(m_refContainerId);
  SetNull(m_refContainerVersion);
  SetNull(m_refConfigId);
  SetNull(m_refConfigVersion);
  SetNull(m_refWorkareaId);
}

CClipboardExchange::CClipboardExchange(const char* connect, const CDXReference& workarea)
    : CClipboardExchange() {
  m_strConnect = connect;
  m_refWorkareaId = workarea;
}

CClipboardExchange::CClipboardExchange(const char* connect, const CDXReference& workarea,
                                       const CDXReference& containerId,
                                       const CDXReference& containerVersion)
    : CClipboardExchange() {
  m_strConnect = connect;
  m_refWorkareaId = workarea;
  m_refContainerId = containerId;
  m_refContainerVersion = containerVersion;
}

CClipboardExchange::CClipboardExchange(const char* connect, const CDXReference& configId,
                                       const CDXReference& configVersion)
    : CClipboardExchange() {
  m_strConnect = connect;
  m_refConfigId = configId;
  m_refConfigVersion = configVersion;
}

CClipboardExchange::CClipboardExchange(const char* connect, const CDXReference& workarea,
                                       const CDXReference& containerId,
                                       const CDXReference& containerVersion,
                                       const CDXReference& configId,
                                       const CDXReference& configVersion)
    : CClipboardExchange() {
  m_strConnect = connect;
  m_refWorkareaId = workarea;
  m_refContainerId = containerId;
  m_refContainerVersion = containerVersion;
  m_refConfigId = configId;
  m_refConfigVersion = configVersion;
}

CClipboardExchange::~CClipboardExchange() {
  // Runs while the element tables are still filled; the next call deletes every record and list.
  FinishDelayedRendering();
  ClearElementTables();
}

void CClipboardExchange::SetConnect(const char* text) {
  m_strConnect = text;
}

// A missing argument resets its reference to 0, not to the null state the constructor gives:
// SetContainer(&id, nullptr) stores the id and sets the version to 0. Passing neither is reported
// in the dump but still resets both.
void CClipboardExchange::SetContainer(const CDXReference* id, const CDXReference* version) {
  if (id == nullptr && version == nullptr) CLIP_FAILED_LINE();
  if (id != nullptr)
    m_refContainerId = *id;
  else
    m_refContainerId = 0;
  if (version != nullptr)
    m_refContainerVersion = *version;
  else
    m_refContainerVersion = 0;
}

// Follows the same rule as SetContainer: each null pointer stores 0 in its own reference, so a
// caller cannot use null to keep the old value.
void CClipboardExchange::SetConfig(const CDXReference* id, const CDXReference* version) {
  if (id == nullptr && version == nullptr) CLIP_FAILED_LINE();
  if (id != nullptr)
    m_refConfigId = *id;
  else
    m_refConfigId = 0;
  if (version != nullptr)
    m_refConfigVersion = *version;
  else
    m_refConfigVersion = 0;
}

void CClipboardExchange::SetWorkarea(const CDXReference& id) {
  m_refWorkareaId = id;
}

void CClipboardExchange::SetTool(const char* text) {
  m_strTool = text;
}

// Null outputs mean the lists are only created. They are not handed out, so later adds to this
// type still use the index. Registering a type twice finds the existing lists and changes nothing.
void CClipboardExchange::AddElementType(CSqlNumber typeId) {
  FindOrCreateTypeIdLists(typeId, nullptr, nullptr);
}

void CClipboardExchange::AddElementType(const char* typeName) {
  // The explicit CString selects the overload below; passing the pointer on would call this method
  // again without end.
  AddElementType(CString(typeName));
}

void CClipboardExchange::AddElementType(const CString& typeName) {
  // The id stays 0 without a connection, which files the type under its name. With one, a name
  // that resolves to, say, 12 is filed under the key of 12 instead, where AddElement by name looks
  // too.
  CSqlNumber typeId(0);
  if (m_pConnection != nullptr) typeId = m_pConnection->ElemDefFromName(typeName);
  FindOrCreateTypeLists(typeId, typeName, nullptr, nullptr);
}

// Uses the same choice as ListsOf, and the two must agree, or a registered type and its added
// elements would land in different tables. Unlike ListsOf, it marks a returned element list as
// handed out, so each later duplicate test on it walks the list.
void CClipboardExchange::FindOrCreateTypeLists(const CSqlNumber& typeId, const CString& typeName,
                                               CPtrArray** elements, CStringArray** texts) {
  if (!typeId.is_null() && typeId != CSqlNumber(0))
    FindOrCreateTypeIdLists(typeId, elements, texts);
  else
    FindOrCreateTypeNameLists(typeName, elements, texts);
}
