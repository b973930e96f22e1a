// Reading element lists: loading every element list of a data object into
// the element tables, and the element and element-type queries.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <memory>
#include <vector>

#include "clipboard/clip_diag.h"
#include "clipboard/element_list.h"
#include "clipboard/exchange.h"
#include "platform/afx/carchive.h"
#include "platform/afx/cfile.h"
#include "platform/afx/exceptions.h"

namespace {

constexpr int kArchiveBuffer = 4096;

std::vector<CString> KeysOf(const CMapStringToOb& table) {
  std::vector<CString> keys;
  POSITION pos = table.GetStartPosition();
  while (pos != nullptr) {
    CString key;
    CObject* value = nullptr;
    table.GetNextAssoc(pos, key, value);
    keys.push_back(key);
  }
  return keys;
}

// The bytes of one element list payload, read as a loading CArchive reads
// them (WORD and DWORD little-endian, serialized strings, a counted string
// list) but without an archive's per-byte checks: each read is bounded by
// what is left, and anything the archive would refuse (a payload cut short,
// a length no CString can hold) makes ok false and every later read fail.
class PayloadBytes {
 public:
  PayloadBytes(const unsigned char* data, std::size_t size) : m_p(data), m_end(data + size) {}
  bool ok() const { return m_ok; }
  std::size_t left() const { return static_cast<std::size_t>(m_end - m_p); }

  bool Word(std::uint32_t& out) {
    if (!Need(2)) return false;
    out = static_cast<std::uint32_t>(m_p[0]) | (static_cast<std::uint32_t>(m_p[1]) << 8);
    m_p += 2;
    return true;
  }
  bool Dword(std::uint32_t& out) {
    if (!Need(4)) return false;
    out = static_cast<std::uint32_t>(m_p[0]) | (static_cast<std::uint32_t>(m_p[1]) << 8) |
          (static_cast<std::uint32_t>(m_p[2]) << 16) | (static_cast<std::uint32_t>(m_p[3]) << 24);
    m_p += 4;
    return true;
  }
  // A serialized string: its bytes stay in the payload.
  bool Text(std::string_view& out) {
    if (!Need(1)) return false;
    std::uint32_t length = *m_p++;
    if (length == 0xFF) {
      if (!Word(length)) return false;
      if (length == 0xFFFF && !Dword(length)) return false;
    }
    if (length > static_cast<std::uint32_t>(INT_MAX - 1) || !Need(length)) return false;
    out = std::string_view(reinterpret_cast<const char*>(m_p), length);
    m_p += length;
    return true;
  }
  void Fail() { m_ok = false; }
  // The count of a counted string list.
  bool Count(std::uint32_t& out) {
    if (!Word(out)) return false;
    return out != 0xFFFF || Dword(out);
  }

 private:
  bool Need(std::size_t n) {
    if (m_ok && left() >= n) return true;
    m_ok = false;
    return false;
  }
  const unsigned char* m_p;
  const unsigned char* m_end;
  bool m_ok = true;
};

// A number from its payload text (the CSqlNumber constructor from text,
// which wants a terminated string).
CSqlNumber NumberOf(std::string_view text) {
  char small[64];
  if (text.size() < sizeof small) {
    // An empty text may have no bytes behind it at all.
    if (!text.empty()) std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
    return CSqlNumber(small);
  }
  return CSqlNumber(std::string(text).c_str());
}


}  // namespace

BOOL CClipboardExchange::DataObjLoadElements(COleDataObject* data) {
  CLIP_CHECK(data != nullptr);
  if (data == nullptr) return 0;
  const CLIPFORMAT elemList = GetElemListFormat();
  CLIP_CHECK(data->IsDataAvailable(elemList, nullptr));
  std::unique_ptr<CFile> directory(data->GetFileData(elemList, nullptr));
  CLIP_CHECK(directory != nullptr);
  if (directory == nullptr) return 0;

  BOOL result = 1;
  {
    // Not guarded: a directory that does not read leaves towards the caller,
    // with the archive and the file released on the way.
    CArchive ar(directory.get(), CArchive::load, kArchiveBuffer);
    WORD idCount = 0;
    ar >> idCount;
    for (WORD i = 0; i < idCount; ++i) {
      CString text;
      ar >> text;
      FindOrCreateTypeIdLists(CSqlNumber(static_cast<const char*>(text)), nullptr, nullptr);
    }
    WORD nameCount = 0;
    ar >> nameCount;
    for (WORD i = 0; i < nameCount; ++i) {
      CString name;
      ar >> name;
      // Filed by name, as published: the queries find it by the id as well
      // (through the connection), and a later publish offers it by name
      // again, so a tool without a repository still finds it.
      FindOrCreateTypeNameLists(name, nullptr, nullptr);
    }
    ar.Close();
  }
  directory.reset();

  // One element list payload; false when it failed to read, after which the
  // tables have been emptied and no further list is read.
  auto readList = [&](const CString& key, const CSqlNumber& keyId, CLIPFORMAT format) -> bool {
    CLIP_CHECK(data->IsDataAvailable(format, nullptr));
    std::unique_ptr<CFile> file(data->GetFileData(format, nullptr));
    CLIP_CHECK(file != nullptr);
    if (file == nullptr) return true;
    CLIP_TRACE("Query data object for type \"%s\"\n", static_cast<const char*>(key));
    bool ok = true;
    TRY {
      // The whole payload at once, then parsed in place.
      std::vector<unsigned char> bytes(file->GetLength());
      file->SeekToBegin();
      bytes.resize(bytes.empty() ? 0 : file->Read(bytes.data(), static_cast<UINT>(bytes.size())));
      PayloadBytes in(bytes.data(), bytes.size());
      // First the whole payload is checked and each record's place in it
      // noted; nothing is made of a payload that does not read. Then the
      // records are made and filed from the last to the first, each while
      // it is fresh in the cache: a list of tens of thousands of records
      // is far larger than the cache, and a second walk over records made
      // earlier would fetch every one of them from memory again.
      std::uint32_t count = 0;
      in.Word(count);
      // Room for what the payload says, but never more than its bytes can
      // hold (a record takes at least six bytes), whatever count it claims.
      const int plausible = static_cast<int>(std::min<std::size_t>(count, in.left() / 6));
      std::vector<std::size_t> starts;
      starts.reserve(static_cast<size_t>(plausible));
      for (std::uint32_t i = 0; i < count && in.ok(); ++i) {
        const std::size_t start = bytes.size() - in.left();
        std::string_view s[6];
        for (std::string_view& part : s) in.Text(part);
        if (in.ok()) starts.push_back(start);
      }
      std::uint32_t textCount = 0;
      in.Count(textCount);
      // Every string takes at least its one length byte.
      if (textCount > in.left()) in.Fail();
      std::vector<std::string_view> texts;
      if (in.ok()) texts.reserve(textCount);
      for (std::uint32_t i = 0; i < textCount && in.ok(); ++i) {
        std::string_view text;
        if (in.Text(text)) texts.push_back(text);
      }
      if (!in.ok()) AfxThrowArchiveException(CArchiveException::endOfFile);
      ReserveFor(keyId, key, static_cast<int>(starts.size()));
      // Filed from the last record to the first: of two records of one
      // element, the one nearer the end of the payload stays. The tables
      // take the records made here over rather than copying them.
      char name[CClipElement::kMaxTypeName + 2];
      auto make = [&](std::size_t i) {
        std::string_view s[6];
        PayloadBytes record(bytes.data() + starts[i], bytes.size() - starts[i]);
        for (std::string_view& part : s) record.Text(part);  // read once already
        CSqlNumber second;
        CSqlNumber extra1;
        CSqlNumber extra2;
        const bool hasSecond = !s[1].empty();
        const bool hasExtra1 = !s[4].empty();
        const bool hasExtra2 = !s[5].empty();
        if (hasSecond) second = NumberOf(s[1]);
        if (hasExtra1) extra1 = NumberOf(s[4]);
        if (hasExtra2) extra2 = NumberOf(s[5]);
        // One character more than a record holds, so that an overlong name
        // is still reported as the constructor reports it.
        const std::size_t n = std::min<std::size_t>(s[3].size(), CClipElement::kMaxTypeName + 1);
        // An empty name may have no bytes behind it at all.
        if (n != 0) std::memcpy(name, s[3].data(), n);
        name[n] = '\0';
        return std::make_unique<CClipElement>(NumberOf(s[0]), hasSecond ? &second : nullptr,
                                              NumberOf(s[2]), name, hasExtra1 ? &extra1 : nullptr,
                                              hasExtra2 ? &extra2 : nullptr);
      };
      FilingCache cache;
      TqbRecordStream stream;
      for (std::size_t i = starts.size(); i-- > 0;) {
        std::unique_ptr<CClipElement> record = make(i);
        stream.Made(record.get());
        const CClipElement& view = *record;
        const CString text = i < texts.size()
                                 ? CString(texts[i].data(), static_cast<int>(texts[i].size()))
                                 : CString();
        FileRecord(view, &record, text, &cache);
      }
    }
    CATCH(CException, e) {
      ClearElementTables();
      ok = false;
    }
    END_CATCH
    return ok;
  };

  // Keys are taken before each walk: filing a record can add a type that the
  // directory did not name, and clearing after a failure removes them all.
  // Format ids are only looked up, never registered: a name nobody in this
  // process registered cannot be on offer, and a hostile directory must not
  // fill the process's format table. A format read once (a type split across
  // the id and the name tables, which publish as one merged list) is not
  // read again.
  std::vector<CLIPFORMAT> read;
  auto firstTime = [&](CLIPFORMAT format) {
    if (format == 0) {
      CLIP_FAILED_LINE();  // not registered, so certainly not available
      return false;
    }
    if (std::find(read.begin(), read.end(), format) != read.end()) return false;
    read.push_back(format);
    return true;
  };
  for (const CString& key : KeysOf(m_mapTypeIdElements)) {
    const CSqlNumber typeId(static_cast<const char*>(key));
    const CLIPFORMAT format = FindElementTypeFormat(typeId);
    if (!firstTime(format)) continue;
    if (!readList(key, typeId, format)) return 0;
  }
  for (const CString& key : KeysOf(m_mapTypeNameElements)) {
    const CLIPFORMAT format = FindElementTypeFormat(key);
    if (!firstTime(format)) continue;
    if (!readList(key, CSqlNumber(0), format)) return 0;
  }
  return result;
}

void CClipboardExchange::LoadIfOther(COleDataObject* data) {
  if (data == m_pLoadedDataObject && data->GetGeneration() == m_nLoadedGeneration) return;
  ClearElementTables();
  if (DataObjLoadElements(data)) {
    m_pLoadedDataObject = data;
    m_nLoadedGeneration = data->GetGeneration();
  }
}

void CClipboardExchange::QueryByKey(CMapStringToOb& elementTable, CMapStringToOb& textTable,
                                    const CString& key, CPtrArray& elements, CStringArray* texts) {
  CObject* found = nullptr;
  if (!elementTable.Lookup(key, found)) return;
  auto* list = static_cast<CPtrArray*>(found);
  if (list == nullptr || list->GetSize() == 0) return;
  CStringArray* textList = nullptr;
  if (texts != nullptr) {
    CObject* foundTexts = nullptr;
    if (textTable.Lookup(key, foundTexts)) textList = static_cast<CStringArray*>(foundTexts);
  }
  // The host holds the records now and may change them.
  if (auto* indexed = dynamic_cast<CClipElementList*>(list)) indexed->MarkHandedOut();

  // A second list of the same type (its name's beside its id's) adds only
  // the elements the first did not have.
  const int before = static_cast<int>(elements.GetSize());
  std::unordered_multimap<std::uint32_t, const CClipElement*> earlier;
  for (int i = 0; i < before; ++i) {
    const auto* e = static_cast<const CClipElement*>(elements.GetAt(i));
    if (e != nullptr) earlier.emplace(CClipElementList::PairHash(*e), e);
  }
  auto seen = [&](const CClipElement* record) {
    if (record == nullptr || earlier.empty()) return false;
    auto [first, last] = earlier.equal_range(CClipElementList::PairHash(*record));
    for (auto it = first; it != last; ++it)
      if (*it->second->GetElementId() == *record->GetElementId() &&
          *it->second->GetSecondId() == *record->GetSecondId())
        return true;
    return false;
  };
  for (int i = 0; i < list->GetSize(); ++i) {
    auto* record = static_cast<CClipElement*>(list->GetAt(i));
    if (seen(record)) continue;
    elements.Add(record);
    if (texts != nullptr)
      texts->Add(textList != nullptr && i < textList->GetSize() ? textList->GetAt(i) : CString());
  }
}

// A type can be in both tables after a read: records published with its id
// under the id, records published by a tool that knew only the name under
// the name (their type id 0, as they came). A query by either finds both,
// the name's list first: one payload that held both lists (ids first, as
// publishing merges them) reads back in the reverse of its order, and of
// two records of one element the one nearer the end of the payload stays.
BOOL CClipboardExchange::QueryType(COleDataObject* data, const CSqlNumber* typeId,
                                   const CString& typeName, CPtrArray& elements,
                                   CStringArray* texts) {
  elements.RemoveAll();
  if (texts != nullptr) texts->RemoveAll();
  CLIP_CHECK(data != nullptr);
  // Without a data object there is nothing to answer from: the tables may
  // hold the tool's own elements, not a data object's.
  if (data == nullptr) return 1;
  LoadIfOther(data);
  // The format is only looked up when the check is made.
  CLIP_CHECK(data->IsDataAvailable(typeId != nullptr
                                       ? GetElementTypeFormat(*typeId)
                                       : GetElementTypeFormat(static_cast<const char*>(typeName)),
                                   nullptr));
  std::vector<CString> names;
  if (!typeName.IsEmpty() || typeId == nullptr) names.push_back(typeName);
  if (typeId != nullptr && m_pConnection != nullptr && m_mapTypeNameElements.GetCount() > 0) {
    // The repository's own spelling, which a by-name publisher used too
    // (asked only when something is filed by name).
    CString known;
    CString second;
    TypeNameFromId(*typeId, known, second);
    if (!known.IsEmpty() && std::find(names.begin(), names.end(), known) == names.end())
      names.push_back(known);
  }
  for (const CString& name : names)
    QueryByKey(m_mapTypeNameElements, m_mapTypeNameTexts, name, elements, texts);
  if (typeId != nullptr)
    QueryByKey(m_mapTypeIdElements, m_mapTypeIdTexts, TypeIdKey(*typeId), elements, texts);
  return 1;
}

BOOL CClipboardExchange::DataObjQueryElements(COleDataObject* data, const CSqlNumber& typeId,
                                              CPtrArray& elements, CStringArray* texts) {
  return QueryType(data, &typeId, CString(), elements, texts);
}

BOOL CClipboardExchange::DataObjQueryElements(COleDataObject* data, CString& typeName,
                                              CString& secondText, CPtrArray& elements,
                                              CStringArray* texts) {
  const CSqlNumber typeId = TypeIdFromName(typeName, secondText);
  const bool known = !typeId.is_null() && typeId != CSqlNumber(0);
  return QueryType(data, known ? &typeId : nullptr, typeName, elements, texts);
}

BOOL CClipboardExchange::DataObjQueryElementIds(COleDataObject* data, CSqlNumber typeId,
                                                CSqlNumberArray* ids, CStringArray* texts) {
  CLIP_CHECK(ids != nullptr);
  if (ids != nullptr) ids->RemoveAll();
  CPtrArray found;
  BOOL result = DataObjQueryElements(data, typeId, found, texts);
  if (ids != nullptr)
    for (int i = 0; i < found.GetSize(); ++i)
      ids->Add(*static_cast<CClipElement*>(found.GetAt(i))->GetElementId());
  return result;
}

BOOL CClipboardExchange::DataObjQueryElementIds(COleDataObject* data, const char* typeName,
                                                CSqlNumberArray* ids, CStringArray* texts) {
  CString name(typeName);
  CString secondText;
  CLIP_CHECK(ids != nullptr);
  if (ids != nullptr) ids->RemoveAll();
  CPtrArray found;
  BOOL result = DataObjQueryElements(data, name, secondText, found, texts);
  if (ids != nullptr)
    for (int i = 0; i < found.GetSize(); ++i)
      ids->Add(*static_cast<CClipElement*>(found.GetAt(i))->GetElementId());
  return result;
}

BOOL CClipboardExchange::DataObjQueryElementTypes(COleDataObject* data, CSqlNumberArray* typeIds) {
  CLIP_CHECK(typeIds != nullptr);
  if (typeIds == nullptr) return 0;
  typeIds->RemoveAll();
  CLIP_CHECK(data != nullptr);
  if (data == nullptr) return 0;
  LoadIfOther(data);
  CLIP_CHECK(data->IsDataAvailable(GetElemListFormat(), nullptr));
  for (const CString& key : KeysOf(m_mapTypeIdElements)) {
    CSqlNumber typeId(static_cast<const char*>(key));
    if (typeId == CSqlNumber(0)) {
      CLIP_FAILED_LINE();
      continue;
    }
    typeIds->Add(typeId);
  }
  return typeIds->GetSize() > 0 ? 1 : 0;
}

BOOL CClipboardExchange::DataObjQueryElementTypes(COleDataObject* data, CDWordArray* typeIds) {
  CSqlNumberArray numbers;
  BOOL result = DataObjQueryElementTypes(data, &numbers);
  if (typeIds == nullptr) return result;
  typeIds->RemoveAll();
  if (result == 1)
    for (int i = 0; i < numbers.GetSize(); ++i)
      typeIds->Add(static_cast<DWORD>(static_cast<long>(numbers.GetAt(i))));
  return result;
}

BOOL CClipboardExchange::DataObjQueryElementTypeNames(COleDataObject* data,
                                                      CStringArray* typeNames) {
  CLIP_CHECK(typeNames != nullptr);
  if (typeNames == nullptr) return 0;
  typeNames->RemoveAll();
  CLIP_CHECK(data != nullptr);
  if (data == nullptr) return 0;
  LoadIfOther(data);
  CLIP_CHECK(data->IsDataAvailable(GetElemListFormat(), nullptr));
  for (const CString& key : KeysOf(m_mapTypeNameElements)) {
    if (key.IsEmpty()) {
      CLIP_FAILED_LINE();
      continue;
    }
    typeNames->Add(key);
  }
  return typeNames->GetSize() > 0 ? 1 : 0;
}
