// Rendering: the render dispatcher and the payload writers (virtual slots 5
// to 14), and the texts that payloads carry for numbers.
#include <algorithm>

#include "clipboard/clip_diag.h"
#include "clipboard/exchange.h"
#include "clipboard/payload_text.h"
#include "platform/afx/carchive.h"
#include "platform/afx/cfile.h"
#include "platform/afx/exceptions.h"

namespace {

constexpr int kArchiveBuffer = 4096;
// Counts of the directory and of an element list are WORDs.
constexpr int kMaxCount = 0xFFFF;

}  // namespace

namespace tqbclip {

CString NumberText(const CSqlNumber& number) {
  char buffer[256] = {0};
  number.to_char(buffer, sizeof buffer, CClipboardExchange::kNumberFormat);
  buffer[sizeof buffer - 1] = '\0';
  return CString(buffer);
}

CString PairText(const CSqlNumber& id, const CSqlNumber& version) {
  CString text("(");
  text += NumberText(id);
  text += ",";
  text += NumberText(version);
  text += ")";
  return text;
}

CString ElementNumberText(const CSqlNumber& number) {
  char buffer[50] = {0};
  number.to_char(buffer, sizeof buffer, nullptr);
  buffer[sizeof buffer - 1] = '\0';
  return CString(buffer);
}

}  // namespace tqbclip

BOOL CClipboardExchange::OnRenderFileData(FORMATETC* format, CFile* file) {
  if (format == nullptr) CLIP_FAILED_LINE();
  if (file == nullptr) CLIP_FAILED_LINE();
  if (!m_bPublished) CLIP_FAILED_LINE();
  // Nothing can be rendered without both; the data source always passes them.
  if (format == nullptr || file == nullptr) return FALSE;

  const CLIPFORMAT requested = format->cfFormat;
  if (requested == GetSessionFormat()) return OnRenderSessionData(format, file);
  if (requested == GetConnectFormat()) return OnRenderConnectData(format, file);
  if (requested == GetToolFormat()) return OnRenderToolData(format, file);
  if (requested == GetContainerFormat()) return OnRenderContainerData(format, file);
  if (requested == GetConfigFormat()) return OnRenderConfigData(format, file);
  if (requested == GetWorkareaFormat()) return OnRenderWorkareaData(format, file);
  if (requested == GetElemListFormat()) return OnRenderElemListData(format, file);

  POSITION pos = m_mapTypeIdElements.GetStartPosition();
  while (pos != nullptr) {
    CString key;
    CObject* elements = nullptr;
    m_mapTypeIdElements.GetNextAssoc(pos, key, elements);
    if (GetElementTypeFormat(CSqlNumber(static_cast<const char*>(key))) == requested) {
      CObject* texts = nullptr;
      m_mapTypeIdTexts.Lookup(key, texts);
      return OnRenderElementData(file, static_cast<CPtrArray*>(elements),
                                 static_cast<CStringArray*>(texts));
    }
  }
  pos = m_mapTypeNameElements.GetStartPosition();
  while (pos != nullptr) {
    CString key;
    CObject* elements = nullptr;
    m_mapTypeNameElements.GetNextAssoc(pos, key, elements);
    if (GetElementTypeFormat(static_cast<const char*>(key)) == requested) {
      CObject* texts = nullptr;
      m_mapTypeNameTexts.Lookup(key, texts);
      return OnRenderElementData(file, static_cast<CPtrArray*>(elements),
                                 static_cast<CStringArray*>(texts));
    }
  }
  return FALSE;
}

BOOL CClipboardExchange::OnRenderStringData(FORMATETC* /*format*/, CFile* file,
                                            const CString& text) {
  BOOL result = TRUE;
  TRY {
    CArchive ar(file, CArchive::store, kArchiveBuffer);
    ar << text;
    ar.Close();
  }
  CATCH(CException, e) {
    CLIP_TRACE("FAIL:OnRenderStringData\n");
    result = FALSE;
  }
  END_CATCH
  return result;
}

BOOL CClipboardExchange::OnRenderContainerData(FORMATETC* format, CFile* file) {
  return OnRenderStringData(format, file,
                            tqbclip::PairText(m_refContainerId, m_refContainerVersion));
}

BOOL CClipboardExchange::OnRenderConfigData(FORMATETC* format, CFile* file) {
  return OnRenderStringData(format, file, tqbclip::PairText(m_refConfigId, m_refConfigVersion));
}

BOOL CClipboardExchange::OnRenderWorkareaData(FORMATETC* format, CFile* file) {
  return OnRenderStringData(format, file, tqbclip::NumberText(m_refWorkareaId));
}

BOOL CClipboardExchange::OnRenderConnectData(FORMATETC* format, CFile* file) {
  return OnRenderStringData(format, file, m_strConnect);
}

BOOL CClipboardExchange::OnRenderToolData(FORMATETC* format, CFile* file) {
  return OnRenderStringData(format, file, m_strTool);
}

BOOL CClipboardExchange::OnRenderSessionData(FORMATETC* format, CFile* file) {
  return OnRenderStringData(format, file, m_strSession);
}

namespace {

// Writes the keys of one table behind their WORD count. A table of more
// keys than a WORD counts lists the first 65535, so that the count and the
// keys that follow it agree.
void WriteKeys(CArchive& ar, const CMapStringToOb& table, const char* traceFormat) {
  const int count = std::min(table.GetCount(), kMaxCount);
  ar << static_cast<WORD>(count);
  POSITION pos = table.GetStartPosition();
  for (int i = 0; i < count && pos != nullptr; ++i) {
    CString key;
    CObject* value = nullptr;
    table.GetNextAssoc(pos, key, value);
    CLIP_TRACE(traceFormat, static_cast<const char*>(key));
    ar << key;
  }
}

}  // namespace

BOOL CClipboardExchange::OnRenderElemListData(FORMATETC* /*format*/, CFile* file) {
  CArchive ar(file, CArchive::store, kArchiveBuffer);
  WriteKeys(ar, m_mapTypeIdElements, "Rendering element type ID %s\n");
  WriteKeys(ar, m_mapTypeNameElements, "Rendering element type NAME %s\n");
  ar.Close();
  return TRUE;
}

BOOL CClipboardExchange::OnRenderElementData(CFile* file, CPtrArray* elements,
                                             CStringArray* texts) {
  CArchive ar(file, CArchive::store, kArchiveBuffer);
  // A list longer than a WORD counts publishes its first 65535 records, so
  // that the count and the records that follow it agree.
  const int count = elements != nullptr ? std::min(elements->GetSize(), kMaxCount) : 0;
  ar << static_cast<WORD>(count);
  for (int i = 0; i < count; ++i) {
    auto* record = static_cast<CClipElement*>(elements->GetAt(i));
    if (record == nullptr) {
      // Keeps the records and their texts in step.
      for (int s = 0; s < 6; ++s) ar << CString();
      continue;
    }
    CString elementId = tqbclip::ElementNumberText(*record->GetElementId());
    CString secondId = tqbclip::ElementNumberText(*record->GetSecondId());
    CString typeId = tqbclip::ElementNumberText(*record->GetTypeId());
    CString extra1 = tqbclip::ElementNumberText(*record->GetExtraNumber1());
    CString extra2 = tqbclip::ElementNumberText(*record->GetExtraNumber2());
    CLIP_TRACE("Rendering element %s\n", static_cast<const char*>(elementId));
    ar << elementId;
    ar << secondId;
    ar << typeId;
    ar << CString(record->GetTypeName());
    ar << extra1;
    ar << extra2;
  }
  if (texts != nullptr) {
    texts->Serialize(ar);
  } else {
    CStringArray none;
    none.Serialize(ar);
  }
  ar.Close();
  return TRUE;
}
