// Feeds clipboard payloads, which any other process can put on the
// clipboard or into a drop, to their readers: CArchive loads of a serialized
// string and a counted string list straight from the bytes, and the
// exchange object's queries (context texts, container and configuration
// pairs, work area, element types and names, element lists) over a data
// source built from fuzzed formats. The input is a run of chunks, each a
// format selector, a 16-bit length and that many payload bytes: the six
// context formats, ELEMLIST, the element format of type ids and two type
// names. Every payload sits in a global memory block of exactly its length.
//
// Properties: a load that fails leaves its target as it was, and what loads
// stores and loads back to the same value; a text query that fails leaves
// the caller's text as it was, a number query that fails leaves NULL, and a
// text query that succeeds gives what the payload's string holds; an element query gives as many
// texts as elements, only elements filed under the type asked for, and the
// same answer when asked again (then from the tables); a directory that
// throws leaves no data object counted as loaded.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "clipboard/exchange.h"
#include "fuzz_check.h"
#include "platform/afx/carchive.h"
#include "platform/afx/cfile.h"
#include "platform/afx/exceptions.h"
#include "platform/afx/globalmem.h"
#include "platform/afx/oledata.h"

namespace {

const char kSentinel[] = "\x01untouched";

std::string NumText(const CSqlNumber& n) {
  if (n.is_null()) return "NULL";
  char buf[64];
  return n.to_char(buf, sizeof buf, nullptr) == 0 ? std::string(buf) : std::string("#");
}

// One serialized string read from the bytes, as the context queries read it.
bool LoadString(const std::string& bytes, CString* out) {
  std::vector<BYTE> copy(bytes.begin(), bytes.end());
  CMemFile file(copy.empty() ? nullptr : copy.data(), static_cast<UINT>(copy.size()));
  bool ok = false;
  try {
    CArchive ar(&file, CArchive::load);
    ar >> *out;
    ok = true;
  } catch (CException* e) {
    e->Delete();
  }
  return ok;
}

void CheckArchive(const std::string& bytes) {
  CString text(kSentinel);
  if (!LoadString(bytes, &text)) {
    FUZZ_CHECK(text == kSentinel, "a failed string load changed its target");
  } else {
    CMemFile out;
    {
      CArchive ar(&out, CArchive::store);
      ar << text;
    }
    const DWORD n = out.GetLength();
    std::string stored(n, '\0');
    out.SeekToBegin();
    out.Read(stored.data(), n);
    CString back;
    FUZZ_CHECK(LoadString(stored, &back) && back == text, "a string does not store and load back");
    FUZZ_CHECK(stored.size() <= bytes.size(), "a stored string is longer than what was read");
  }

  CStringArray list;
  list.Add(CString(kSentinel));
  std::vector<BYTE> copy(bytes.begin(), bytes.end());
  CMemFile file(copy.empty() ? nullptr : copy.data(), static_cast<UINT>(copy.size()));
  try {
    CArchive ar(&file, CArchive::load);
    list.Serialize(ar);
  } catch (CException* e) {
    e->Delete();
    FUZZ_CHECK(list.GetSize() == 1 && list.GetAt(0) == kSentinel, "a failed list load changed its target");
  }
}

HGLOBAL Block(const std::string& bytes) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes.size());
  if (block != nullptr && !bytes.empty()) {
    std::memcpy(GlobalLock(block), bytes.data(), bytes.size());
    GlobalUnlock(block);
  }
  return block;
}

void CheckText(BOOL ok, const CString& text, const std::string* payload) {
  if (!ok) {
    FUZZ_CHECK(text == kSentinel, "a failed query changed the caller's text");
    return;
  }
  FUZZ_CHECK(payload != nullptr, "a text from a format that is not there");
  CString expected;
  FUZZ_CHECK(LoadString(*payload, &expected) && expected == text, "the text is not the payload's");
}

// The number queries set their outputs to NULL first, so a failed one gives
// NULL, never a number half read or the caller's old one.
void CheckPair(BOOL ok, const CSqlNumber& id, const CSqlNumber& version) {
  if (!ok) FUZZ_CHECK(id.is_null() && version.is_null(), "a failed pair query left numbers");
}

std::string Elements(const CPtrArray& elements, const CStringArray& texts) {
  std::string out;
  for (int i = 0; i < elements.GetSize(); ++i) {
    const auto* e = static_cast<const CClipElement*>(elements.GetAt(i));
    out += NumText(*e->GetElementId()) + "|" + NumText(*e->GetSecondId()) + "|" +
           NumText(*e->GetTypeId()) + "|" + e->GetTypeName() + "|" + texts.GetAt(i).GetString() + "\n";
  }
  return out;
}

// Both element queries, twice: the second answer comes from the tables.
void CheckElements(CClipboardExchange& x, COleDataObject& data) {
  std::string first[3];
  for (int round = 0; round < 2; ++round) {
    for (int q = 0; q < 3; ++q) {
      CPtrArray elements;
      CStringArray texts;
      static const char* const kNames[] = {"Attr", "Klasse"};
      const CSqlNumber typeId("5");
      if (q == 0) {
        FUZZ_CHECK(x.DataObjQueryElements(&data, typeId, elements, &texts) == 1, "query failed");
      } else {
        CString name(kNames[q - 1]), second;
        FUZZ_CHECK(x.DataObjQueryElements(&data, name, second, elements, &texts) == 1, "query failed");
      }
      FUZZ_CHECK(texts.GetSize() == elements.GetSize(), "%d texts for %d elements",
                 static_cast<int>(texts.GetSize()), static_cast<int>(elements.GetSize()));
      for (int i = 0; i < elements.GetSize(); ++i) {
        const auto* e = static_cast<const CClipElement*>(elements.GetAt(i));
        const CSqlNumber& t = *e->GetTypeId();
        if (q == 0) {
          FUZZ_CHECK(!t.is_null() && t == typeId, "an element of type %s under 5", NumText(t).c_str());
        } else {
          FUZZ_CHECK(t.is_null() || t == CSqlNumber("0"), "a typed element under a name");
          FUZZ_CHECK(std::strcmp(e->GetTypeName(), kNames[q - 1]) == 0, "an element of %s under %s",
                     e->GetTypeName(), kNames[q - 1]);
        }
      }
      const std::string answer = Elements(elements, texts);
      if (round == 0)
        first[q] = answer;
      else
        FUZZ_CHECK(answer == first[q], "asked again, query %d answers differently", q);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  CClipboardExchange x;
  const CLIPFORMAT formats[] = {
      x.GetConnectFormat(),  x.GetContainerFormat(), x.GetConfigFormat(),
      x.GetWorkareaFormat(), x.GetSessionFormat(),   x.GetToolFormat(),
      x.GetElemListFormat(), x.GetElementTypeFormat(CSqlNumber("5")),
      x.GetElementTypeFormat("Attr"), x.GetElementTypeFormat("Klasse")};
  constexpr int kFormats = sizeof formats / sizeof formats[0];

  std::string payloads[kFormats];
  bool present[kFormats] = {};
  COleDataSource source;
  while (in.Left() > 0) {
    const unsigned which = in.Byte() % kFormats;
    size_t n = in.Word();
    const unsigned char* p = in.Take(&n);
    const std::string bytes(reinterpret_cast<const char*>(p), n);
    CheckArchive(bytes);
    // A format offered again replaces the earlier block.
    payloads[which] = bytes;
    present[which] = true;
    source.CacheGlobalData(formats[which], Block(bytes));
  }

  COleDataObject object;
  object.Attach(&source, FALSE);
  CString text(kSentinel);
  CheckText(x.DataObjQueryConnect(&object, text), text, present[0] ? &payloads[0] : nullptr);
  text = kSentinel;
  CheckText(x.DataObjQueryTool(&object, text), text, present[5] ? &payloads[5] : nullptr);
  const CSqlNumber was("424242");
  for (int pair = 0; pair < 2; ++pair) {
    CSqlNumber id = was, version = was;
    const BOOL ok = pair == 0 ? x.DataObjQueryContainer(&object, &id, &version)
                              : x.DataObjQueryConfig(&object, &id, &version);
    CheckPair(ok, id, version);
  }
  CSqlNumber workarea = was;
  if (!x.DataObjQueryWorkarea(&object, &workarea))
    FUZZ_CHECK(workarea.is_null(), "a failed work area query left a number");

  try {
    CSqlNumberArray types;
    CStringArray names;
    const BOOL haveTypes = x.DataObjQueryElementTypes(&object, &types);
    FUZZ_CHECK(haveTypes == (types.GetSize() > 0 ? 1 : 0), "types result and list disagree");
    for (int i = 0; i < types.GetSize(); ++i) FUZZ_CHECK(!(types.GetAt(i) == CSqlNumber("0")), "type 0 listed");
    const BOOL haveNames = x.DataObjQueryElementTypeNames(&object, &names);
    FUZZ_CHECK(haveNames == (names.GetSize() > 0 ? 1 : 0), "names result and list disagree");
    for (int i = 0; i < names.GetSize(); ++i) FUZZ_CHECK(!names.GetAt(i).IsEmpty(), "an empty name listed");
    CheckElements(x, object);
  } catch (CException* e) {
    // A directory that does not read goes to the host, as the reader says.
    e->Delete();
    FUZZ_CHECK(x.m_pLoadedDataObject == nullptr, "a directory that threw counts as loaded");
    FUZZ_CHECK(present[6], "a throw without a directory");
  }
  return 0;
}
