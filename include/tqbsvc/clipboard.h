// CClipboardExchange: what one tool hands another through the clipboard or
// by drag and drop, and the code that puts it on an OLE data source and reads
// it back from a data object.
//
// The object holds a repository connection (borrowed), the connect text, the
// session (the repository UUID text), the tool text, the container and
// configuration (id and version each), the work area and the elements of the
// tool grouped by element type. It owns its four element tables and every
// record and list in them; it borrows the data sources and data objects it
// is handed. It is used by one thread at a time.
//
// Delayed rendering: the formats that PublishDelayed offers are rendered on
// the thread that first called PublishDelayed on this object, whichever
// thread or process asks for them; a request from elsewhere waits (bounded)
// until that thread pumps its message queue (see COleRenderOwner in
// platform/afx/oledata.h). So the tables never see two threads at once.
// When the object is destroyed, every format it still has delayed on a live
// data source is rendered into that source first: a copy handler may publish
// from a local object and return, and the paste still finds the elements.
//
// Where it reaches: data sources and data objects of this process, and the
// clipboard (COleDataSource::SetClipboard, COleDataObject::AttachClipboard):
// between the threads of one process, and between processes where an X
// display answers (the desktop's CLIPBOARD selection). A host
// links libtqbclip (CMake: tqbsvc::clipboard; pkg-config: tqbclip), which
// uses libtqbsvc for the element records and the platform pieces.
//
// The layer's sources are in src/clipboard/: exchange.cpp (construction,
// setters, type registration), element_tables.cpp, format_names.cpp,
// publish.cpp, render.cpp, read_context.cpp, read_elements.cpp.
#pragma once

#include <memory>

#include "platform/afx/collections.h"
#include "platform/afx/cstring.h"
#include "platform/afx/oledata.h"
#include "platform/export.h"
#include "platform/repos/dxconnection.h"
#include "platform/repos/dxreference.h"
#include "platform/repos/sqlnumber.h"
#include "platform/repos/sqlnumberarray.h"
#include "platform/types.h"
#include "tqbsvc/elements.h"

class CFile;

class TQB_API CClipboardExchange : public CClipObject {
 public:
  // Every name of the exchange's clipboard formats starts with this.
  static constexpr const char* kFormatPrefix = "VORKEL-ARB/5000:";
  // The tool text of an object that was given none.
  static constexpr const char* kDefaultTool = "VORKEL-ARB/5000:TOOL";
  // The format model of the context numbers (container, configuration,
  // work area): the integer's digits without padding.
  static constexpr const char* kNumberFormat = "FM999999999999999999999999999999999999990";

  CClipboardExchange();
  CClipboardExchange(const char* connect, const CDXReference& workarea);
  CClipboardExchange(const char* connect, const CDXReference& workarea,
                     const CDXReference& containerId, const CDXReference& containerVersion);
  CClipboardExchange(const char* connect, const CDXReference& configId,
                     const CDXReference& configVersion);
  CClipboardExchange(const char* connect, const CDXReference& workarea,
                     const CDXReference& containerId, const CDXReference& containerVersion,
                     const CDXReference& configId, const CDXReference& configVersion);
  ~CClipboardExchange() override;
  CClipboardExchange(const CClipboardExchange&) = delete;
  CClipboardExchange& operator=(const CClipboardExchange&) = delete;

  // ---- Setters -------------------------------------------------------------
  void SetConnect(const char* text);
  // A null pointer sets that number to 0 (not NULL).
  void SetContainer(const CDXReference* id, const CDXReference* version);
  void SetConfig(const CDXReference* id, const CDXReference* version);
  void SetWorkarea(const CDXReference& id);
  void SetTool(const char* text);

  // ---- Element types and tables --------------------------------------------
  void AddElementType(CSqlNumber typeId);
  void AddElementType(const char* typeName);
  void AddElementType(const CString& typeName);
  // The type-id tables when typeId is neither NULL nor 0, else the
  // type-name tables under typeName; creates the two lists when absent.
  void FindOrCreateTypeLists(const CSqlNumber& typeId, const CString& typeName,
                             CPtrArray** elements, CStringArray** texts);
  void FindOrCreateTypeIdLists(const CSqlNumber& typeId, CPtrArray** elements,
                               CStringArray** texts);
  void FindOrCreateTypeNameLists(const CString& typeName, CPtrArray** elements,
                                 CStringArray** texts);

  void AddElement(const CSqlNumber& elementId, CSqlNumber typeId, const char* text);
  void AddElement(const CSqlNumber& elementId, const char* typeName, const char* text);
  void AddElement(const CSqlNumber& elementId, const CSqlNumber* secondId, const CSqlNumber& typeId,
                  CString& text);
  void AddElement(const CSqlNumber& elementId, const CSqlNumber* secondId, CString& typeName,
                  CString& secondText, CString& text);
  // Adds a copy of record and text to the lists of the record's own type,
  // unless the list already holds a record with equal element id and second
  // id (then nothing is added).
  void AddElementRecord(CClipElement& record, CString& text);

  void RemoveElementType(const CSqlNumber& typeId);
  void RemoveElementType(const char* typeName);
  void RemoveElementType(CString& typeName, CString& secondText);
  // Deletes every record of elements (skipping null entries) and empties it.
  static void ClearElementList(CPtrArray* elements);
  void ClearElementTables();

  void TypeNameFromId(const CSqlNumber& typeId, CString& typeName, CString& secondText);
  CSqlNumber TypeIdFromName(CString& typeName, CString& secondText);

  // The key of a type id in the type-id tables.
  static CString TypeIdKey(const CSqlNumber& typeId);

  // ---- Clipboard formats ---------------------------------------------------
  CLIPFORMAT GetContainerFormat();
  CLIPFORMAT GetConfigFormat();
  CLIPFORMAT GetWorkareaFormat();
  CLIPFORMAT GetElemListFormat();
  CLIPFORMAT GetConnectFormat();
  CLIPFORMAT GetToolFormat();
  // Named after the session text of whichever object first asked for it in
  // the process.
  CLIPFORMAT GetSessionFormat();
  CLIPFORMAT GetElementTypeFormat(CSqlNumber typeId);
  CLIPFORMAT GetElementTypeFormat(const char* typeName);
  CLIPFORMAT GetElementTypeFormat(CString& typeName, CString& secondText);
  void BuildElementTypeFormatName(const CSqlNumber& typeId, CString& formatName);
  // Forgets the cached ids of the fixed formats, so that a test can fix the
  // session format's name anew.
  static void ResetFormatCacheForTesting();

  // ---- Publishing ------------------------------------------------------------
  void PublishCached(COleDataSource* source);
  void PublishDelayed(COleDataSource* source);
  void CacheContextFormats(COleDataSource* source);
  BOOL CacheStringData(COleDataSource* source, CLIPFORMAT format, const CString& text);

  // ---- Rendering (virtual slots 5 to 14, in this order) ----------------------
  virtual BOOL OnRenderFileData(FORMATETC* format, CFile* file);
  virtual BOOL OnRenderStringData(FORMATETC* format, CFile* file, const CString& text);
  virtual BOOL OnRenderContainerData(FORMATETC* format, CFile* file);
  virtual BOOL OnRenderConfigData(FORMATETC* format, CFile* file);
  virtual BOOL OnRenderWorkareaData(FORMATETC* format, CFile* file);
  virtual BOOL OnRenderConnectData(FORMATETC* format, CFile* file);
  virtual BOOL OnRenderToolData(FORMATETC* format, CFile* file);
  virtual BOOL OnRenderSessionData(FORMATETC* format, CFile* file);
  virtual BOOL OnRenderElemListData(FORMATETC* format, CFile* file);
  virtual BOOL OnRenderElementData(CFile* file, CPtrArray* elements, CStringArray* texts);

  // ---- Reading context values ------------------------------------------------
  BOOL SetConnection(CDXConnection* connection);
  BOOL DataObjHasSession(COleDataObject* data);
  BOOL DataObjHasConnect(COleDataObject* data);
  BOOL DataObjHasTool(COleDataObject* data);
  BOOL DataObjHasContainer(COleDataObject* data);
  BOOL DataObjHasConfig(COleDataObject* data);
  BOOL DataObjHasWorkarea(COleDataObject* data);
  BOOL DataObjHasElemList(COleDataObject* data);
  BOOL DataObjHasElementType(COleDataObject* data, CSqlNumber typeId);
  BOOL DataObjHasElementType(COleDataObject* data, CString& typeName, CString& secondText);
  BOOL DataObjHasElementType(COleDataObject* data, const char* typeName);
  BOOL DataObjIsSameContainer(COleDataObject* data);
  BOOL DataObjQueryConnect(COleDataObject* data, CString& text);
  BOOL DataObjQueryTool(COleDataObject* data, CString& text);
  BOOL DataObjQueryContainer(COleDataObject* data, CSqlNumber* id, CSqlNumber* version);
  BOOL DataObjQueryConfig(COleDataObject* data, CSqlNumber* id, CSqlNumber* version);
  BOOL DataObjQueryWorkarea(COleDataObject* data, CSqlNumber* workarea);
  // 0 when the data object gave no data for format or its string did not
  // read; then text is left as it was.
  BOOL DataObjReadString(COleDataObject* data, CLIPFORMAT format, CString& text);

  // ---- Reading element lists -------------------------------------------------
  // The records of a type are filed as they came: under its id, or under its
  // name (type id 0) when the publisher knew only the name. The element
  // queries, by id and by name, look in both tables through the connection;
  // the type queries list each table as it came, and a later publish offers
  // each list as it came.
  BOOL DataObjQueryElements(COleDataObject* data, const CSqlNumber& typeId, CPtrArray& elements,
                            CStringArray* texts);
  BOOL DataObjQueryElements(COleDataObject* data, CString& typeName, CString& secondText,
                            CPtrArray& elements, CStringArray* texts);
  BOOL DataObjQueryElementIds(COleDataObject* data, CSqlNumber typeId, CSqlNumberArray* ids,
                              CStringArray* texts);
  BOOL DataObjQueryElementIds(COleDataObject* data, const char* typeName, CSqlNumberArray* ids,
                              CStringArray* texts);
  BOOL DataObjQueryElementTypes(COleDataObject* data, CSqlNumberArray* typeIds);
  BOOL DataObjQueryElementTypes(COleDataObject* data, CDWordArray* typeIds);
  BOOL DataObjQueryElementTypeNames(COleDataObject* data, CStringArray* typeNames);
  BOOL DataObjLoadElements(COleDataObject* data);

  // ---- Fields, in declaration order ------------------------------------------
  CDXConnection* m_pConnection;  // not owned
  CString m_strConnect;
  CString m_strSession;
  CString m_strTool;
  CDXReference m_refContainerId;
  CDXReference m_refContainerVersion;
  CDXReference m_refConfigId;
  CDXReference m_refConfigVersion;
  CDXReference m_refWorkareaId;
  CMapStringToOb m_mapTypeIdElements;
  CMapStringToOb m_mapTypeIdTexts;
  CMapStringToOb m_mapTypeNameElements;
  CMapStringToOb m_mapTypeNameTexts;
  COleDataObject* m_pLoadedDataObject;  // not owned; with its generation below
  BOOL m_bPublished;

  // Renders now, into every data source that still offers them, the
  // formats this object offered for delayed rendering, and stops answering
  // render requests, so that no data source calls into this object any
  // more. The destructor calls it; a class that overrides a render slot
  // calls it in its own destructor, so its slots are still there when the
  // formats are rendered. Call it on the thread that published.
  void FinishDelayedRendering();

 private:
  // FindOrCreateTypeLists for the exchange's own use: the lists are not
  // handed out (their duplicate index stays trusted).
  void ListsOf(const CSqlNumber& typeId, const char* typeName, CPtrArray** elements,
               CStringArray** texts);
  // The lists the last record of a load was filed in, so that the records
  // of one list find theirs without a key and a lookup each. Only for a run
  // of filings that nothing else interleaves with (one payload's records).
  struct FilingCache {
    bool byId = false;
    CSqlNumber typeId;
    CString typeName;
    CPtrArray* elements = nullptr;
    CStringArray* texts = nullptr;
  };
  // AddElementRecord; when owned holds a record (equal to record), the table
  // takes it over instead of copying. True when the record was added.
  bool FileRecord(const CClipElement& record, std::unique_ptr<CClipElement>* owned,
                  const CString& text, FilingCache* cache);
  // GetElementTypeFormat without registering: 0 when the name is not
  // registered in this process (so nothing can offer it).
  CLIPFORMAT FindElementTypeFormat(const CSqlNumber& typeId);
  CLIPFORMAT FindElementTypeFormat(const CString& typeName);
  // TypeIdKey of the type id, kept for the next call with an equal one.
  const CString& KeyOf(const CSqlNumber& typeId);
  bool m_bLastKey = false;
  CSqlNumber m_lastKeyTypeId;
  CString m_lastKey;
  // Makes room for count more records in the lists of a type.
  void ReserveFor(const CSqlNumber& typeId, const char* typeName, int count);
  // Renders this object's delayed formats on the thread that first
  // published delayed (see COleRenderOwner); made by that first PublishDelayed.
  std::shared_ptr<COleRenderOwner> m_pRenderOwner;
  // The generation of m_pLoadedDataObject's attachment when it was loaded:
  // the same data object attached anew, or another at the same address,
  // must be read afresh.
  unsigned long long m_nLoadedGeneration = 0;

  void RemoveTypeIdKey(const CString& key);
  static void DeleteTables(CMapStringToOb& elements, CMapStringToOb& texts);
  // Appends the list under key (and its texts), leaving out elements
  // already in elements.
  static void QueryByKey(CMapStringToOb& elementTable, CMapStringToOb& textTable,
                         const CString& key, CPtrArray& elements, CStringArray* texts);
  // The element query of one type: by its id (typeId given, typeName may
  // be empty) or by a name the connection does not know (typeId null).
  BOOL QueryType(COleDataObject* data, const CSqlNumber* typeId, const CString& typeName,
                 CPtrArray& elements, CStringArray* texts);
  void LoadIfOther(COleDataObject* data);
  BOOL QueryPair(COleDataObject* data, CLIPFORMAT format, CSqlNumber* id, CSqlNumber* version,
                 const char* traceFormat);
};
