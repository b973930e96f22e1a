/*
 * Passes data from a source to its readers, within the process or through the desktop clipboard. A
 * source lists its formats either as finished blocks or as promises (a null block) that are
 * rendered when first needed; readers get copies or freshly rendered files, not the source's own
 * block. Put and RenderAllDelayed change the list under the source's mutex, while rendering runs
 * outside it, because it calls foreign code. One process-wide slot holds a counted reference to
 * the source on the clipboard, and a data object attaches to that source or to a desktop object
 * and forwards its requests there.
 */
#include "platform/afx/oledata.h"

#include <cstring>
#include <memory>
#include <new>

#include "platform/afx/exceptions.h"
#include "platform/afx/oledata_desktop.h"

namespace {

constexpr DWORD kReadableMedia = TYMED_HGLOBAL | TYMED_FILE | TYMED_ISTREAM;
constexpr UINT kBlockFlags = GMEM_MOVEABLE | GMEM_DDESHARE;

// The slot owns one reference to its source. That reference is released after the mutex is
// dropped, because the source's destructor locks the same mutex and would deadlock.
struct Clipboard {
  std::mutex mutex;
  COleDataSource* owner = nullptr;
};

Clipboard& clipboard() {
  static Clipboard* c = new Clipboard();  // never destroyed: sources may outlive static destructors
  return *c;
}

// Format, aspect and index must be equal, but one shared medium is enough: an offer of
// TYMED_HGLOBAL meets a request for kReadableMedia. ptd is not compared.
bool Matches(const FORMATETC& offer, const FORMATETC& request) {
  return offer.cfFormat == request.cfFormat && offer.dwAspect == request.dwAspect &&
         offer.lindex == request.lindex && (offer.tymed & request.tymed) != 0;
}

// A copy of the block, or null when memory is short.
HGLOBAL CopyBlock(HGLOBAL source) {
  SIZE_T size = GlobalSize(source);
  HGLOBAL copy = GlobalAlloc(kBlockFlags, size);
  if (copy == nullptr) return nullptr;
  const void* from = GlobalLock(source);
  void* to = GlobalLock(copy);
  // An invalid source has size 0 just like an empty block; the failed lock is what tells them
  // apart.
  if (from == nullptr || to == nullptr) {
    if (from != nullptr) GlobalUnlock(source);
    GlobalUnlock(copy);
    GlobalFree(copy);
    return nullptr;
  }
  if (size > 0) std::memcpy(to, from, size);
  GlobalUnlock(source);
  GlobalUnlock(copy);
  return copy;
}

// Numbers start at 1, leaving 0 for a data object with nothing attached.
unsigned long long NextGeneration() {
  static std::atomic<unsigned long long> last{0};
  return ++last;
}

}  // namespace

COleDataSource::COleDataSource() = default;

COleDataSource::~COleDataSource() {
  // First, so that an owner flushing its formats into this source finishes
  // before anything here goes.
  for (const std::weak_ptr<COleRenderOwner>& weak : m_owners) {
    if (std::shared_ptr<COleRenderOwner> owner = weak.lock()) owner->ForgetSource(this);
  }
  {
    // A source deleted while still on the clipboard must not be left there.
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.owner == this) c.owner = nullptr;
  }
  for (Entry& e : m_entries) {
    if (e.hGlobal != nullptr) GlobalFree(e.hGlobal);
  }
}

FORMATETC COleDataSource::Request(const FORMATETC* request, CLIPFORMAT cfFormat) {
  FORMATETC fmt = {cfFormat, nullptr, DVASPECT_CONTENT, -1, kReadableMedia};
  if (request != nullptr) {
    fmt = *request;
    fmt.cfFormat = cfFormat;
  }
  return fmt;
}

// Takes over hGlobal; null stores a promise. The medium is not part of the key, so caching a block
// for a format promised earlier replaces the promise instead of adding a second entry.
void COleDataSource::Put(const FORMATETC& fmt, HGLOBAL hGlobal,
                         std::shared_ptr<COleRenderOwner> owner) {
  HGLOBAL old = nullptr;
  std::shared_ptr<COleRenderOwner> oldOwner;  // released outside the lock
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    Entry* found = nullptr;
    for (Entry& e : m_entries) {
      if (e.fmt.cfFormat == fmt.cfFormat && e.fmt.dwAspect == fmt.dwAspect &&
          e.fmt.lindex == fmt.lindex) {
        found = &e;
        break;
      }
    }
    if (found != nullptr) {
      old = found->hGlobal;
      oldOwner = std::move(found->owner);
      *found = Entry{fmt, hGlobal, std::move(owner)};
    } else {
      try {
        m_entries.push_back(Entry{fmt, hGlobal, std::move(owner)});
      } catch (const std::bad_alloc&) {
        AfxThrowMemoryException();
      }
    }
  }
  // Caching the same handle again must not free the block just stored.
  if (old != nullptr && old != hGlobal) GlobalFree(old);
}

void COleDataSource::CacheGlobalData(CLIPFORMAT cfFormat, HGLOBAL hGlobal,
                                     LPFORMATETC lpFormatEtc) {
  // A bad handle is ignored, and an earlier offer of the format stays.
  if (hGlobal == nullptr || GlobalFlags(hGlobal) == GMEM_INVALID_HANDLE) return;
  FORMATETC fmt = Request(lpFormatEtc, cfFormat);
  fmt.ptd = nullptr;
  fmt.tymed = TYMED_HGLOBAL;
  Put(fmt, hGlobal);
}

void COleDataSource::DelayRenderFileData(CLIPFORMAT cfFormat, LPFORMATETC lpFormatEtc) {
  FORMATETC fmt = Request(lpFormatEtc, cfFormat);
  fmt.ptd = nullptr;
  // Media that cannot be read back are dropped; if none remain, the format is offered as a stream
  // or a block.
  fmt.tymed &= kReadableMedia;
  if (fmt.tymed == 0) fmt.tymed = TYMED_ISTREAM | TYMED_HGLOBAL;
  Put(fmt, nullptr);
}

// The entry holds the owner strongly, so it lives as long as its promise does; m_owners holds it
// weakly, just to tell it when this source goes. Without an owner the promise falls to the render
// handler.
void COleDataSource::DelayRenderFileData(CLIPFORMAT cfFormat, LPFORMATETC lpFormatEtc,
                                         std::shared_ptr<COleRenderOwner> owner) {
  if (!owner) {
    DelayRenderFileData(cfFormat, lpFormatEtc);
    return;
  }
  FORMATETC fmt = Request(lpFormatEtc, cfFormat);
  fmt.ptd = nullptr;
  fmt.tymed &= kReadableMedia;
  if (fmt.tymed == 0) fmt.tymed = TYMED_ISTREAM | TYMED_HGLOBAL;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::weak_ptr<COleRenderOwner>& weak : m_owners)
      if (weak.lock() == owner) known = true;
    if (!known) {
      try {
        m_owners.push_back(owner);
      } catch (const std::bad_alloc&) {
        AfxThrowMemoryException();
      }
    }
  }
  // Told before the format is on offer, so that a retiring owner never
  // misses a format of its own; outside this source's lock (lock order:
  // owner, then source).
  if (!known) owner->AddSource(this);
  Put(fmt, nullptr, std::move(owner));
}

// Looks at cfFormat alone and takes the first promise. The strong reference returned keeps the
// owner alive while it renders outside the lock.
std::shared_ptr<COleRenderOwner> COleDataSource::OwnerOf(CLIPFORMAT cfFormat) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Entry& e : m_entries) {
    if (e.fmt.cfFormat == cfFormat && e.hGlobal == nullptr) return e.owner;
  }
  return nullptr;
}

void COleDataSource::Empty() {
  std::vector<Entry> gone;  // owners released outside the lock
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    gone.swap(m_entries);
  }
  for (Entry& e : gone) {
    if (e.hGlobal != nullptr) GlobalFree(e.hGlobal);
  }
}

void COleDataSource::SetRenderHandler(RenderHandler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_handler = std::move(handler);
}

BOOL COleDataSource::OnRenderFileData(LPFORMATETC lpFormatEtc, CFile* pFile) {
  if (lpFormatEtc == nullptr) return FALSE;
  if (std::shared_ptr<COleRenderOwner> owner = OwnerOf(lpFormatEtc->cfFormat))
    return owner->Render(lpFormatEtc, pFile);
  // Called through a copy, so the handler runs unlocked and may call back into this source.
  RenderHandler handler;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    handler = m_handler;
  }
  return handler ? handler(lpFormatEtc, pFile) : FALSE;
}

std::vector<COleDataSource::Offer> COleDataSource::GetOffers() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<Offer> offers;
  offers.reserve(m_entries.size());
  for (const Entry& e : m_entries) {
    offers.push_back(
        Offer{e.fmt, e.hGlobal == nullptr ? TRUE : FALSE, e.hGlobal ? GlobalSize(e.hGlobal) : 0});
  }
  return offers;
}

// The caller must hold m_mutex, and the pointer is good only until it is released: Put, Empty and
// RenderAllDelayed change the list.
const COleDataSource::Entry* COleDataSource::Find(const FORMATETC& request) const {
  for (const Entry& e : m_entries) {
    if (Matches(e.fmt, request)) return &e;
  }
  return nullptr;
}

// Does not render, so TRUE for a promise does not mean that its data can be had.
BOOL COleDataSource::QueryData(const FORMATETC* request) const {
  if (request == nullptr) return FALSE;
  std::lock_guard<std::mutex> lock(m_mutex);
  return Find(*request) != nullptr ? TRUE : FALSE;
}

// Must be called without m_mutex, which OnRenderFileData locks. The caller owns the file, rewound
// to its start. Running out of memory also gives null, since TRY turns std::bad_alloc into a
// CMemoryException.
CSharedFile* COleDataSource::Render(FORMATETC fmt) {
  // Rendering runs the owner's code on the reader's thread; whatever it
  // throws of the class library's kind means "no data", as a failed render
  // does, and is not allowed to reach the reader.
  std::unique_ptr<CSharedFile> file;
  TRY {
    file = std::make_unique<CSharedFile>(kBlockFlags, 4096);
    if (!OnRenderFileData(&fmt, file.get())) return nullptr;
    file->SeekToBegin();
  }
  CATCH_ALL(e) {
    return nullptr;
  }
  END_CATCH_ALL
  return file.release();
}

CFile* COleDataSource::GetFileData(const FORMATETC* request) {
  if (request == nullptr) return nullptr;
  HGLOBAL copy = nullptr;
  // A second look: a render that failed because its owner was retiring
  // finds the format cached by that very retirement.
  for (int attempt = 0; attempt < 2 && copy == nullptr; ++attempt) {
    FORMATETC fmt;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const Entry* e = Find(*request);
      if (e == nullptr) return nullptr;
      fmt = e->fmt;
      // Narrowed to the media both sides accept: an offer of stream or block, asked for a block,
      // is rendered as a block. Find has made sure that one is left.
      fmt.tymed &= request->tymed;
      if (e->hGlobal != nullptr) {
        // Copied under the lock, as Put or Empty could otherwise free the block meanwhile.
        copy = CopyBlock(e->hGlobal);
        if (copy == nullptr) return nullptr;
      }
    }
    if (copy == nullptr) {
      if (attempt > 0) return nullptr;  // still delayed: rendered once is enough
      if (CSharedFile* rendered = Render(fmt)) return rendered;
    }
  }
  if (copy == nullptr) return nullptr;
  CSharedFile* file = new (std::nothrow) CSharedFile(kBlockFlags, 4096);
  if (file == nullptr) {
    GlobalFree(copy);
    return nullptr;
  }
  // The file now owns the copy, so the reader may change or enlarge it without touching the
  // source's block.
  file->SetHandle(copy, TRUE);
  return file;
}

// The caller owns the returned block, whether copied or rendered.
HGLOBAL COleDataSource::GetGlobalData(const FORMATETC* request) {
  if (request == nullptr) return nullptr;
  FORMATETC fmt;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Entry* e = Find(*request);
    if (e == nullptr) return nullptr;
    if (e->hGlobal != nullptr) return CopyBlock(e->hGlobal);
    fmt = e->fmt;
    fmt.tymed &= request->tymed;
  }
  std::unique_ptr<CSharedFile> file(Render(fmt));
  if (!file) return nullptr;
  HGLOBAL h = nullptr;
  // Detach has to allocate when the renderer wrote nothing, and so can throw.
  TRY {
    h = file->Detach();
  }
  CATCH_ALL(e) {
    h = nullptr;
  }
  END_CATCH_ALL
  return h;
}

// Turns promises into blocks, all of them or those of one owner, so that the data no longer
// depends on its renderer. Formats are listed first and rendered unlocked, then looked up again,
// since an entry may have been replaced or removed meanwhile. A promise that cannot be kept is
// withdrawn.
void COleDataSource::RenderAllDelayed(const COleRenderOwner* only) {
  std::vector<FORMATETC> delayed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Entry& e : m_entries) {
      if (e.hGlobal == nullptr && (only == nullptr || e.owner.get() == only))
        delayed.push_back(e.fmt);
    }
  }
  for (const FORMATETC& fmt : delayed) {
    HGLOBAL h = GetGlobalData(&fmt);
    // Declared before the lock and so destroyed after it: the owner's destructor may run here.
    std::shared_ptr<COleRenderOwner> released;  // outside the lock
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
      if (it->hGlobal == nullptr && it->fmt.cfFormat == fmt.cfFormat &&
          it->fmt.dwAspect == fmt.dwAspect && it->fmt.lindex == fmt.lindex &&
          (only == nullptr || it->owner.get() == only)) {
        released = std::move(it->owner);
        if (h != nullptr) {
          it->hGlobal = h;
          it->fmt.tymed = TYMED_HGLOBAL;
          // Null marks the block as handed over, so that the check after the loop does not free
          // it.
          h = nullptr;
        } else {
          m_entries.erase(it);
        }
        break;
      }
    }
    if (h != nullptr) GlobalFree(h);  // the format changed meanwhile
  }
  if (only == nullptr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = nullptr;
  }
}

long COleDataSource::InternalAddRef() {
  return ++m_dwRef;
}

long COleDataSource::InternalRelease() {
  long left = --m_dwRef;
  if (left == 0) delete this;
  return left;
}

// The slot takes over the caller's reference; none is added here.
void COleDataSource::SetClipboard() {
  COleDataSource* previous;
  {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.owner == this) return;
    previous = c.owner;
    c.owner = this;
  }
  if (previous != nullptr) previous->InternalRelease();
  if (AfxDesktopClipboard()) AfxDesktopPublish(this);
}

// Does nothing if another source has taken the slot; source is then compared but not dereferenced.
void AfxReleaseClipboardSource(COleDataSource* source) {
  {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.owner != source) return;
    c.owner = nullptr;
  }
  source->InternalRelease();
}

void COleDataSource::FlushClipboard() {
  COleDataSource* owner;
  {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mutex);
    owner = c.owner;
    if (owner == nullptr) return;
    // Counted under the lock, so that emptying the clipboard on another thread cannot delete the
    // source while it renders.
    owner->InternalAddRef();
  }
  owner->RenderAllDelayed();
  owner->InternalRelease();
}

void COleDataSource::EmptyClipboard() {
  COleDataSource* previous;
  {
    Clipboard& c = clipboard();
    std::lock_guard<std::mutex> lock(c.mutex);
    previous = c.owner;
    c.owner = nullptr;
  }
  AfxDesktopWithdraw(nullptr);
  if (previous != nullptr) previous->InternalRelease();
}

// The pointer is not counted: it is good only while the clipboard or another holder keeps the
// source.
COleDataSource* COleDataSource::GetClipboardOwner() {
  Clipboard& c = clipboard();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.owner;
}

COleDataObject::~COleDataObject() {
  Release();
}

// With bAutoRelease the object counts its own reference; without it the caller must keep the
// source alive. The old attachment is released first, so the caller needs a reference to pSource
// even when it is already attached.
void COleDataObject::Attach(COleDataSource* pSource, BOOL bAutoRelease) {
  Release();
  if (pSource == nullptr) return;
  if (bAutoRelease) pSource->InternalAddRef();
  m_pSource = pSource;
  m_bAutoRelease = bAutoRelease;
  m_nGeneration = NextGeneration();
}

// Releases nothing of the source: a reference counted by Attach or AttachClipboard passes to the
// caller.
COleDataSource* COleDataObject::Detach() {
  COleDataSource* source = m_pSource;
  m_pSource = nullptr;
  m_bAutoRelease = FALSE;
  m_nGeneration = 0;
  AfxDesktopRelease(m_pDesktop);
  m_pDesktop = nullptr;
  m_enum.clear();
  m_nEnum = 0;
  return source;
}

void COleDataObject::Release() {
  COleDataSource* source = m_pSource;
  // Read before Detach clears it. The source is released last, when this object is already empty.
  BOOL release = m_bAutoRelease;
  Detach();
  if (source != nullptr && release) source->InternalRelease();
}

BOOL COleDataObject::AttachClipboard() {
  Release();
  if (AfxDesktopClipboard()) {
    bool ownedHere = false;
    m_pDesktop = AfxDesktopAttach(&ownedHere);
    if (m_pDesktop != nullptr) {
      m_nGeneration = NextGeneration();
      return TRUE;
    }
    // No desktop object, but the content is this process's own: read it straight from the slot
    // below.
    if (!ownedHere) return FALSE;
  }
  Clipboard& c = clipboard();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.owner == nullptr) return FALSE;
  c.owner->InternalAddRef();
  m_pSource = c.owner;
  m_bAutoRelease = TRUE;
  m_nGeneration = NextGeneration();
  return TRUE;
}

FORMATETC COleDataObject::Request(CLIPFORMAT cfFormat, const FORMATETC* lpFormatEtc) {
  FORMATETC fmt = {cfFormat, nullptr, DVASPECT_CONTENT, -1, kReadableMedia};
  if (lpFormatEtc != nullptr) {
    fmt = *lpFormatEtc;
    fmt.cfFormat = cfFormat;
  }
  return fmt;
}

BOOL COleDataObject::IsDataAvailable(CLIPFORMAT cfFormat, LPFORMATETC lpFormatEtc) {
  FORMATETC fmt = Request(cfFormat, lpFormatEtc);
  if (m_pDesktop != nullptr) return AfxDesktopIsDataAvailable(m_pDesktop, fmt);
  if (m_pSource == nullptr) return FALSE;
  return m_pSource->QueryData(&fmt);
}

CFile* COleDataObject::GetFileData(CLIPFORMAT cfFormat, LPFORMATETC lpFormatEtc) {
  FORMATETC fmt = Request(cfFormat, lpFormatEtc);
  if (m_pDesktop != nullptr) return AfxDesktopGetFileData(m_pDesktop, fmt);
  if (m_pSource == nullptr) return nullptr;
  return m_pSource->GetFileData(&fmt);
}

HGLOBAL COleDataObject::GetGlobalData(CLIPFORMAT cfFormat, LPFORMATETC lpFormatEtc) {
  FORMATETC fmt = Request(cfFormat, lpFormatEtc);
  if (m_pDesktop != nullptr) return AfxDesktopGetGlobalData(m_pDesktop, fmt);
  if (m_pSource == nullptr) return nullptr;
  return m_pSource->GetGlobalData(&fmt);
}

// Takes a snapshot, so later changes to the source do not disturb the enumeration. With nothing
// attached the list is empty.
void COleDataObject::BeginEnumFormats() {
  m_enum.clear();
  m_nEnum = 0;
  if (m_pDesktop != nullptr) {
    m_enum = AfxDesktopFormats(m_pDesktop);
    return;
  }
  if (m_pSource == nullptr) return;
  for (const COleDataSource::Offer& offer : m_pSource->GetOffers())
    m_enum.push_back(offer.formatEtc);
}

// At the end it returns FALSE and leaves *lpFormatEtc unchanged, until BeginEnumFormats starts
// over.
BOOL COleDataObject::GetNextFormat(LPFORMATETC lpFormatEtc) {
  if (lpFormatEtc == nullptr || m_nEnum >= m_enum.size()) return FALSE;
  *lpFormatEtc = m_enum[m_nEnum++];
  return TRUE;
}
