// Design: the data source and data object stay what they are; this file
// only translates between them and the X11 selection code, which knows
// nothing of either and speaks in target names and bytes. Format ids are
// numbered per process, so a format travels by its registered name and is
// looked up again by name on the other side. A published source is held by
// a reference of the offer's own, so it lives while the desktop may still
// ask for it, whatever the process clipboard does meanwhile; every request
// goes through GetGlobalData, the path every other reader takes, so the
// source decides as for any reader where and how a delayed format renders.
// Text for editors and terminals is the one thing offered beyond the
// source's formats: its rendering needs the payloads' layout, which this
// layer does not know, so the layer above hands in a renderer.
// A paste from this process's own publication is read from the process
// clipboard directly: the same data, without a trip through the server and
// without the owner's thread waiting on itself.
#include "platform/afx/oledata_desktop.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "platform/afx/oledata.h"
#include "platform/diag/diagnostics.h"
#include "platform/win/wnd.h"
#include "platform/x11/desktop_clipboard.h"

namespace {

constexpr DWORD kReadableMedia = TYMED_HGLOBAL | TYMED_FILE | TYMED_ISTREAM;
constexpr UINT kBlockFlags = GMEM_MOVEABLE | GMEM_DDESHARE;
constexpr UINT kFormatIds = 0x4000;  // 0xC000 to 0xFFFF
constexpr UINT kReservedIds = 4096;
constexpr size_t kMaxForeignNames = 1024;

std::string FormatName(CLIPFORMAT format) {
  char name[1024];
  const int n = GetClipboardFormatNameA(format, name, sizeof name);
  return std::string(name, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string Fold(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

std::atomic<AfxDesktopTextRenderer> g_textRenderer{nullptr};

// The text targets, in the order other programs prefer them; the last is
// ISO-8859-1 by the selection conventions.
const char* const kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"};
constexpr size_t kLatin1Target = 2;

// UTF-8 to ISO-8859-1: what does not fit, or is no UTF-8, becomes '?'.
std::string Latin1Of(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool valid = len > 0 && i + len <= utf8.size();
    for (size_t k = 1; valid && k < len; ++k)
      valid = (static_cast<unsigned char>(utf8[i + k]) & 0xC0) == 0x80;
    if (!valid) {
      out += '?';
      ++i;
      continue;
    }
    if (len == 1)
      out += static_cast<char>(c);
    else if (len == 2 && c <= 0xC3)
      out +=
          static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
    else
      out += '?';
    i += len;
  }
  return out;
}

class SourceOffer : public tqbx11::SelectionOffer {
 public:
  explicit SourceOffer(COleDataSource* source) : m_source(source) {
    m_source->InternalAddRef();
    for (const COleDataSource::Offer& offer : source->GetOffers()) {
      std::string name = FormatName(offer.formatEtc.cfFormat);
      if (name.empty()) continue;  // a predefined format has no name to travel by
      m_names.push_back(std::move(name));
      m_formats.push_back(offer.formatEtc);
    }
    m_text = g_textRenderer.load();
    if (m_text != nullptr) {
      for (const char* t : kTextTargets) m_names.emplace_back(t);
    }
  }
  ~SourceOffer() override { m_source->InternalRelease(); }

  std::vector<std::string> Targets() override { return m_names; }

  bool Render(size_t index, std::string& bytes) override {
    if (index >= m_formats.size()) {
      // Text is made here, on request: most pastes never ask for it.
      std::string utf8;
      try {
        if (!m_text(m_source, utf8)) return false;
        bytes = index - m_formats.size() == kLatin1Target ? Latin1Of(utf8) : std::move(utf8);
      } catch (const std::bad_alloc&) {
        return false;
      }
      return true;
    }
    FORMATETC request = m_formats[index];
    request.tymed = kReadableMedia;
    HGLOBAL block = m_source->GetGlobalData(&request);
    if (block == nullptr) return false;
    const SIZE_T size = GlobalSize(block);
    const void* p = GlobalLock(block);
    bool ok = p != nullptr || size == 0;
    if (ok) {
      try {
        bytes.assign(static_cast<const char*>(p), size);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
    }
    if (p != nullptr) GlobalUnlock(block);
    GlobalFree(block);
    return ok;
  }

  void Lost() override {
    DxdgTrace("Clipboard: another client took the desktop clipboard\n");
    AfxReleaseClipboardSource(m_source);
  }

  COleDataSource* Source() const { return m_source; }

 private:
  COleDataSource* m_source;
  std::vector<std::string> m_names;
  std::vector<FORMATETC> m_formats;
  AfxDesktopTextRenderer m_text = nullptr;
};

thread_local std::string t_lastFailure;

// While this thread waits for the owner's thread, it answers what is sent
// to it (a render request of a format it published), leaving its posted
// messages for its own loop.
void AnswerSentMessages() {
  MSG msg;
  PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

// What was published last, so that EmptyClipboard can withdraw just that.
std::mutex g_publishedMutex;
COleDataSource* g_publishedSource = nullptr;
const tqbx11::SelectionOffer* g_publishedOffer = nullptr;

bool Acceptable(const FORMATETC& request) {
  return request.dwAspect == DVASPECT_CONTENT && request.lindex == -1 &&
         (request.tymed & kReadableMedia) != 0;
}

HGLOBAL BlockOf(const std::string& bytes) {
  HGLOBAL block = GlobalAlloc(kBlockFlags, bytes.size());
  if (block == nullptr) return nullptr;
  if (!bytes.empty()) {
    void* p = GlobalLock(block);
    if (p == nullptr) {
      GlobalFree(block);
      return nullptr;
    }
    std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(block);
  }
  return block;
}

// Ids taken in the process's format table (they are handed out in order).
UINT RegisteredCount() {
  char name[2];
  UINT low = 0, high = kFormatIds;  // the count lies in [low, high]
  while (low < high) {
    const UINT mid = (low + high + 1) / 2;
    if (GetClipboardFormatNameA(0xC000 + mid - 1, name, sizeof name) > 0)
      low = mid;
    else
      high = mid - 1;
  }
  return low;
}

// The system's readers look format ids up by name and register nothing, so
// that outside bytes cannot fill the process's table; a format another
// process offers must then be known here by the time they ask, as the
// desktop's own clipboard would know it. Only the library's own names are
// taken, at most kMaxForeignNames a paste, and never into the last
// kReservedIds of the table, which stay for the process's own formats.
// A name left out is a format no reader here can ask for, so the paste
// would come out short without a word: the text returned (empty when every
// name was taken) says how many were left out and why.
std::string RegisterOfferedNames(const tqbx11::SelectionReader& reader) {
  static const std::string kPrefix = "VORKEL-ARB/5000:";
  size_t added = 0, tooMany = 0, tableFull = 0;
  for (const std::string& target : reader.Targets()) {
    if (target.size() < kPrefix.size() || Fold(target.substr(0, kPrefix.size())) != kPrefix ||
        target.find('\0') != std::string::npos)
      continue;
    if (TqbLookupClipboardFormat(target.c_str()) != 0) continue;
    if (added >= kMaxForeignNames) {
      ++tooMany;
    } else if (RegisteredCount() >= kFormatIds - kReservedIds) {
      ++tableFull;
    } else if (RegisterClipboardFormatA(target.c_str()) != 0) {
      ++added;
    } else {
      ++tableFull;
    }
  }
  std::string why;
  if (tooMany > 0)
    why = std::to_string(tooMany) +
          " of the formats the clipboard's owner offers are left out: a paste takes at most " +
          std::to_string(kMaxForeignNames) + " new format names";
  if (tableFull > 0)
    why += std::string(why.empty() ? "" : "; ") + std::to_string(tableFull) +
           " of the formats the clipboard's owner offers are left out: this process's format "
           "table holds " +
           std::to_string(kFormatIds - kReservedIds) +
           " names already (the rest stay for its own formats)";
  return why;
}

}  // namespace

struct COleDesktopReader {
  std::unique_ptr<tqbx11::SelectionReader> reader;
};

bool AfxDesktopClipboard() {
  return !tqbx11::DesktopClipboardDisplay().empty();
}

void AfxSetDesktopTextRenderer(AfxDesktopTextRenderer renderer) {
  g_textRenderer.store(renderer);
}

bool AfxDesktopPublish(COleDataSource* source) {
  std::string why;
  tqbx11::SelectionOwner* owner = tqbx11::DesktopClipboardOwner(&why);
  if (owner == nullptr) {
    DxdgTrace("Clipboard: not on the desktop clipboard: %s\n", why.c_str());
    t_lastFailure = why;
    return false;
  }
  std::shared_ptr<SourceOffer> offer;
  try {
    offer = std::make_shared<SourceOffer>(source);
  } catch (const std::bad_alloc&) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(g_publishedMutex);
    g_publishedSource = source;
    g_publishedOffer = offer.get();
  }
  if (!owner->Publish(std::move(offer), &why, AnswerSentMessages)) {
    DxdgTrace("Clipboard: not on the desktop clipboard: %s\n", why.c_str());
    t_lastFailure = why;
    return false;
  }
  return true;
}

void AfxDesktopWithdraw(COleDataSource* source) {
  tqbx11::SelectionOwner* owner = tqbx11::DesktopClipboardOwnerIfStarted();
  if (owner == nullptr) return;
  const tqbx11::SelectionOffer* offer = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_publishedMutex);
    if (source != nullptr && source != g_publishedSource) return;
    offer = g_publishedOffer;
    g_publishedSource = nullptr;
    g_publishedOffer = nullptr;
  }
  // Compared by address only: an offer already dropped is simply not served.
  if (offer != nullptr) owner->Withdraw(offer, AnswerSentMessages);
}

bool AfxDesktopServes(COleDataSource* source) {
  tqbx11::SelectionOwner* owner = tqbx11::DesktopClipboardOwnerIfStarted();
  if (owner == nullptr || source == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_publishedMutex);
  return g_publishedSource == source && owner->Serving() == g_publishedOffer;
}

std::string AfxDesktopLastFailure() {
  return t_lastFailure;
}

COleDesktopReader* AfxDesktopAttach(bool* ownedHere) {
  *ownedHere = false;
  t_lastFailure.clear();
  tqbx11::SelectionOwner* owner = tqbx11::DesktopClipboardOwnerIfStarted();
  const xcb_window_t self = owner != nullptr && owner->Alive() ? owner->Window() : 0;
  tqbx11::ReadStatus status = tqbx11::ReadStatus::kOk;
  std::string why;
  std::unique_ptr<tqbx11::SelectionReader> reader = tqbx11::SelectionReader::Attach(
      tqbx11::DesktopClipboardDisplay().c_str(), tqbx11::DesktopReadLimits(), &status, &why, self);
  if (!reader) {
    if (status == tqbx11::ReadStatus::kSelf) {
      *ownedHere = true;
    } else {
      DxdgTrace("Clipboard: nothing to paste from the desktop clipboard: %s\n", why.c_str());
      t_lastFailure = why;
    }
    return nullptr;
  }
  const std::string leftOut = RegisterOfferedNames(*reader);
  if (!leftOut.empty()) {
    DxdgTrace("Clipboard: the paste from the desktop clipboard is not whole: %s\n",
              leftOut.c_str());
    t_lastFailure = leftOut;
  }
  auto* r = new (std::nothrow) COleDesktopReader();
  if (r != nullptr) r->reader = std::move(reader);
  return r;
}

void AfxDesktopRelease(COleDesktopReader* reader) {
  delete reader;
}

BOOL AfxDesktopIsDataAvailable(COleDesktopReader* reader, const FORMATETC& request) {
  if (!Acceptable(request)) return FALSE;
  const std::string name = FormatName(request.cfFormat);
  return !name.empty() && reader->reader->Offers(name) ? TRUE : FALSE;
}

namespace {

bool ReadBytes(COleDesktopReader* reader, const FORMATETC& request, std::string& bytes) {
  if (!Acceptable(request)) return false;
  const std::string name = FormatName(request.cfFormat);
  if (name.empty()) return false;
  const tqbx11::ReadStatus s = reader->reader->Read(name, bytes);
  if (s == tqbx11::ReadStatus::kOk) return true;
  // A format the owner lists and then refuses is part of the paste gone
  // missing (an owner busy with other transfers refuses more), as much a
  // failure as one that stalls; only a format not listed is simply absent.
  // The first failure is kept: later ones often follow from it.
  if (s != tqbx11::ReadStatus::kNotOffered && t_lastFailure.empty())
    t_lastFailure = name + ": " + reader->reader->Error();
  if (s != tqbx11::ReadStatus::kNotOffered)
    DxdgTrace("Clipboard: %s from the desktop clipboard: %s\n", name.c_str(),
              reader->reader->Error().c_str());
  return false;
}

}  // namespace

CFile* AfxDesktopGetFileData(COleDesktopReader* reader, const FORMATETC& request) {
  HGLOBAL block = AfxDesktopGetGlobalData(reader, request);
  if (block == nullptr) return nullptr;
  CSharedFile* file = new (std::nothrow) CSharedFile(kBlockFlags, 4096);
  if (file == nullptr) {
    GlobalFree(block);
    return nullptr;
  }
  file->SetHandle(block, TRUE);
  return file;
}

HGLOBAL AfxDesktopGetGlobalData(COleDesktopReader* reader, const FORMATETC& request) {
  std::string bytes;
  if (!ReadBytes(reader, request, bytes)) return nullptr;
  return BlockOf(bytes);
}

std::vector<FORMATETC> AfxDesktopFormats(COleDesktopReader* reader) {
  std::vector<FORMATETC> formats;
  for (const std::string& target : reader->reader->Targets()) {
    const UINT id = TqbLookupClipboardFormat(target.c_str());
    if (id == 0) continue;
    formats.push_back(
        FORMATETC{static_cast<CLIPFORMAT>(id), nullptr, DVASPECT_CONTENT, -1, kReadableMedia});
  }
  return formats;
}
