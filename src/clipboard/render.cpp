// Rendering: the render dispatcher and the payload writers (virtual slots 5
// to 14), and the texts that payloads carry for numbers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "clipboard/clip_diag.h"
#include "clipboard/element_list.h"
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

void MergeLists(const std::vector<CPtrArray*>& lists, const std::vector<CStringArray*>& textLists,
                CPtrArray& merged, CStringArray& mergedTexts) {
  for (size_t l = 0; l < lists.size(); ++l) {
    if (lists[l] == nullptr) continue;
    const CStringArray* texts = textLists[l];
    for (int i = 0; i < lists[l]->GetSize(); ++i) {
      merged.Add(lists[l]->GetAt(i));
      mergedTexts.Add(texts != nullptr && i < texts->GetSize() ? texts->GetAt(i) : CString());
    }
  }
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

  // Every list published under this format: one type filed partly by id
  // and partly by name (before and after a connection was set) publishes
  // as one merged list, so that nothing the host added is lost.
  std::vector<CPtrArray*> lists;
  std::vector<CStringArray*> textLists;
  auto collect = [&](CMapStringToOb& elementTable, CMapStringToOb& textTable, bool byId) {
    POSITION pos = elementTable.GetStartPosition();
    while (pos != nullptr) {
      CString key;
      CObject* elements = nullptr;
      elementTable.GetNextAssoc(pos, key, elements);
      const CLIPFORMAT format =
          byId ? GetElementTypeFormat(CSqlNumber(static_cast<const char*>(key)))
               : GetElementTypeFormat(static_cast<const char*>(key));
      if (format != requested) continue;
      CObject* texts = nullptr;
      textTable.Lookup(key, texts);
      lists.push_back(static_cast<CPtrArray*>(elements));
      textLists.push_back(static_cast<CStringArray*>(texts));
    }
  };
  collect(m_mapTypeIdElements, m_mapTypeIdTexts, true);
  collect(m_mapTypeNameElements, m_mapTypeNameTexts, false);
  if (lists.empty()) return FALSE;
  if (lists.size() == 1) return OnRenderElementData(file, lists[0], textLists[0]);
  CPtrArray merged;
  CStringArray mergedTexts;
  tqbclip::MergeLists(lists, textLists, merged, mergedTexts);
  return OnRenderElementData(file, &merged, &mergedTexts);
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

namespace {


// The element number text of a number (to_char into 50 bytes, no format)
// in buffer; returns its length.
size_t ElementNumber(const CSqlNumber& number, char (&buffer)[50]) {
  bool negative = false;
  std::uint64_t magnitude = 0;
  if (number.is_null()) {
    buffer[0] = '\0';  // what to_char writes for NULL
    return 0;
  }
  if (number.get_integer(&negative, &magnitude)) {
    // Ids are integers: their digits, as to_char would write them.
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    do {
      *--p = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    const size_t length = static_cast<size_t>(end - p);
    std::memcpy(buffer, p, length);
    buffer[length] = '\0';
    return length;
  }
  buffer[0] = '\0';
  number.to_char(buffer, sizeof buffer, nullptr);
  buffer[sizeof buffer - 1] = '\0';
  return std::strlen(buffer);
}

// One record's six serialized strings: five numbers of at most 49
// characters (one length byte each) and a name of at most 241 (three).
struct RecordBuffer {
  unsigned char bytes[5 * 50 + 3 + CClipElement::kMaxTypeName + 1];
  size_t size = 0;
  void Text(const char* text, size_t length) {
    if (length < 255) {
      bytes[size++] = static_cast<unsigned char>(length);
    } else {
      bytes[size++] = 0xFF;
      bytes[size++] = static_cast<unsigned char>(length & 0xFF);
      bytes[size++] = static_cast<unsigned char>(length >> 8);
    }
    std::memcpy(bytes + size, text, length);
    size += length;
  }
  void Number(const CSqlNumber& number, char (&buffer)[50]) {
    Text(buffer, ElementNumber(number, buffer));
  }
};

}  // namespace

BOOL CClipboardExchange::OnRenderElementData(CFile* file, CPtrArray* elements,
                                             CStringArray* texts) {
  CArchive ar(file, CArchive::store, kArchiveBuffer);
  // A null entry is no element: it is left out, with its text, and the count
  // says how many records follow. A list longer than a WORD counts
  // publishes its first 65535 records and their texts, so that the record
  // count and the text count agree (text i still belongs to record i), and
  // says so: a reader gets part of the list.
  const int size = elements != nullptr ? elements->GetSize() : 0;
  int count = 0;
  bool skipped = false;
  int cutAt = -1;
  for (int i = 0; i < size; ++i) {
    if (elements->GetAt(i) == nullptr) {
      skipped = true;
    } else if (count < kMaxCount) {
      ++count;
    } else {
      cutAt = i;
      break;
    }
  }
  if (cutAt >= 0) {
    int left = 0;
    for (int i = cutAt; i < size; ++i)
      if (elements->GetAt(i) != nullptr) ++left;
    CLIP_TRACE("Warning: element list of %d elements cut to %d; %d not published\n", count + left,
               count, left);
  }
  ar << static_cast<WORD>(count);
  const bool tracing = tqbclip::Tracing();
  std::vector<int> kept;
  if (skipped) kept.reserve(static_cast<size_t>(count));
  char number[50];
  for (int i = 0, written = 0; i < size && written < count; ++i) {
    if (i + kTqbPrefetchAhead < size) TqbPrefetchRecord(elements->GetAt(i + kTqbPrefetchAhead));
    const auto* record = static_cast<const CClipElement*>(elements->GetAt(i));
    if (record == nullptr) continue;
    ++written;
    if (skipped) kept.push_back(i);
    // The six strings of a record are short (numbers below 50 characters,
    // the name at most 241): made in one buffer and written at once.
    RecordBuffer out;
    out.Number(*record->GetElementId(), number);
    if (tracing) CLIP_TRACE("Rendering element %s\n", number);
    out.Number(*record->GetSecondId(), number);
    out.Number(*record->GetTypeId(), number);
    out.Text(record->GetTypeName(), strnlen(record->GetTypeName(), CClipElement::kMaxTypeName + 1));
    out.Number(*record->GetExtraNumber1(), number);
    out.Number(*record->GetExtraNumber2(), number);
    ar.Write(out.bytes, static_cast<UINT>(out.size));
  }
  if (skipped) {
    CStringArray keptTexts;
    for (int i : kept)
      keptTexts.Add(texts != nullptr && i < texts->GetSize() ? texts->GetAt(i) : CString());
    keptTexts.Serialize(ar);
  } else if (texts != nullptr && (cutAt < 0 || texts->GetSize() <= count)) {
    texts->Serialize(ar);
  } else if (texts != nullptr) {
    // The texts of the records written, no more.
    CStringArray keptTexts;
    keptTexts.SetSize(count);
    for (int i = 0; i < count; ++i) keptTexts.SetAt(i, texts->GetAt(i));
    keptTexts.Serialize(ar);
  } else {
    CStringArray none;
    none.Serialize(ar);
  }
  ar.Close();
  return TRUE;
}
