// CMemFile and CSharedFile (declared in cfile.h).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/afx/cfile.h"

namespace {

// Memory files use 32-bit offsets like every other file here.
constexpr SIZE_T kMaxFileSize = UINT32_MAX;

}  // namespace

CMemFile::CMemFile(UINT nGrowBytes) : m_nGrowBytes(nGrowBytes) {}

CMemFile::CMemFile(BYTE* lpBuffer, UINT nBufferSize, UINT nGrowBytes) : m_nGrowBytes(nGrowBytes) {
  Attach(lpBuffer, nBufferSize, nGrowBytes);
}

CMemFile::~CMemFile() {
  Abort();
}

// The buffer stays the caller's: m_bAutoDelete is FALSE, so Abort does not free it. With 100 bytes
// and nGrowBytes 0 the file starts at length 100 and cannot grow; with nGrowBytes 64 it starts at
// length 0, and a write past byte 100 moves it to a block from Alloc.
void CMemFile::Attach(BYTE* lpBuffer, UINT nBufferSize, UINT nGrowBytes) {
  Abort();
  m_lpBuffer = lpBuffer;
  m_nBufferSize = lpBuffer == nullptr ? 0 : nBufferSize;
  m_nGrowBytes = nGrowBytes;
  // A fixed buffer is the file's content; a growable one is only room.
  m_nFileSize = nGrowBytes == 0 ? m_nBufferSize : 0;
  m_nPosition = 0;
  m_bAutoDelete = FALSE;
}

BYTE* CMemFile::Detach() {
  BYTE* buffer = m_lpBuffer;
  Forget();
  return buffer;
}

void CMemFile::Forget() {
  m_lpBuffer = nullptr;
  m_nBufferSize = 0;
  m_nFileSize = 0;
  m_nPosition = 0;
  m_bAutoDelete = FALSE;
}

BOOL CMemFile::Open(LPCTSTR lpszFileName, UINT, CFileException* pError) {
  if (pError != nullptr)
    *pError = CFileException(CFileException::genericException, EINVAL, lpszFileName);
  return FALSE;
}

DWORD CMemFile::GetPosition() const {
  return static_cast<DWORD>(m_nPosition);
}

// The sum is made in 64 bits, so base + lOff cannot wrap. A position past the end is allowed and
// allocates nothing: at length 10, a seek to 20 and a write of 5 bytes zero bytes 10 to 19 and
// leave length 25.
LONG CMemFile::Seek(LONG lOff, UINT nFrom) {
  std::int64_t base;
  switch (nFrom) {
    case begin:
      base = 0;
      break;
    case current:
      base = static_cast<std::int64_t>(m_nPosition);
      break;
    case end:
      base = static_cast<std::int64_t>(m_nFileSize);
      break;
    default:
      AfxThrowFileException(CFileException::badSeek, EINVAL);
  }
  std::int64_t pos = base + lOff;
  if (pos < 0 || pos > INT32_MAX) AfxThrowFileException(CFileException::badSeek, EINVAL);
  m_nPosition = static_cast<SIZE_T>(pos);
  return static_cast<LONG>(pos);
}

DWORD CMemFile::GetLength() const {
  return static_cast<DWORD>(m_nFileSize);
}

// Shrinking keeps the buffer with its old bytes, which is why growing again zeroes them. GrowFile
// comes first: if it throws, length and position are as before.
void CMemFile::SetLength(DWORD dwNewLen) {
  SIZE_T len = dwNewLen;
  if (len > m_nBufferSize) GrowFile(len);
  if (len > m_nFileSize) std::memset(m_lpBuffer + m_nFileSize, 0, len - m_nFileSize);
  m_nFileSize = len;
  if (m_nPosition > len) m_nPosition = len;
}

UINT CMemFile::Read(void* lpBuf, UINT nCount) {
  if (nCount == 0 || m_nPosition >= m_nFileSize) return 0;
  SIZE_T n = m_nFileSize - m_nPosition;
  if (n > nCount) n = nCount;
  std::memcpy(lpBuf, m_lpBuffer + m_nPosition, n);
  m_nPosition += n;
  return static_cast<UINT>(n);
}

void CMemFile::Write(const void* lpBuf, UINT nCount) {
  if (nCount == 0) return;
  // Nothing is written in part: with a fixed buffer of 10 bytes and position 8, a write of 4
  // throws and leaves the file as it was.
  SIZE_T end = m_nPosition + nCount;
  if (end > kMaxFileSize) AfxThrowMemoryException();
  if (end > m_nBufferSize) GrowFile(end);
  if (m_nPosition > m_nFileSize)
    std::memset(m_lpBuffer + m_nFileSize, 0, m_nPosition - m_nFileSize);
  std::memcpy(m_lpBuffer + m_nPosition, lpBuf, nCount);
  m_nPosition = end;
  if (end > m_nFileSize) m_nFileSize = end;
}

// Adds half, then rounds up to a multiple of m_nGrowBytes, so that many small writes cause few
// moves: 4096 bytes with a step of 4096, asked for 5000, give 6144 and then 8192. Past the size
// limit the exact length is used.
void CMemFile::GrowFile(SIZE_T dwNewLen) {
  if (dwNewLen <= m_nBufferSize) return;
  // A step of 0 marks a fixed buffer and must be turned away before the division below.
  if (m_nGrowBytes == 0 || dwNewLen > kMaxFileSize) AfxThrowMemoryException();
  SIZE_T want = m_nBufferSize + m_nBufferSize / 2;
  if (want < dwNewLen) want = dwNewLen;
  want = (want + m_nGrowBytes - 1) / m_nGrowBytes * m_nGrowBytes;
  if (want > kMaxFileSize || want < dwNewLen) want = dwNewLen;
  BYTE* buffer;
  if (m_lpBuffer == nullptr) {
    buffer = Alloc(want);
  } else if (m_bAutoDelete) {
    buffer = Realloc(m_lpBuffer, want);
  } else {
    // The caller's buffer is never reallocated: move to one of our own.
    buffer = Alloc(want);
    if (buffer != nullptr) std::memcpy(buffer, m_lpBuffer, m_nFileSize);
  }
  if (buffer == nullptr) AfxThrowMemoryException();
  m_lpBuffer = buffer;
  m_nBufferSize = want;
  m_bAutoDelete = TRUE;
}

BYTE* CMemFile::Alloc(SIZE_T nBytes) {
  return static_cast<BYTE*>(std::malloc(nBytes));
}

BYTE* CMemFile::Realloc(BYTE* lpMem, SIZE_T nBytes) {
  return static_cast<BYTE*>(std::realloc(lpMem, nBytes));
}

void CMemFile::Free(BYTE* lpMem) {
  std::free(lpMem);
}

void CMemFile::Flush() {}

void CMemFile::Close() {
  Abort();
}

void CMemFile::Abort() {
  if (m_lpBuffer != nullptr && m_bAutoDelete) Free(m_lpBuffer);
  Forget();
}

CSharedFile::CSharedFile(UINT nAllocFlags, UINT nGrowBytes)
    : CMemFile(nGrowBytes), m_nAllocFlags(nAllocFlags), m_nSharedGrowBytes(nGrowBytes) {}

// The block must go through our Free before CMemFile's destructor runs,
// where the virtual call would no longer reach it.
CSharedFile::~CSharedFile() {
  Abort();
}

// The lock taken here is held as long as the file owns the block, since m_lpBuffer is the locked
// address.
BYTE* CSharedFile::Alloc(SIZE_T nBytes) {
  HGLOBAL h = GlobalAlloc(m_nAllocFlags, nBytes);
  if (h == nullptr) return nullptr;
  m_hGlobalMemory = h;
  return static_cast<BYTE*>(GlobalLock(h));
}

// GlobalReAlloc refuses to enlarge a locked block, so the file's own lock is dropped and taken
// again, also after a failure, where block and address are unchanged. A further lock held
// elsewhere makes the growth fail.
BYTE* CSharedFile::Realloc(BYTE*, SIZE_T nBytes) {
  GlobalUnlock(m_hGlobalMemory);
  HGLOBAL h = GlobalReAlloc(m_hGlobalMemory, nBytes, 0);
  BYTE* p = static_cast<BYTE*>(GlobalLock(m_hGlobalMemory));
  return h == nullptr ? nullptr : p;
}

void CSharedFile::Free(BYTE*) {
  GlobalUnlock(m_hGlobalMemory);
  GlobalFree(m_hGlobalMemory);
  m_hGlobalMemory = nullptr;
}

HGLOBAL CSharedFile::Detach() {
  HGLOBAL h = m_hGlobalMemory;
  if (h == nullptr || !m_bAutoDelete) {
    // Nothing written into a block of ours yet: hand over an empty block
    // (or a copy of an attached caller buffer).
    h = GlobalAlloc(m_nAllocFlags, m_nFileSize);
    if (h == nullptr) AfxThrowMemoryException();
    if (m_nFileSize > 0) {
      std::memcpy(GlobalLock(h), m_lpBuffer, m_nFileSize);
      GlobalUnlock(h);
    }
  } else {
    // The room behind the written bytes must not count as payload: 10 bytes in a block of 4096
    // leave with a GlobalSize of 10.
    GlobalUnlock(h);
    // Shrinking to the written length never moves or fails.
    GlobalReAlloc(h, m_nFileSize, 0);
  }
  m_hGlobalMemory = nullptr;
  Forget();
  m_nGrowBytes = m_nSharedGrowBytes;
  return h;
}

// Takes the block over: the file frees it unless Detach hands it out. An invalid handle throws
// before the present content is given up. The whole block counts as content, and with bAllowGrow
// FALSE a write past its end throws.
void CSharedFile::SetHandle(HGLOBAL hGlobalMemory, BOOL bAllowGrow) {
  if (GlobalFlags(hGlobalMemory) == GMEM_INVALID_HANDLE)
    AfxThrowFileException(CFileException::invalidFile);
  if (hGlobalMemory == m_hGlobalMemory) {
    // Already ours: adopting it again must not free it first.
    GlobalUnlock(m_hGlobalMemory);
    m_hGlobalMemory = nullptr;
    Forget();
  }
  Abort();
  m_hGlobalMemory = hGlobalMemory;
  m_lpBuffer = static_cast<BYTE*>(GlobalLock(hGlobalMemory));
  m_nBufferSize = m_nFileSize = GlobalSize(hGlobalMemory);
  m_nPosition = 0;
  m_nGrowBytes = bAllowGrow ? m_nSharedGrowBytes : 0;
  m_bAutoDelete = TRUE;
}
