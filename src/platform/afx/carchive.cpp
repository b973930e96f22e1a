/*
 * Moves bytes between a CFile and its callers through one buffer, in a single direction per
 * archive. When storing, the insertion operators end in Write, which fills the buffer and passes
 * it to the file through Flush. When loading, the extraction operators end in ReadExact and Read,
 * which take from the buffer and refill it from the file. Both directions share m_pCur and m_pEnd,
 * and a null m_pFile marks the archive as closed. Close must run for stored bytes to be complete;
 * Abort drops what is still buffered.
 */
#include "platform/afx/carchive.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "platform/afx/collections.h"

namespace {

constexpr UINT kMinBuffer = 16;
// How much a string of unknown backing grows per step: enough to be quick,
// little enough that a false length costs nothing much before the data ends.
constexpr UINT kChunk = 64 * 1024;

}  // namespace

CArchive::CArchive(CFile* pFile, UINT nMode, int nBufSize, void* lpBuf)
    : m_pFile(pFile),
      m_bLoading((nMode & load) != 0),
      m_bFlushOnDelete((nMode & bNoFlushOnDelete) == 0),
      m_nUncaught(std::uncaught_exceptions()),
      m_nBufSize(nBufSize < static_cast<int>(kMinBuffer) ? kMinBuffer
                                                         : static_cast<UINT>(nBufSize)) {
  // A caller's buffer below the minimum is ignored: m_nBufSize has already been raised to 16, so
  // using it would run past its end.
  if (lpBuf != nullptr && nBufSize >= static_cast<int>(kMinBuffer)) {
    m_lpBufStart = static_cast<BYTE*>(lpBuf);
  } else {
    m_ownBuffer.reset(new (std::nothrow) BYTE[m_nBufSize]);
    if (!m_ownBuffer) AfxThrowMemoryException();
    m_lpBufStart = m_ownBuffer.get();
  }
  m_pCur = m_lpBufStart;
  // Loading starts with nothing buffered, so the first read refills; storing starts with the whole
  // buffer as room.
  m_pEnd = m_bLoading ? m_lpBufStart : m_lpBufStart + m_nBufSize;
}

CArchive::~CArchive() noexcept(false) {
  if (m_pFile == nullptr) return;
  // The count is compared with the one taken at construction, not with zero, so an archive created
  // and destroyed inside cleanup code during unwinding still closes normally.
  if (std::uncaught_exceptions() > m_nUncaught || (!m_bLoading && !m_bFlushOnDelete)) {
    Abort();
  } else {
    Close();
  }
}

BOOL CArchive::IsBufferEmpty() const {
  return (m_bLoading ? m_pCur == m_pEnd : m_pCur == m_lpBufStart) ? TRUE : FALSE;
}

void CArchive::CheckOpen() const {
  if (m_pFile == nullptr) AfxThrowArchiveException(CArchiveException::generic);
}

void CArchive::CheckLoading() const {
  CheckOpen();
  if (!m_bLoading) AfxThrowArchiveException(CArchiveException::writeOnly);
}

void CArchive::CheckStoring() const {
  CheckOpen();
  if (m_bLoading) AfxThrowArchiveException(CArchiveException::readOnly);
}

UINT CArchive::FillBuffer() {
  m_pCur = m_pEnd = m_lpBufStart;
  UINT n = m_pFile->Read(m_lpBufStart, m_nBufSize);
  if (n > m_nBufSize) n = m_nBufSize;  // a file that claims more than it was given
  m_pEnd = m_lpBufStart + n;
  return n;
}

// With a 4096-byte buffer holding 100 unread bytes, a request for 5000 copies those 100 and reads
// the other 4900 directly; a request for 3000 refills the buffer and copies 2900 from it.
UINT CArchive::Read(void* lpBuf, UINT nMax) {
  CheckLoading();
  BYTE* out = static_cast<BYTE*>(lpBuf);
  UINT done = 0;
  while (done < nMax) {
    UINT buffered = static_cast<UINT>(m_pEnd - m_pCur);
    if (buffered == 0) {
      UINT want = nMax - done;
      if (want >= m_nBufSize) {
        // Large reads go straight to the file.
        UINT n = m_pFile->Read(out + done, want);
        if (n > want) n = want;
        if (n == 0) break;
        done += n;
        continue;
      }
      if (FillBuffer() == 0) break;
      buffered = static_cast<UINT>(m_pEnd - m_pCur);
    }
    UINT n = std::min(buffered, nMax - done);
    std::memcpy(out + done, m_pCur, n);
    m_pCur += n;
    done += n;
  }
  return done;
}

void CArchive::ReadExact(void* lpBuf, UINT n) {
  if (Read(lpBuf, n) != n) AfxThrowArchiveException(CArchiveException::endOfFile);
}

// A buffer that becomes exactly full waits for the next call. With 4000 of 4096 bytes used,
// writing 5000 copies 96, flushes, and sends the remaining 4904 directly; flushing first keeps the
// bytes in order.
void CArchive::Write(const void* lpBuf, UINT nMax) {
  CheckStoring();
  const BYTE* in = static_cast<const BYTE*>(lpBuf);
  while (nMax > 0) {
    UINT room = static_cast<UINT>(m_pEnd - m_pCur);
    if (room == 0) {
      Flush();
      if (nMax >= m_nBufSize) {
        m_pFile->Write(in, nMax);
        return;
      }
      room = m_nBufSize;
    }
    UINT n = std::min(room, nMax);
    std::memcpy(m_pCur, in, n);
    m_pCur += n;
    in += n;
    nMax -= n;
  }
}

void CArchive::Flush() {
  CheckOpen();
  if (m_bLoading || m_pCur == m_lpBufStart) return;
  m_pFile->Write(m_lpBufStart, static_cast<UINT>(m_pCur - m_lpBufStart));
  // Reached only when the file accepted the bytes; if it throws, they stay buffered.
  m_pCur = m_lpBufStart;
}

void CArchive::Close() {
  CheckOpen();
  if (m_bLoading) {
    // Give back what was read ahead, so the file stands after the last byte
    // this archive handed out. A file that cannot seek stays where it is.
    LONG unread = static_cast<LONG>(m_pEnd - m_pCur);
    m_pCur = m_pEnd = m_lpBufStart;
    // The archive is detached before the seek, so it counts as closed even if seeking fails. With
    // 4096 bytes buffered and 10 handed out, the file moves back 4086.
    CFile* file = m_pFile;
    m_pFile = nullptr;
    if (unread > 0) {
      try {
        file->Seek(-unread, CFile::current);
      } catch (CException* e) {
        e->Delete();
      }
    }
    return;
  }
  // If this throws, m_pFile stays set and the archive is still open.
  Flush();
  m_pFile = nullptr;
}

void CArchive::Abort() {
  m_pFile = nullptr;
  m_pCur = m_lpBufStart;
  m_pEnd = m_bLoading ? m_lpBufStart : m_lpBufStart + m_nBufSize;
}

// The file position already lies past the buffered bytes, so they are added back: length 10000,
// position 4096 and 4000 unread bytes give 5904 + 4000 = 9904.
long long CArchive::BytesLeft() const {
  long long buffered = m_pEnd - m_pCur;
  try {
    long long length = m_pFile->GetLength();
    long long position = m_pFile->GetPosition();
    return buffered + (length > position ? length - position : 0);
  } catch (CException* e) {
    e->Delete();
    return -1;
  }
}

void CArchive::EnsureAvailable(DWORD nBytes) {
  CheckLoading();
  // The buffer is checked first to spare the file queries. When the file cannot tell its length,
  // the check passes and a shortage shows up later in ReadExact.
  if (nBytes <= static_cast<DWORD>(m_pEnd - m_pCur)) return;
  long long left = BytesLeft();
  if (left >= 0 && left < static_cast<long long>(nBytes))
    AfxThrowArchiveException(CArchiveException::endOfFile);
}

CArchive& CArchive::operator<<(BYTE by) {
  Write(&by, 1);
  return *this;
}

CArchive& CArchive::operator<<(WORD w) {
  BYTE b[2] = {static_cast<BYTE>(w), static_cast<BYTE>(w >> 8)};
  Write(b, 2);
  return *this;
}

CArchive& CArchive::operator<<(DWORD dw) {
  BYTE b[4] = {static_cast<BYTE>(dw), static_cast<BYTE>(dw >> 8), static_cast<BYTE>(dw >> 16),
               static_cast<BYTE>(dw >> 24)};
  Write(b, 4);
  return *this;
}

CArchive& CArchive::operator<<(LONG l) {
  return *this << static_cast<DWORD>(l);
}

CArchive& CArchive::operator>>(BYTE& by) {
  CheckLoading();
  ReadExact(&by, 1);
  return *this;
}

CArchive& CArchive::operator>>(WORD& w) {
  CheckLoading();
  BYTE b[2];
  ReadExact(b, 2);
  // Assigned only after both bytes arrived, so a short read leaves w unchanged.
  w = static_cast<WORD>(b[0] | (b[1] << 8));
  return *this;
}

CArchive& CArchive::operator>>(DWORD& dw) {
  CheckLoading();
  BYTE b[4];
  ReadExact(b, 4);
  // Each byte is widened before shifting; as an int, a top byte of 0x80 or more would be shifted
  // into the sign bit.
  dw = static_cast<DWORD>(b[0]) | (static_cast<DWORD>(b[1]) << 8) |
       (static_cast<DWORD>(b[2]) << 16) | (static_cast<DWORD>(b[3]) << 24);
  return *this;
}

CArchive& CArchive::operator>>(LONG& l) {
  DWORD dw;
  *this >> dw;
  l = static_cast<LONG>(dw);
  return *this;
}

CArchive& CArchive::operator>>(char& ch) {
  BYTE by;
  *this >> by;
  ch = static_cast<char>(by);
  return *this;
}

CArchive& CArchive::operator>>(short& w) {
  WORD value;
  *this >> value;
  w = static_cast<short>(value);
  return *this;
}

// 0xFFFF is the marker for the long form, so a count of 65535 itself needs it: 65534 takes two
// bytes, 65535 takes six.
void CArchive::WriteCount(DWORD dwCount) {
  if (dwCount < 0xFFFF) {
    *this << static_cast<WORD>(dwCount);
  } else {
    *this << static_cast<WORD>(0xFFFF) << dwCount;
  }
}

// The count is returned unchecked; the caller must test it against the remaining data, as
// CStringArray::Serialize does.
DWORD CArchive::ReadCount() {
  WORD w;
  *this >> w;
  if (w != 0xFFFF) return w;
  DWORD dw;
  *this >> dw;
  return dw;
}

// A text of 300 bytes starts with FF 2C 01. RecordBuffer::Text in render.cpp builds the one-byte
// and WORD forms by hand, so a change to them here must be made there too.
CArchive& operator<<(CArchive& ar, const CString& string) {
  DWORD length = static_cast<DWORD>(string.GetLength());
  if (length < 0xFF) {
    ar << static_cast<BYTE>(length);
  } else if (length < 0xFFFE) {
    ar << static_cast<BYTE>(0xFF) << static_cast<WORD>(length);
  } else {
    ar << static_cast<BYTE>(0xFF) << static_cast<WORD>(0xFFFF) << length;
  }
  ar.Write(string.GetString(), length);
  return ar;
}

CArchive& operator>>(CArchive& ar, CString& string) {
  BYTE by;
  ar >> by;
  DWORD length = by;
  if (by == 0xFF) {
    WORD w;
    ar >> w;
    length = w;
    if (w == 0xFFFF) ar >> length;
  }
  // A CString is indexed by int; nothing longer can be held.
  if (length > static_cast<DWORD>(INT_MAX - 1))
    AfxThrowArchiveException(CArchiveException::endOfFile);
  ar.EnsureAvailable(length);
  CString text;
  try {
    // One allocation is enough when the length is small, or when the file can report its size,
    // because EnsureAvailable has then confirmed that the bytes exist.
    if (length <= kChunk || ar.BytesLeft() >= 0) {
      ar.ReadExact(text.GetBufferSetLength(static_cast<int>(length)), length);
    } else {
      // The file cannot say how much is left: grow with the data that
      // actually arrives rather than with the length claimed.
      DWORD got = 0;
      while (got < length) {
        // Each step at least equals what has arrived, so the text doubles and repeated copying
        // stays proportional to its length. A length of 300 KiB is read as 64, 64, 128 and 44 KiB.
        DWORD step = std::min<DWORD>(length - got, std::max<DWORD>(kChunk, got));
        // The pointer is fetched again in every round because growing the text can move its
        // storage.
        char* p = text.GetBufferSetLength(static_cast<int>(got + step));
        ar.ReadExact(p + got, step);
        got += step;
      }
    }
  } catch (const std::bad_alloc&) {
    AfxThrowMemoryException();
  }
  // The target changes only here, after the whole text was read, so an earlier throw leaves it as
  // it was.
  string = std::move(text);
  return ar;
}

void CStringArray::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<DWORD>(GetSize()));
    for (const CString& s : m_data) ar << s;
    return;
  }
  DWORD count = ar.ReadCount();
  // Every string takes at least its one length byte.
  ar.EnsureAvailable(count);
  if (count > static_cast<DWORD>(INT_MAX)) AfxThrowArchiveException(CArchiveException::endOfFile);
  std::vector<CString> items;
  try {
    // The reservation is capped because a CString object takes more memory than the single byte
    // that an empty string needs in the data.
    items.reserve(std::min<DWORD>(count, 4096));
    for (DWORD i = 0; i < count; ++i) {
      items.emplace_back();
      ar >> items.back();
    }
  } catch (const std::bad_alloc&) {
    AfxThrowMemoryException();
  }
  // The old contents are replaced only once all strings were read.
  m_data.swap(items);
}
