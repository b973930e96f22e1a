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
//    OnRenderFileData(format description, file); the default calls the
//    handler set with SetRenderHandler (none set: no data). TRUE with the
//    written bytes is the payload; FALSE, or a class-library exception
//    (caught and freed here), means no data. A delayed format is rendered
//    anew on every request.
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
//  - IsDataAvailable tells whether the source offers the format; GetFileData
//    returns a new CFile positioned at 0 holding the payload (a copy of a
//    cached block, whose length is the block's size, or the rendered file),
//    or null when there is no data. The caller deletes the file. GetGlobalData
//    returns a new block the caller frees with GlobalFree.
//  - A null FORMATETC means the content aspect, lindex -1 and any of the
//    media HGLOBAL, FILE and ISTREAM. A given one must match the offer's
//    aspect and lindex and share a medium with it.
//  - Sources and the clipboard are thread-safe: a source filled on one
//    thread may be read from another. The render handler runs on the
//    reader's thread, outside the source's lock.
//  REQUIRES: a source put on the clipboard was made with new and is not
//  deleted by its creator afterwards; a source that is a local or deleted
//  directly outlives every data object attached to it; whatever the render
//  handler calls back outlives the source's rendering.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/afx/cfile.h"
#include "platform/afx/cobject.h"
#include "platform/afx/globalmem.h"
#include "platform/export.h"
#include "platform/types.h"
#include "platform/win/clipformat.h"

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
  struct Entry {
    FORMATETC fmt;
    HGLOBAL hGlobal;  // null for a delayed format
  };
  static FORMATETC Request(const FORMATETC* request, CLIPFORMAT cfFormat);
  const Entry* Find(const FORMATETC& request) const;
  void Put(const FORMATETC& fmt, HGLOBAL hGlobal);
  // Renders a delayed format into a fresh shared file; null when no data.
  CSharedFile* Render(FORMATETC fmt);
  void RenderAllDelayed();

  mutable std::mutex m_mutex;
  std::vector<Entry> m_entries;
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
  std::vector<FORMATETC> m_enum;
  size_t m_nEnum = 0;
};
