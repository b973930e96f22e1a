// Publishing: caching the context payloads and the element payloads on a
// data source at once, or offering the element formats for later rendering.
#include <memory>

#include "clipboard/clip_diag.h"
#include "clipboard/desktop_text.h"
#include "clipboard/exchange.h"
#include "clipboard/payload_text.h"
#include "platform/afx/carchive.h"
#include "platform/afx/cfile.h"
#include "platform/afx/exceptions.h"
#include "platform/afx/globalmem.h"

namespace {

// Puts the tool's context and its filed elements on an OLE data source, either complete at once or
// partly as promises. Both ways cache the context texts immediately; they differ in the element
// formats. The cached way serializes each group of lists into a shared memory file and gives its
// block to the source, then does the same for the element list directory. The delayed way
// registers the same formats with a render owner, which calls back into the exchange when data is
// wanted. Entries borrow the lists held in the element tables, so those lists must stay alive
// during a walk.
constexpr UINT kSharedFileFlags = GMEM_MOVEABLE | GMEM_DDESHARE;
constexpr UINT kGrowBytes = 4096;
constexpr int kArchiveBuffer = 4096;

// Detaches the file's block and hands it to the source. A block that the
// source did not take (it threw) is freed here rather than lost.
void CacheFileOn(COleDataSource* source, CLIPFORMAT format, CSharedFile& file) {
  // From here until the source accepts it, this function owns the block, because the file has
  // given it up.
  HGLOBAL block = file.Detach();
  struct FreeUnlessTaken {
    HGLOBAL block;
    ~FreeUnlessTaken() {
      if (block != nullptr) GlobalFree(block);
    }
  } guard{block};
  source->CacheGlobalData(format, block);
  // Reached only when CacheGlobalData returned normally. Clearing the guard leaves the block to
  // the source; without this it would be freed while the source still refers to it.
  guard.block = nullptr;
}

}  // namespace

BOOL CClipboardExchange::CacheStringData(COleDataSource* source, CLIPFORMAT format,
                                         const CString& text) {
  // Declared outside the TRY so that it outlives the archive writing into it. The archive buffers
  // 4096 bytes, so a short text reaches the file only at ar.Close(), which therefore has to come
  // before the block is detached.
  CSharedFile file(kSharedFileFlags, kGrowBytes);
  CLIP_TRACE("-file");
  BOOL result = TRUE;
  TRY {
    CLIP_TRACE("Start");
    CArchive ar(&file, CArchive::store, kArchiveBuffer);
    CLIP_TRACE("-ar");
    ar << text;
    CLIP_TRACE("-serialize");
    ar.Close();
    CLIP_TRACE("-close");
    CacheFileOn(source, format, file);
    CLIP_TRACE("-cache\n");
  }
  CATCH(CException, e) {
    result = FALSE;
  }
  END_CATCH
  return result;
}

// Each result is ignored on purpose of independence: a text that fails with a CException is left
// out and the others are still cached. Id and version travel as one text, so id 12 with version 3
// becomes (12,3).
void CClipboardExchange::CacheContextFormats(COleDataSource* source) {
  CacheStringData(source, GetConnectFormat(), m_strConnect);
  CacheStringData(source, GetContainerFormat(),
                  tqbclip::PairText(m_refContainerId, m_refContainerVersion));
  CacheStringData(source, GetConfigFormat(), tqbclip::PairText(m_refConfigId, m_refConfigVersion));
  CacheStringData(source, GetWorkareaFormat(), tqbclip::NumberText(m_refWorkareaId));
  CacheStringData(source, GetSessionFormat(), m_strSession);
  CacheStringData(source, GetToolFormat(), m_strTool);
}

namespace {

// Every (key, element list, text list) of one pair of tables, taken before
// the walk so that what the walk calls cannot disturb it.
struct TypeEntry {
  CString key;
  CPtrArray* elements;
  CStringArray* texts;
};

std::vector<TypeEntry> EntriesOf(const CMapStringToOb& elementTable,
                                 const CMapStringToOb& textTable) {
  std::vector<TypeEntry> out;
  POSITION pos = elementTable.GetStartPosition();
  while (pos != nullptr) {
    TypeEntry entry;
    CObject* value = nullptr;
    elementTable.GetNextAssoc(pos, entry.key, value);
    entry.elements = static_cast<CPtrArray*>(value);
    // Starts as null so that a type without a text list gets a null texts pointer, which the
    // merging and rendering calls then receive.
    CObject* texts = nullptr;
    textTable.Lookup(entry.key, texts);
    entry.texts = static_cast<CStringArray*>(texts);
    out.push_back(entry);
  }
  return out;
}

// A type can be filed with an empty list, for instance when a directory named it but no records
// were read. Such types are not offered.
bool HasElements(const TypeEntry& entry) {
  return entry.elements != nullptr && entry.elements->GetSize() > 0;
}

}  // namespace

namespace {

// The element lists to publish under one format: one table entry as a rule,
// several when one type is filed under its id and under its name.
struct FormatGroup {
  CLIPFORMAT format;
  bool byId;
  std::vector<TypeEntry> entries;
};

}  // namespace

void CClipboardExchange::PublishCached(COleDataSource* source) {
  TqbClipOfferDesktopText();  // a readable text for other programs, made on request
  CacheContextFormats(source);
  CLIPFORMAT elemList = 0;

  std::vector<FormatGroup> groups;
  // A type filed under id 7 and also under a name that resolves to 7 yields the same format twice,
  // so both lists join one group and go out as one payload. Format 0 is no usable id, so entries
  // with it are never joined.
  auto group = [&](const TypeEntry& entry, CLIPFORMAT format, bool byId) {
    for (FormatGroup& g : groups) {
      if (g.format == format && format != 0) {
        g.entries.push_back(entry);
        return;
      }
    }
    groups.push_back(FormatGroup{format, byId, {entry}});
  };
  // The id table is walked before the name table, which puts id records first in a merged payload.
  // The reading side relies on this order when it decides which of two records of one element
  // stays.
  for (const TypeEntry& entry : EntriesOf(m_mapTypeIdElements, m_mapTypeIdTexts)) {
    if (!HasElements(entry)) continue;
    // The directory format is fetched at the first type that has elements, so a value still 0
    // after both walks also means that there is nothing to list.
    if (elemList == 0) elemList = GetElemListFormat();
    group(entry, GetElementTypeFormat(CSqlNumber(static_cast<const char*>(entry.key))), true);
  }
  for (const TypeEntry& entry : EntriesOf(m_mapTypeNameElements, m_mapTypeNameTexts)) {
    if (!HasElements(entry)) continue;
    if (elemList == 0) elemList = GetElemListFormat();
    group(entry, GetElementTypeFormat(static_cast<const char*>(entry.key)), false);
  }

  for (const FormatGroup& g : groups) {
    const TypeEntry& first = g.entries.front();
    if (g.byId)
      CLIP_TRACE("Publishing Element Format for Type ID %s\n", static_cast<const char*>(first.key));
    else
      CLIP_TRACE("Publishing Element Format for Type Name %s\n",
                 static_cast<const char*>(first.key));
    CSharedFile file(kSharedFileFlags, kGrowBytes);
    CLIP_TRACE("-file");
    TRY {
      CLIP_TRACE("Start");
      if (g.entries.size() == 1) {
        OnRenderElementData(&file, first.elements, first.texts);
      } else {
        std::vector<CPtrArray*> lists;
        std::vector<CStringArray*> textLists;
        for (const TypeEntry& e : g.entries) {
          lists.push_back(e.elements);
          textLists.push_back(e.texts);
        }
        // Holds only pointers to records that the tables keep, so letting it go at the end of the
        // block deletes no record.
        CPtrArray merged;
        CStringArray mergedTexts;
        tqbclip::MergeLists(lists, textLists, merged, mergedTexts);
        OnRenderElementData(&file, &merged, &mergedTexts);
      }
      CacheFileOn(source, g.format, file);
      CLIP_TRACE("-cached\n");
    }
    // A group that fails is dropped and the loop goes on, so the remaining types and the directory
    // are still attempted.
    CATCH(CException, e) {}
    END_CATCH
  }

  if (elemList != 0) {
    CLIP_TRACE("Publishing Element List\n");
    CSharedFile file(kSharedFileFlags, kGrowBytes);
    CLIP_TRACE("-file");
    TRY {
      CLIP_TRACE("Start");
      OnRenderElemListData(nullptr, &file);
      CLIP_TRACE("-closed");
      CacheFileOn(source, elemList, file);
      CLIP_TRACE("-cached\n");
    }
    CATCH(CException, e) {}
    END_CATCH
  } else {
    CLIP_TRACE("Warning: No element information is published\n");
  }
}

void CClipboardExchange::PublishDelayed(COleDataSource* source) {
  TqbClipOfferDesktopText();  // a readable text for other programs, made on request
  CacheContextFormats(source);
  if (!m_pRenderOwner) {
    // The callback captures this object, so it must not run once the exchange is gone. One owner
    // serves all formats and is reused by later calls until FinishDelayedRendering drops it.
    m_pRenderOwner = COleRenderOwner::Create(
        [this](FORMATETC* format, CFile* file) { return OnRenderFileData(format, file); });
  }
  CLIPFORMAT elemList = 0;
  for (const TypeEntry& entry : EntriesOf(m_mapTypeIdElements, m_mapTypeIdTexts)) {
    if (!HasElements(entry)) continue;
    if (elemList == 0) elemList = GetElemListFormat();
    // Nothing is serialized here; the payload is made when the owner is asked for this format.
    source->DelayRenderFileData(
        GetElementTypeFormat(CSqlNumber(static_cast<const char*>(entry.key))), nullptr,
        m_pRenderOwner);
  }
  for (const TypeEntry& entry : EntriesOf(m_mapTypeNameElements, m_mapTypeNameTexts)) {
    if (!HasElements(entry)) continue;
    if (elemList == 0) elemList = GetElemListFormat();
    source->DelayRenderFileData(GetElementTypeFormat(static_cast<const char*>(entry.key)), nullptr,
                                m_pRenderOwner);
  }
  if (elemList != 0)
    source->DelayRenderFileData(elemList, nullptr, m_pRenderOwner);
  else
    CLIP_TRACE("Warning: No element information is published\n");
  m_bPublished = TRUE;
}

// Retires the owner before letting go of the pointer, since Retire is reached through it. A second
// call does nothing, and a later PublishDelayed creates a new owner.
void CClipboardExchange::FinishDelayedRendering() {
  if (!m_pRenderOwner) return;
  m_pRenderOwner->Retire();
  m_pRenderOwner.reset();
}
