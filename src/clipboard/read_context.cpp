// Reading: the binding to a repository, the availability tests and the
// context values of a data object.
#include <memory>

#include "clipboard/clip_diag.h"
#include "clipboard/exchange.h"
#include "platform/afx/carchive.h"
#include "platform/afx/cfile.h"
#include "platform/afx/exceptions.h"
#include "platform/repos/sqlcursor.h"

namespace {

// Binds the exchange to a repository and reads the context values another tool left on a data
// object. The availability tests turn a format id into a yes or no without opening the payload.
// The queries fetch the payload through DataObjReadString and, for numbers, parse the text with
// the shared number format. SetConnection supplies the session text that GetSessionFormat builds
// into its format name on first registration, so it belongs before any session test.
constexpr int kArchiveBuffer = 4096;

}  // namespace

// Returns 1 only when the repository's UUID was fetched. The connection pointer is replaced in
// every case, also by null, while m_strSession keeps its old value unless a row arrives.
BOOL CClipboardExchange::SetConnection(CDXConnection* connection) {
  m_pConnection = connection;
  if (connection == nullptr) return 0;
  CSqlConnection& sql = connection->get_connection();
  if (!sql.is_connected()) return 0;
  CSqlCursor cursor(&sql);
  if (cursor.set_connection(&sql) != 0) return 0;
  cursor.open("select value from dx$info where name = 'UUID'");
  char buffer[128] = {0};
  // The output buffer is bound before execute so that fetch has somewhere to put the value. The
  // cursor calls tested here report success as 0.
  if (cursor.define_select(buffer, sizeof buffer, 0) != 0) return 0;
  if (cursor.execute(nullptr) != 0) return 0;
  if (cursor.fetch(nullptr) != 0) return 0;
  // Guarantees a terminator when the value fills the buffer, so at most 127 characters reach
  // m_strSession.
  buffer[sizeof buffer - 1] = '\0';
  m_strSession = buffer;
  cursor.close();
  return 1;
}

namespace {

BOOL Available(COleDataObject* data, CLIPFORMAT format) {
  if (data == nullptr) return 0;
  return data->IsDataAvailable(format, nullptr) ? 1 : 0;
}

}  // namespace

// The format's name contains the session text, so availability alone gives the answer and the
// payload is not read.
BOOL CClipboardExchange::DataObjHasSession(COleDataObject* data) {
  CLIP_TRACE_FUNCTION();
  return Available(data, GetSessionFormat());
}

BOOL CClipboardExchange::DataObjHasConnect(COleDataObject* data) {
  CLIP_TRACE_FUNCTION();
  return Available(data, GetConnectFormat());
}

BOOL CClipboardExchange::DataObjHasTool(COleDataObject* data) {
  CLIP_TRACE_FUNCTION();
  return Available(data, GetToolFormat());
}

BOOL CClipboardExchange::DataObjHasContainer(COleDataObject* data) {
  CLIP_TRACE_FUNCTION();
  return Available(data, GetContainerFormat());
}

BOOL CClipboardExchange::DataObjHasConfig(COleDataObject* data) {
  CLIP_TRACE_FUNCTION();
  return Available(data, GetConfigFormat());
}

BOOL CClipboardExchange::DataObjHasWorkarea(COleDataObject* data) {
  CLIP_TRACE_FUNCTION();
  return Available(data, GetWorkareaFormat());
}

BOOL CClipboardExchange::DataObjHasElemList(COleDataObject* data) {
  return Available(data, GetElemListFormat());
}

// Asking registers the type's format name if it is new, unlike the lookup-only path used when
// loading elements. A zero id registers nothing and asks for format 0.
BOOL CClipboardExchange::DataObjHasElementType(COleDataObject* data, CSqlNumber typeId) {
  return Available(data, GetElementTypeFormat(typeId));
}

BOOL CClipboardExchange::DataObjHasElementType(COleDataObject* data, CString& typeName,
                                               CString& secondText) {
  // A name that resolves to a nonzero id is tested under the id's format, the same choice
  // publishing makes. Both strings go in by reference, so the lookup may change the caller's
  // copies.
  CSqlNumber typeId = TypeIdFromName(typeName, secondText);
  if (!typeId.is_null() && typeId != CSqlNumber(0)) return DataObjHasElementType(data, typeId);
  return Available(data, GetElementTypeFormat(static_cast<const char*>(typeName)));
}

BOOL CClipboardExchange::DataObjHasElementType(COleDataObject* data, const char* typeName) {
  // A local copy, because the overload called below takes a modifiable string.
  CString name(typeName);
  CString secondText;
  return DataObjHasElementType(data, name, secondText);
}

BOOL CClipboardExchange::DataObjIsSameContainer(COleDataObject* data) {
  CLIP_TRACE_FUNCTION();
  // Tested first so that a missing container is a plain no; DataObjReadString treats an
  // unavailable format as a failed check.
  if (!DataObjHasContainer(data)) return 0;
  CDXReference id;
  CDXReference version;
  BOOL read = DataObjQueryContainer(data, &id, &version);
  return (read == 1 && (id == m_refContainerId || version == m_refContainerVersion)) ? 1 : 0;
}

BOOL CClipboardExchange::DataObjReadString(COleDataObject* data, CLIPFORMAT format, CString& text) {
  CLIP_CHECK(data != nullptr);
  if (data == nullptr) return 0;
  CLIP_CHECK(data->IsDataAvailable(format, nullptr));
  // The file returned is owned here, and it is declared outside the guarded block so that it
  // outlives the archive reading from it.
  std::unique_ptr<CFile> file(data->GetFileData(format, nullptr));
  CLIP_CHECK(file != nullptr);
  if (file == nullptr) return 0;
  // The payload comes from another tool: a string that does not read whole
  // is reported as missing, and the caller's text is only replaced by a
  // string that did.
  BOOL result = 1;
  // The value goes into a local string and the archive is closed before the assignment, so an
  // exception at any of these steps leaves the caller's text alone.
  TRY {
    CArchive ar(file.get(), CArchive::load, kArchiveBuffer);
    CString value;
    ar >> value;
    ar.Close();
    text = value;
  }
  CATCH(CException, e) {
    result = 0;
  }
  END_CATCH
  return result;
}

BOOL CClipboardExchange::DataObjQueryConnect(COleDataObject* data, CString& text) {
  return DataObjReadString(data, GetConnectFormat(), text);
}

BOOL CClipboardExchange::DataObjQueryTool(COleDataObject* data, CString& text) {
  return DataObjReadString(data, GetToolFormat(), text);
}

// Returns 1 when the text could be read, which does not promise that both pieces were numbers.
// Either output pointer may be null if the caller does not want that half.
BOOL CClipboardExchange::QueryPair(COleDataObject* data, CLIPFORMAT format, CSqlNumber* id,
                                   CSqlNumber* version, const char* traceFormat) {
  // Set to NULL before anything can fail, so a return of 0 never leaves a stale number behind.
  if (id != nullptr) id->set_null();
  if (version != nullptr) version->set_null();
  CString text;
  if (!DataObjReadString(data, format, text)) return 0;
  // For "(12,3)" the positions are open 0, comma 3 and close 5, which gives "12" and "3". A
  // missing character is found at -1: "12,3" still gives "12", but the second piece has a negative
  // count and comes out empty.
  const int comma = text.Find(',');
  const int close = text.Find(')');
  const int open = text.Find('(');
  // The pieces are cut wherever the three characters are; a text of another
  // form gives other pieces, never a read outside the text.
  auto piece = [&text](int after, int upTo) {
    const int first = after + 1;
    const int count = upTo - first;
    return count > 0 ? text.Mid(first, count) : CString();
  };
  CString first = piece(open, comma);
  CString second = piece(comma, close);
  if (id != nullptr) id->to_number(first, kNumberFormat);
  if (version != nullptr) version->to_number(second, kNumberFormat);
  // The caller's trace format must hold exactly two %s, matching the two strings passed.
  CLIP_TRACE(traceFormat, static_cast<const char*>(first), static_cast<const char*>(second));
  return 1;
}

BOOL CClipboardExchange::DataObjQueryContainer(COleDataObject* data, CSqlNumber* id,
                                               CSqlNumber* version) {
  return QueryPair(data, GetContainerFormat(), id, version,
                   "DataObjQueryContainer returns CONTAINERID=%s,%s\n");
}

BOOL CClipboardExchange::DataObjQueryConfig(COleDataObject* data, CSqlNumber* id,
                                            CSqlNumber* version) {
  return QueryPair(data, GetConfigFormat(), id, version,
                   "DataObjQueryConfig returns CONFIGID=%s,%s\n");
}

// A work area has no version, so its payload is a bare number and the whole text is parsed. With a
// null pointer the call only tells whether the text could be read.
BOOL CClipboardExchange::DataObjQueryWorkarea(COleDataObject* data, CSqlNumber* workarea) {
  if (workarea != nullptr) workarea->set_null();
  CString text;
  if (!DataObjReadString(data, GetWorkareaFormat(), text)) return 0;
  if (workarea != nullptr) workarea->to_number(text, kNumberFormat);
  CLIP_TRACE("DataObjQueryConfig returns WORKAREAID=%s\n", static_cast<const char*>(text));
  return 1;
}
