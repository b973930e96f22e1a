// The four element tables: finding or creating a type's lists, adding,
// removing and clearing, and translating between type ids and names.
#include <algorithm>
#include <memory>

#include "clipboard/clip_diag.h"
#include "clipboard/element_list.h"
#include "clipboard/exchange.h"

namespace {

// The number's text as the tables key it: to_char into 50 bytes, no format.
std::string NumberText(const CSqlNumber& number) {
  // The zeroed buffer and the forced last byte leave a terminated string of at most 49 characters.
  // Equal numbers still give equal text, which is all a hash needs.
  char buffer[50] = {0};
  number.to_char(buffer, sizeof buffer, nullptr);
  buffer[sizeof buffer - 1] = '\0';
  return buffer;
}

// One allocated rendering of a number, freed on every path.
struct RenderedNumber {
  // to_char with a null argument returns text that the caller must free. Copying is deleted
  // because two owners would free the same text twice.
  explicit RenderedNumber(const CSqlNumber& number) : text(number.to_char(nullptr)) {}
  ~RenderedNumber() { ::operator delete(text); }
  RenderedNumber(const RenderedNumber&) = delete;
  RenderedNumber& operator=(const RenderedNumber&) = delete;
  // Gives an empty string for a null text, so a %s in a trace has something to print.
  const char* c_str() const { return text != nullptr ? text : ""; }
  char* text;
};

CClipElement* RecordAt(const CPtrArray& list, int index) {
  return static_cast<CClipElement*>(list.GetAt(index));
}

// The type is not compared, because both records belong to the list of one type.
bool SameIds(const CClipElement& a, const CClipElement& b) {
  return (*a.GetElementId() == *b.GetElementId()) && (*a.GetSecondId() == *b.GetSecondId());
}

}  // namespace

// ---- CClipElementList -------------------------------------------------------

namespace {

// Adding a constant, xoring with a right shift and multiplying by an odd constant can each be
// undone, so different inputs keep different 64-bit results. Collisions come in only where callers
// mangle the input or cut the result to 32 bits.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

std::uint64_t NumberHash(const CSqlNumber& n) {
  // NULL needs one fixed hash, since the duplicate test treats two NULLs as equal.
  if (n.is_null()) return 0x6E756C6Cull;
  // The sign goes into the lowest bit: 5 is mixed as 10 and -5 as 11. A magnitude too large to
  // double wraps, which can only cause a shared hash, and Lookup settles that by comparing the
  // numbers.
  bool negative = false;
  std::uint64_t magnitude = 0;
  // Ids are integers: hashed from the number itself, without a text.
  if (n.get_integer(&negative, &magnitude)) return Mix(magnitude * 2 + (negative ? 1 : 0));
  // Anything else by its text, which is the same for equal numbers (-0 is 0).
  std::string text = NumberText(n);
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ull;
  return Mix(h ^ 0x66726163ull);
}

}  // namespace

// Must depend on nothing but the two ids that SameIds compares: equal pairs with different hashes
// would start on different probe paths, and a duplicate would be missed.
std::uint32_t CClipElementList::PairHash(const CClipElement& record) {
  const CSqlNumber& id = *record.GetElementId();
  const std::uint64_t second = NumberHash(*record.GetSecondId());
  bool negative = false;
  std::uint64_t magnitude = 0;
  // Example: ids 40 to 47 with the same second id all have group 5 * 2 = 10, so they share the
  // upper 29 bits and differ only in the low three, 0 to 7. Grow makes at least 16 slots, so the
  // mask keeps those three bits and the ids start in eight neighbouring slots.
  if (id.get_integer(&negative, &magnitude)) {
    // Ids of a range or a sequence, as a list of tens of thousands mostly
    // holds, lie eight to a slot group: the low three bits of the id pick
    // the slot in a group that the rest of the pair picks at random. Such
    // a list then meets its index one cache line per eight records rather
    // than one per record, and any other ids spread as before.
    const std::uint64_t group = (magnitude >> 3) * 2 + (negative ? 1 : 0);
    // The second id is multiplied and shifted before the xor so that swapping the two ids does not
    // simply give the same hash.
    const auto high = static_cast<std::uint32_t>(
        Mix(Mix(group) ^ (second * 0x9E3779B97F4A7C15ull + 0x7F4A7C15ull)) >> 32);
    return (high & ~7u) | static_cast<std::uint32_t>(magnitude & 7);
  }
  // Element ids that get_integer refuses have no low bits to group by, so the whole hash is
  // spread.
  const std::uint64_t first = NumberHash(id);
  return static_cast<std::uint32_t>(Mix(first ^ (second * 0x9E3779B97F4A7C15ull + 0x7F4A7C15ull)) >> 32);
}

// A constant-time test of size and last pointer. It cannot notice a change further up the list,
// which is why callers look at m_bHandedOut first.
bool CClipElementList::IndexCurrent() const {
  if (m_nIndexed != GetSize()) return false;
  return m_nIndexed == 0 || GetAt(m_nIndexed - 1) == m_pLastIndexed;
}

// Makes the table big enough to hold entries at three quarters full. 12 entries fit 16 slots (48 <
// 48 fails), while 13 need 32 (48 < 52). It does not shrink the table.
void CClipElementList::Grow(std::size_t entries) {
  std::size_t capacity = 16;
  while (capacity * 3 < entries * 4) capacity *= 2;
  if (capacity <= m_slots.size()) return;
  std::vector<Slot> old;
  old.swap(m_slots);
  m_slots.assign(capacity, Slot{0, -1});
  // Insert counts the entries again as they are put back, using their stored hashes.
  m_nUsed = 0;
  for (const Slot& slot : old)
    if (slot.index >= 0) Insert(slot.hash, slot.index);
}

void CClipElementList::Insert(std::uint32_t hash, int index) {
  // Asking for as many entries as there are slots forces a doubling: with 12 of 16 used, 13 * 4
  // exceeds 48, and Grow(16) goes to 32. An empty table starts at 16.
  if ((m_nUsed + 1) * 4 > m_slots.size() * 3) Grow(std::max<std::size_t>(m_nUsed + 1, m_slots.size()));
  // Taken after Grow, which may have changed the size. The quarter of slots left empty guarantees
  // that the probe loop ends.
  const std::size_t mask = m_slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = m_slots[i];
    if (slot.index < 0) {
      slot = Slot{hash, index};
      ++m_nUsed;
      return;
    }
  }
}

int CClipElementList::Lookup(const CClipElement& record, std::uint32_t hash) const {
  // Without slots the mask below would wrap round to a huge value.
  if (m_slots.empty()) return -1;
  const std::size_t mask = m_slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = m_slots[i];
    // Entries are not removed singly, so an empty slot proves that nothing with this hash lies
    // further along the path.
    if (slot.index < 0) return -1;
    if (slot.hash != hash) continue;
    // Two pairs may share a hash: only the numbers tell.
    const CClipElement* listed = RecordAt(*this, slot.index);
    if (listed != nullptr && SameIds(*listed, record)) return slot.index;
  }
}

// n is on top of what is already held. A handed-out list gets room in the array only, since its
// index is no longer consulted.
void CClipElementList::Reserve(int n) {
  if (n <= 0) return;
  m_data.reserve(m_data.size() + static_cast<size_t>(n));
  if (!m_bHandedOut) Grow(m_nUsed + static_cast<std::size_t>(n));
}

// Reads all records again. Null entries get no slot but still count in m_nIndexed, which has to
// match the array's size for IndexCurrent.
void CClipElementList::Rebuild() {
  m_slots.clear();
  m_nUsed = 0;
  const int size = GetSize();
  Grow(static_cast<std::size_t>(size));
  for (int i = 0; i < size; ++i) {
    CClipElement* record = RecordAt(*this, i);
    if (record != nullptr) Insert(PairHash(*record), i);
  }
  m_nIndexed = size;
  m_pLastIndexed = size > 0 ? GetAt(size - 1) : nullptr;
}

// Reads the entries as they are now, so it also sees ids that a host edited in place.
int CClipElementList::LinearFind(const CClipElement& record) const {
  const int size = GetSize();
  for (int i = 0; i < size; ++i) {
    CClipElement* listed = RecordAt(*this, i);
    if (listed != nullptr && SameIds(*listed, record)) return i;
  }
  return -1;
}

// The flag is tested before the index, because a handed-out list may have changed in ways
// IndexCurrent does not detect. hash is then ignored.
int CClipElementList::FindDuplicate(const CClipElement& record, std::uint32_t hash) {
  if (m_bHandedOut) return LinearFind(record);
  if (!IndexCurrent()) Rebuild();
  // Every record of the list is indexed, so a record equal to this one is
  // found on its hash's probe path, or there is none.
  return Lookup(record, hash);
}

void CClipElementList::AppendRecord(CClipElement* record, std::uint32_t hash) {
  // The index may go stale here: m_bHandedOut is not cleared again, so later tests walk the list.
  if (m_bHandedOut) {
    Add(record);
    return;
  }
  // Has to come before Add. Afterwards the size would no longer match, and a rebuild would index
  // the new record, which Insert would then enter a second time.
  if (!IndexCurrent()) Rebuild();
  const int index = Add(record);
  Insert(hash, index);
  m_nIndexed = GetSize();
  m_pLastIndexed = record;
}

// ---- Tables -------------------------------------------------------------------

const CString& CClipboardExchange::KeyOf(const CSqlNumber& typeId) {
  // Adds come by the thousand for one type: its key is rendered once.
  if (!m_bLastKey || !(m_lastKeyTypeId == typeId)) {
    m_lastKey = TypeIdKey(typeId);
    m_lastKeyTypeId = typeId;
    m_bLastKey = true;
  }
  // The reference is to a member that the next call with another type id overwrites, so use it at
  // once or copy it.
  return m_lastKey;
}

// Adding, looking up and removing must all render the key this way, or a type's lists would not be
// found again.
CString CClipboardExchange::TypeIdKey(const CSqlNumber& typeId) {
  char buffer[50] = {0};
  typeId.to_char(buffer, sizeof buffer, nullptr);
  buffer[sizeof buffer - 1] = '\0';
  return CString(buffer);
}

namespace {

// Either output pointer may be null. The lists stay owned by the tables; callers only borrow them.
void FindOrCreate(CMapStringToOb& elementTable, CMapStringToOb& textTable, const CString& key,
                  CPtrArray** elements, CStringArray** texts, bool handOut) {
  CObject* found = nullptr;
  CPtrArray* list = nullptr;
  CStringArray* textList = nullptr;
  if (elementTable.Lookup(key, found)) {
    list = static_cast<CPtrArray*>(found);
    CObject* foundTexts = nullptr;
    if (textTable.Lookup(key, foundTexts)) textList = static_cast<CStringArray*>(foundTexts);
    if (textList == nullptr) {
      // The two tables always hold the same keys; mend a missing text list
      // rather than hand out a null one.
      textList = new CStringArray();
      textTable.SetAt(key, textList);
    }
  } else {
    // The unique_ptrs keep each list until its table has taken it, so a SetAt that throws does not
    // leak it.
    auto newList = std::make_unique<CClipElementList>();
    auto newTexts = std::make_unique<CStringArray>();
    elementTable.SetAt(key, newList.get());
    list = newList.release();
    textTable.SetAt(key, newTexts.get());
    textList = newTexts.release();
  }
  if (elements != nullptr) *elements = list;
  if (texts != nullptr) *texts = textList;
  // Marked only when the element list itself goes out; a plain CPtrArray fails the cast and has no
  // index to distrust.
  if (handOut && elements != nullptr)
    if (auto* indexed = dynamic_cast<CClipElementList*>(list)) indexed->MarkHandedOut();
}

}  // namespace

// Marks the list as handed out, so each later add to this type walks it. Internal adds go through
// ListsOf, which leaves the index in use.
void CClipboardExchange::FindOrCreateTypeIdLists(const CSqlNumber& typeId, CPtrArray** elements,
                                                 CStringArray** texts) {
  FindOrCreate(m_mapTypeIdElements, m_mapTypeIdTexts, TypeIdKey(typeId), elements, texts, true);
}

void CClipboardExchange::FindOrCreateTypeNameLists(const CString& typeName, CPtrArray** elements,
                                                   CStringArray** texts) {
  FindOrCreate(m_mapTypeNameElements, m_mapTypeNameTexts, typeName, elements, texts, true);
}

void CClipboardExchange::ListsOf(const CSqlNumber& typeId, const char* typeName,
                                 CPtrArray** elements, CStringArray** texts) {
  // A NULL or zero type id means the type is known by name only. TypeIdFromName returns zero when
  // there is no connection, so such elements land in the name tables.
  if (!typeId.is_null() && typeId != CSqlNumber(0))
    FindOrCreate(m_mapTypeIdElements, m_mapTypeIdTexts, KeyOf(typeId), elements, texts, false);
  else
    FindOrCreate(m_mapTypeNameElements, m_mapTypeNameTexts, CString(typeName), elements, texts,
                 false);
}

void CClipboardExchange::AddElement(const CSqlNumber& elementId, CSqlNumber typeId,
                                    const char* text) {
  CString textCopy(text);
  AddElement(elementId, nullptr, typeId, textCopy);
}

void CClipboardExchange::AddElement(const CSqlNumber& elementId, const char* typeName,
                                    const char* text) {
  CString name(typeName);
  CString second;
  CString textCopy(text);
  AddElement(elementId, nullptr, name, second, textCopy);
}

void CClipboardExchange::AddElement(const CSqlNumber& elementId, const CSqlNumber* secondId,
                                    const CSqlNumber& typeId, CString& text) {
  CString typeName;
  CString secondText;
  TypeNameFromId(typeId, typeName, secondText);
  CClipElement record(elementId, secondId, typeId, typeName, nullptr, nullptr);
  AddElementRecord(record, text);
}

// The name is resolved first, so an element added by name is filed under its type id whenever the
// connection knows one.
void CClipboardExchange::AddElement(const CSqlNumber& elementId, const CSqlNumber* secondId,
                                    CString& typeName, CString& secondText, CString& text) {
  CSqlNumber typeId = TypeIdFromName(typeName, secondText);
  CClipElement record(elementId, secondId, typeId, typeName, nullptr, nullptr);
  AddElementRecord(record, text);
}

void CClipboardExchange::AddElementRecord(CClipElement& record, CString& text) {
  FileRecord(record, nullptr, text, nullptr);
}

// Returns false for a duplicate: the first record and its text stay, and *owned remains with the
// caller. Once past that test *owned is emptied, even if adding the text then throws.
bool CClipboardExchange::FileRecord(const CClipElement& record, std::unique_ptr<CClipElement>* owned,
                                    const CString& text, FilingCache* cache) {
  CPtrArray* elements = nullptr;
  CStringArray* texts = nullptr;
  const CSqlNumber& typeId = *record.GetTypeId();
  const bool byId = !typeId.is_null() && typeId != CSqlNumber(0);
  // A run of records of one type skips the table lookup. The cached pointers are borrowed, so a
  // cache must not be used after its type is removed or the tables are cleared.
  if (cache != nullptr && cache->elements != nullptr && cache->byId == byId &&
      (byId ? cache->typeId == typeId : cache->typeName == record.GetTypeName())) {
    elements = cache->elements;
    texts = cache->texts;
  } else {
    ListsOf(typeId, record.GetTypeName(), &elements, &texts);
    if (cache != nullptr) {
      cache->byId = byId;
      if (byId)
        cache->typeId = typeId;
      else
        cache->typeName = record.GetTypeName();
      cache->elements = elements;
      cache->texts = texts;
    }
  }

  // Lists are created here as CClipElementList; one that another caller put
  // into the table is walked instead.
  auto* indexed = dynamic_cast<CClipElementList*>(elements);
  // Computed once and used for both the test and the append; a plain array has no use for it.
  const std::uint32_t hash = indexed != nullptr ? CClipElementList::PairHash(record) : 0;
  if (indexed != nullptr) {
    if (indexed->FindDuplicate(record, hash) >= 0) return false;
  } else {
    for (int i = 0; i < elements->GetSize(); ++i) {
      auto* listed = static_cast<CClipElement*>(elements->GetAt(i));
      if (listed != nullptr && SameIds(*listed, record)) return false;
    }
  }

  std::unique_ptr<CClipElement> copy;
  if (owned != nullptr && *owned) {
    copy = std::move(*owned);  // the reader's own record: no second copy
  } else {
    copy = std::make_unique<CClipElement>(record);  // written once, not cleared first
    // Adds come one call at a time: the stream is the thread's.
    thread_local TqbRecordStream stream;
    stream.Made(copy.get());
  }
  if (tqbclip::Tracing()) {
    RenderedNumber typeText(*record.GetTypeId());
    RenderedNumber idText(*record.GetElementId());
    CLIP_TRACE("Added Element \"%s\" ID=%s[%s]\n", typeText.c_str(), idText.c_str(),
               static_cast<const char*>(text));
  }
  if (indexed != nullptr)
    indexed->AppendRecord(copy.get(), hash);
  else
    elements->Add(copy.get());
  // The list holds the pointer now, so from here a failure has to be undone by hand.
  CClipElement* added = copy.release();
  try {
    texts->Add(text);
  } catch (...) {
    // Keeps records and texts in step.
    elements->RemoveAt(elements->GetSize() - 1);
    // The index still counts the removed record, so its size no longer matches and the next test
    // or append rebuilds it before use.
    delete added;
    throw;
  }
  return true;
}

// Creates the type's lists if they do not exist yet. A plain array gets no reservation.
void CClipboardExchange::ReserveFor(const CSqlNumber& typeId, const char* typeName, int count) {
  CPtrArray* elements = nullptr;
  ListsOf(typeId, typeName, &elements, nullptr);
  if (auto* indexed = dynamic_cast<CClipElementList*>(elements)) indexed->Reserve(count);
}

namespace {

// Drops key's records and texts from one pair of tables (either may lack it).
void RemoveTableKey(CMapStringToOb& elements, CMapStringToOb& texts, const CString& key) {
  // Stays null when the key is absent, which both ClearElementList and delete accept.
  CObject* found = nullptr;
  elements.Lookup(key, found);
  elements.RemoveKey(key);
  auto* list = static_cast<CPtrArray*>(found);
  // The array holds bare pointers and does not free its records, so they go first.
  CClipboardExchange::ClearElementList(list);
  delete list;
  CObject* foundTexts = nullptr;
  if (texts.Lookup(key, foundTexts)) {
    texts.RemoveKey(key);
    delete foundTexts;
  }
}

}  // namespace

void CClipboardExchange::RemoveTypeIdKey(const CString& key) {
  RemoveTableKey(m_mapTypeIdElements, m_mapTypeIdTexts, key);
}

void CClipboardExchange::RemoveElementType(const CSqlNumber& typeId) {
  CString key = TypeIdKey(typeId);
  CObject* found = nullptr;
  if (m_mapTypeIdElements.Lookup(key, found)) {
    RemoveTypeIdKey(key);
  } else {
    CLIP_TRACE("Warning: no such element type ID\"%s\"\n", static_cast<const char*>(key));
  }
}

void CClipboardExchange::RemoveElementType(const char* typeName) {
  CString name(typeName);
  CString second;
  // Resolves the name as AddElement does, so the removal looks in the same table the add used.
  CSqlNumber typeId = TypeIdFromName(name, second);
  if (!typeId.is_null() && typeId != CSqlNumber(0)) {
    RemoveElementType(typeId);
    return;
  }
  CObject* found = nullptr;
  if (m_mapTypeNameElements.Lookup(name, found)) {
    RemoveTableKey(m_mapTypeNameElements, m_mapTypeNameTexts, name);
  } else {
    CLIP_TRACE("Warning: no such element type NAME\"%s\"\n", static_cast<const char*>(name));
  }
}

void CClipboardExchange::RemoveElementType(CString& typeName, CString& secondText) {
  CSqlNumber typeId = TypeIdFromName(typeName, secondText);
  if (!typeId.is_null() && typeId != CSqlNumber(0)) {
    RemoveElementType(typeId);
    return;
  }
  // The cast selects the const char* overload, which resolves the name again and then turns to the
  // name tables.
  RemoveElementType(static_cast<const char*>(typeName));
}

void CClipboardExchange::ClearElementList(CPtrArray* elements) {
  if (elements == nullptr) return;
  for (int i = elements->GetSize() - 1; i >= 0; --i) {
    // Asks for the record 16 places further on in this backward walk: at index 20 that is record
    // 4. Below 16 there is none left to ask for.
    if (i >= 2 * kTqbPrefetchAhead)
      TqbPrefetchRecordToFree(elements->GetAt(i - 2 * kTqbPrefetchAhead));
    auto* record = static_cast<CClipElement*>(elements->GetAt(i));
    delete record;
  }
  // Empties the array but keeps it alive; deleting it, and dropping the matching texts, is up to
  // the caller.
  elements->SetSize(0);
}

void CClipboardExchange::DeleteTables(CMapStringToOb& elements, CMapStringToOb& texts) {
  POSITION pos = elements.GetStartPosition();
  while (pos != nullptr) {
    CString key;
    CObject* value = nullptr;
    elements.GetNextAssoc(pos, key, value);
    auto* list = static_cast<CPtrArray*>(value);
    ClearElementList(list);
    delete list;
  }
  pos = texts.GetStartPosition();
  while (pos != nullptr) {
    CString key;
    CObject* value = nullptr;
    texts.GetNextAssoc(pos, key, value);
    delete value;
  }
  // Until here the tables still hold pointers to deleted lists, so nothing may look into them
  // between the loops and these calls.
  elements.RemoveAll();
  texts.RemoveAll();
}

// List pointers obtained earlier, whether handed out or held in a FilingCache, are dead after
// this. The last rendered key stays valid, being only text.
void CClipboardExchange::ClearElementTables() {
  DeleteTables(m_mapTypeIdElements, m_mapTypeIdTexts);
  DeleteTables(m_mapTypeNameElements, m_mapTypeNameTexts);
  m_pLoadedDataObject = nullptr;
}

void CClipboardExchange::TypeNameFromId(const CSqlNumber& typeId, CString& typeName,
                                        CString& secondText) {
  // Without a connection both strings keep what the caller put in them.
  if (m_pConnection == nullptr) return;
  CSqlNumber copy(typeId);
  typeName = m_pConnection->ElemNameFromDef(copy);
  secondText.Empty();
}

CSqlNumber CClipboardExchange::TypeIdFromName(CString& typeName, CString& /*secondText*/) {
  // Zero stands for "no id" and sends the element to the name tables.
  if (m_pConnection == nullptr) return CSqlNumber(0);
  return m_pConnection->ElemDefFromName(typeName);
}
