// CFile, CMemFile and CSharedFile: the files that clipboard payloads are
// written into and read from.
//
// Contract the system relies on:
//  - CFile is the interface archives read and write through: Read returns how
//    many bytes it copied (fewer than asked, down to 0, at the end of the
//    file; it never reads outside the file's data), Write writes everything
//    or throws, Seek/GetPosition/GetLength/SetLength work on 32-bit offsets.
//    Failures throw CFileException (a seek before the start: badSeek); a
//    memory file that cannot grow throws CMemoryException.
//  - A CFile opened on a path is a real file descriptor (modeRead, modeWrite,
//    modeReadWrite, modeCreate, modeNoTruncate; the share flags are accepted
//    and not enforced). A CFile built on a descriptor does not close it.
//  - CMemFile grows by at least nGrowBytes at a time and in proportion to
//    its size, so writing n bytes in small pieces costs O(n). A seek past the
//    end is allowed; a later write fills the gap with zero bytes.
//    Attach(buffer, size, 0) reads and writes a fixed caller buffer of `size`
//    bytes (the file is that long; writing beyond it throws
//    CMemoryException). Attach(buffer, size, grow > 0) starts an empty file
//    in the caller's buffer and moves to a buffer of its own (malloc) when it
//    must grow. The caller's buffer is never freed or reallocated by the
//    file. Detach() returns the current buffer and empties the file; a buffer
//    that the file allocated then belongs to the caller (free()).
//  - CSharedFile keeps its bytes in a global memory block made with the
//    allocation flags given (default GMEM_DDESHARE | GMEM_MOVEABLE, grow step
//    4096). Detach() hands over the block, sized to exactly the bytes
//    written (GlobalSize is the file's length; an empty file gives a
//    zero-length block), and leaves the file empty and usable. SetHandle
//    adopts a block: the file holds GlobalSize(h) bytes, starts at position
//    0, may grow the block only when bAllowGrow, and frees the block on
//    Close or destruction unless it is detached again.
//  - Close() on a memory file releases what it owns and leaves an empty file.
//  REQUIRES: a file is used by one thread at a time.
#pragma once

#include <cstddef>

#include "platform/afx/cobject.h"
#include "platform/afx/cstring.h"
#include "platform/afx/exceptions.h"
#include "platform/afx/globalmem.h"
#include "platform/export.h"
#include "platform/types.h"

class CFileException;

class TQB_API CFile : public CObject {
 public:
  enum OpenFlags : UINT {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    shareCompat = 0x0000,
    shareExclusive = 0x0010,
    shareDenyWrite = 0x0020,
    shareDenyRead = 0x0030,
    shareDenyNone = 0x0040,
    modeNoInherit = 0x0080,
    modeCreate = 0x1000,
    modeNoTruncate = 0x2000,
    typeText = 0x4000,
    typeBinary = 0x8000,
  };
  enum SeekPosition : UINT { begin = 0x0, current = 0x1, end = 0x2 };
  static constexpr int hFileNull = -1;

  CFile();
  // Uses an open descriptor; the descriptor stays the caller's.
  explicit CFile(int hFile);
  // Opens the file or throws CFileException.
  CFile(LPCTSTR lpszFileName, UINT nOpenFlags);
  ~CFile() override;
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // FALSE on failure, with the cause in *pError when given.
  virtual BOOL Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException* pError = nullptr);

  virtual DWORD GetPosition() const;
  // Returns the new position.
  virtual LONG Seek(LONG lOff, UINT nFrom);
  void SeekToBegin() { Seek(0, begin); }
  DWORD SeekToEnd() { return static_cast<DWORD>(Seek(0, end)); }
  virtual DWORD GetLength() const;
  virtual void SetLength(DWORD dwNewLen);

  virtual UINT Read(void* lpBuf, UINT nCount);
  virtual void Write(const void* lpBuf, UINT nCount);

  virtual void Flush();
  // Closes the file; throws when the system reports a failure.
  virtual void Close();
  // Closes the file and ignores every failure.
  virtual void Abort();

  virtual CString GetFileName() const;
  virtual CString GetFilePath() const { return m_strFileName; }

  int m_hFile;

 protected:
  [[noreturn]] void ThrowOsError(int err) const;

  BOOL m_bCloseOnDelete;
  CString m_strFileName;
};

class TQB_API CMemFile : public CFile {
 public:
  explicit CMemFile(UINT nGrowBytes = 1024);
  CMemFile(BYTE* lpBuffer, UINT nBufferSize, UINT nGrowBytes = 0);
  ~CMemFile() override;

  void Attach(BYTE* lpBuffer, UINT nBufferSize, UINT nGrowBytes = 0);
  BYTE* Detach();

  BOOL Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException* pError = nullptr) override;
  DWORD GetPosition() const override;
  LONG Seek(LONG lOff, UINT nFrom) override;
  DWORD GetLength() const override;
  void SetLength(DWORD dwNewLen) override;
  UINT Read(void* lpBuf, UINT nCount) override;
  void Write(const void* lpBuf, UINT nCount) override;
  void Flush() override;
  void Close() override;
  void Abort() override;

 protected:
  // Storage hooks: a shared file keeps its bytes in global memory instead.
  virtual BYTE* Alloc(SIZE_T nBytes);
  virtual BYTE* Realloc(BYTE* lpMem, SIZE_T nBytes);
  virtual void Free(BYTE* lpMem);
  // Makes room for at least dwNewLen bytes or throws CMemoryException.
  virtual void GrowFile(SIZE_T dwNewLen);
  // Forgets the buffer without freeing it.
  void Forget();

  UINT m_nGrowBytes;
  SIZE_T m_nPosition = 0;
  SIZE_T m_nBufferSize = 0;
  SIZE_T m_nFileSize = 0;
  BYTE* m_lpBuffer = nullptr;
  // TRUE when m_lpBuffer came from Alloc/Realloc and is released with Free.
  BOOL m_bAutoDelete = FALSE;
};

class TQB_API CSharedFile : public CMemFile {
 public:
  explicit CSharedFile(UINT nAllocFlags = GMEM_DDESHARE | GMEM_MOVEABLE, UINT nGrowBytes = 4096);
  ~CSharedFile() override;

  HGLOBAL Detach();
  void SetHandle(HGLOBAL hGlobalMemory, BOOL bAllowGrow = TRUE);

  UINT GetAllocFlags() const { return m_nAllocFlags; }

 protected:
  BYTE* Alloc(SIZE_T nBytes) override;
  BYTE* Realloc(BYTE* lpMem, SIZE_T nBytes) override;
  void Free(BYTE* lpMem) override;

  UINT m_nAllocFlags;
  UINT m_nSharedGrowBytes;
  HGLOBAL m_hGlobalMemory = nullptr;
};
