// COleDataSource and COleDataObject: how clipboard payloads are offered and
// read, within one process and through the process-wide clipboard.
//
// Contract the system relies on:
//  - A data source holds, per clipboard format, either a cached global
//    memory block or a promise to render the format on request. Formats are
//    kept in the order they were first put on the source; putting a format
//    on again replaces its data in place (a replaced or emptied block is
//    freed). GetOffers() lists them in that order.
//  - CacheGlobalData takes over the block: the source frees it when the
//    format is replaced, on Empty() and on destruction. A null or invalid
//    block is not taken and offers nothing. When the call cannot record the
//    format (out of memory) it throws CMemoryException and the block stays
//    the caller's.
//  - DelayRenderFileData offers a format without data. When a reader asks
//    for it, the source creates a fresh CSharedFile and calls the virtual
//    OnRenderFileData(format description, file). The default renders through
//    the COleRenderOwner that offered the format (DelayRenderFileData with an
//    owner), else through the handler set with SetRenderHandler (none set: no
//    data). Each delayed format keeps its own owner, so several publishers
//    can offer formats on one source; a format offered again belongs to the
//    later offer. TRUE with the written bytes is the payload; FALSE, or a
//    class-library exception (caught and freed here), means no data. A
//    delayed format is rendered anew on every request.
//
// Rendering delayed formats (what a publisher and its thread must do):
//  - A COleRenderOwner belongs to the thread that created it (the owner
//    thread, the publisher's). Its handler runs only on that thread, so the
//    publisher's own data needs no lock: a request made on the owner thread
//    renders at once; a request from any other thread (another reader, the
//    desktop clipboard's event thread) is sent to the owner thread as a
//    message to a hidden message-only window, and the asking thread waits.
//  - So the owner thread must pump its message queue (GetMessageA or
//    PeekMessageA with DispatchMessageA, or the host's own loop watching
//    GetQueueEventFd) while a source it offered formats on can be read
//    elsewhere. A thread that waits in a send of its own keeps answering,
//    so two owner threads reading each other's sources cannot deadlock.
//  - The wait is bounded: at most GetRenderTimeout() milliseconds (5000 by
//    default, SetRenderTimeout to change), and it fails at once when the
//    owner thread is hung (has left a message unseen for 5 s), has ended,
//    or the owner was retired. A failed wait is no data for that request;
//    a render that finishes after its asker gave up is thrown away.
//  - When the publisher goes, it calls Retire() on the owner thread (the
//    exchange object does so in its destructor): every format the owner
//    still has delayed on a live source is rendered there and then into a
//    cached block, so the data stays readable without its publisher; a
//    format that fails to render is taken off. After Retire the owner
//    answers nothing, and no call reaches the publisher any more.
//  - SetClipboard puts a heap-allocated source on the process-wide
//    clipboard, which takes over the creator's reference and releases the
//    source it held before. FlushClipboard renders every delayed format of
//    the clipboard's source into a cached block (a format that fails to
//    render is dropped) and forgets the render handler, so the data stays
//    readable after its publisher is gone. EmptyClipboard releases the
//    clipboard's source.
//  - Sources are reference counted: created with one reference (the
//    creator's), InternalAddRef/InternalRelease; the last release deletes.
//    A source that is not handed to the clipboard may be a plain local or
//    deleted directly, as long as no data object holds it then.
//  - A data object reads one source: Attach(source, TRUE) holds a reference
//    of its own until Release() or destruction (FALSE: the caller keeps the
//    source alive). AttachClipboard attaches to the source on the clipboard
//    at the time of the call and returns FALSE when the clipboard is empty.
//  - Where the process uses the desktop's clipboard (an X display answers;
//    see platform/x11/desktop_clipboard.h), SetClipboard also offers the
//    source's formats there by name, and AttachClipboard attaches to
//    whichever client owns it then, in this process (read as above) or
//    another (read by conversions, GetSource() null; a call fails with no
//    data when that owner has gone or been replaced, or does not answer
//    within about two seconds). Another client taking the desktop
//    clipboard releases the source as EmptyClipboard would.
//  - IsDataAvailable tells whether the source offers the format; GetFileData
//    returns a new CFile positioned at 0 holding the payload (a copy of a
//    cached block, whose length is the block's size, or the rendered file),
//    or null when there is no data. The caller deletes the file. GetGlobalData
//    returns a new block the caller frees with GlobalFree.
//  - A null FORMATETC means the content aspect, lindex -1 and any of the
//    media HGLOBAL, FILE and ISTREAM. A given one must match the offer's
//    aspect and lindex and share a medium with it.
//  - Sources and the clipboard are thread-safe: a source filled on one
//    thread may be read from another. A handler set with SetRenderHandler
//    runs on the reader's thread, outside the source's lock; one of a
//    COleRenderOwner on the owner's thread (above).
//  - Every Attach or AttachClipboard gives the data object a new generation
//    number (unique in the process, never 0; 0 while nothing is attached),
//    so a reader that remembers what it read can tell a new attachment from
//    the one it read, even when the data object is the same or a new one at
//    the same address.
//  REQUIRES: a source put on the clipboard was made with new and is not
//  deleted by its creator afterwards; a source that is a local or deleted
//  directly outlives every data object attached to it; whatever a
//  SetRenderHandler handler calls back outlives the source's rendering; an
//  owner's handler may call back its publisher until Retire returns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/afx/cfile.h"
#include "platform/afx/cobject.h"
#include "platform/afx/globalmem.h"
#include "platform/export.h"
#include "platform/types.h"
#include "platform/win/clipformat.h"

class COleDataSource;
struct HWND__;

// A publisher of delayed formats as its data sources see it: the handler
// that renders them and the thread it runs on (see the contract above).
class TQB_API COleRenderOwner {
 public:
  using RenderHandler = std::function<BOOL(LPFORMATETC, CFile*)>;

  // An owner bound to the calling thread, rendering with handler.
  static std::shared_ptr<COleRenderOwner> Create(RenderHandler handler);
  ~COleRenderOwner();
  COleRenderOwner(const COleRenderOwner&) = delete;
  COleRenderOwner& operator=(const COleRenderOwner&) = delete;

  // Renders format into file on the owner thread, waiting for it from any
  // other thread; FALSE when there is no data (or the wait failed).
  BOOL Render(LPFORMATETC format, CFile* file);
  // Caches every format still delayed through this owner on the live
  // sources that offer it, then answers no more requests. Meant for the
  // owner thread; from another thread the caller must make sure the owner
  // thread does not touch the publisher meanwhile.
  void Retire();
  BOOL IsRetired() const;
  DWORD GetOwnerThreadId() const { return m_threadId; }

  static void SetRenderTimeout(UINT milliseconds);
  static UINT GetRenderTimeout();

 private:
  friend class COleDataSource;
  COleRenderOwner(RenderHandler handler);
  BOOL RenderHere(LPFORMATETC format, CFile* file);
  void AddSource(COleDataSource* source);
  void ForgetSource(COleDataSource* source);

  mutable std::recursive_mutex m_renderMutex;  // m_handler, m_bRetired
  RenderHandler m_handler;
  bool m_bRetired = false;
  std::mutex m_sourcesMutex;  // m_sources; taken inside m_renderMutex
  std::vector<COleDataSource*> m_sources;
  const DWORD m_threadId;
  HWND__* m_hWnd = nullptr;
  std::weak_ptr<COleRenderOwner> m_self;
};

class TQB_API COleDataSource : public CObject {
 public:
  using RenderHandler = std::function<BOOL(LPFORMATETC, CFile*)>;

  struct Offer {
    FORMATETC formatEtc;
    BOOL bDelayed;
    SIZE_T nCachedSize;  // bytes of the cached block; 0 for a delayed format
  };

  COleDataSource();
  ~COleDataSource() override;
  COleDataSource(const COleDataSource&) = delete;
  COleDataSource& operator=(const COleDataSource&) = delete;

  void CacheGlobalData(CLIPFORMAT cfFormat, HGLOBAL hGlobal, LPFORMATETC lpFormatEtc = nullptr);
  void DelayRenderFileData(CLIPFORMAT cfFormat, LPFORMATETC lpFormatEtc = nullptr);
  // Offers the format to be rendered by owner (see the contract above).
  void DelayRenderFileData(CLIPFORMAT cfFormat, LPFORMATETC lpFormatEtc,
                           std::shared_ptr<COleRenderOwner> owner);
  void Empty();

  void SetRenderHandler(RenderHandler handler);
  virtual BOOL OnRenderFileData(LPFORMATETC lpFormatEtc, CFile* pFile);

  std::vector<Offer> GetOffers() const;

  void SetClipboard();
  static void FlushClipboard();
  static void EmptyClipboard();
  // The source on the clipboard, or null; no reference is taken.
  static COleDataSource* GetClipboardOwner();

  long InternalAddRef();
  long InternalRelease();

  // What a data object calls. request may be null (see the contract).
  BOOL QueryData(const FORMATETC* request) const;
  CFile* GetFileData(const FORMATETC* request);
  HGLOBAL GetGlobalData(const FORMATETC* request);

 private:
  friend class COleRenderOwner;
  struct Entry {
    FORMATETC fmt;
    HGLOBAL hGlobal;  // null for a delayed format
    std::shared_ptr<COleRenderOwner> owner;  // of a delayed format, or null
  };
  static FORMATETC Request(const FORMATETC* request, CLIPFORMAT cfFormat);
  const Entry* Find(const FORMATETC& request) const;
  void Put(const FORMATETC& fmt, HGLOBAL hGlobal, std::shared_ptr<COleRenderOwner> owner = {});
  std::shared_ptr<COleRenderOwner> OwnerOf(CLIPFORMAT cfFormat) const;
  // Renders a delayed format into a fresh shared file; null when no data.
  CSharedFile* Render(FORMATETC fmt);
  // Caches every delayed format (of only, when given) as a rendered block;
  // one that fails to render is taken off.
  void RenderAllDelayed(const COleRenderOwner* only = nullptr);

  mutable std::mutex m_mutex;
  std::vector<Entry> m_entries;
  std::vector<std::weak_ptr<COleRenderOwner>> m_owners;  // every owner told of this source
  RenderHandler m_handler;
  std::atomic<long> m_dwRef{1};
};

class TQB_API COleDataObject {
 public:
  COleDataObject() = default;
  ~COleDataObject();
  COleDataObject(const COleDataObject&) = delete;
  COleDataObject& operator=(const COleDataObject&) = delete;

  void Attach(COleDataSource* pSource, BOOL bAutoRelease = TRUE);
  // Lets go of the source without releasing it; returns it.
  COleDataSource* Detach();
  void Release();
  BOOL AttachClipboard();
  COleDataSource* GetSource() const { return m_pSource; }
  // The generation of the current attachment; 0 while nothing is attached.
  unsigned long long GetGeneration() const { return m_nGeneration; }

  BOOL IsDataAvailable(CLIPFORMAT cfFormat, LPFORMATETC lpFormatEtc = nullptr);
  CFile* GetFileData(CLIPFORMAT cfFormat, LPFORMATETC lpFormatEtc = nullptr);
  HGLOBAL GetGlobalData(CLIPFORMAT cfFormat, LPFORMATETC lpFormatEtc = nullptr);

  // The formats on offer, in the source's order, as they were at
  // BeginEnumFormats.
  void BeginEnumFormats();
  BOOL GetNextFormat(LPFORMATETC lpFormatEtc);

 private:
  static FORMATETC Request(CLIPFORMAT cfFormat, const FORMATETC* lpFormatEtc);

  COleDataSource* m_pSource = nullptr;
  BOOL m_bAutoRelease = FALSE;
  unsigned long long m_nGeneration = 0;
  // Attached to the desktop clipboard's owner in another process instead
  // of a source (oledata_desktop.h).
  struct COleDesktopReader* m_pDesktop = nullptr;
  std::vector<FORMATETC> m_enum;
  size_t m_nEnum = 0;
};
