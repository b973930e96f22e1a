// CArchive: the buffered binary stream that every clipboard payload is
// written and read through.
//
// Contract the system relies on:
//  - An archive is either storing (CArchive::store) or loading
//    (CArchive::load) on a CFile it does not own. Bytes pass through a
//    buffer of nBufSize bytes (the caller's lpBuf when given, else one of
//    the archive's own; sizes below 16 are raised to 16).
//  - Integers are little-endian: BYTE 1 byte, WORD 2, LONG and DWORD 4.
//  - A CString is written as its length and its bytes, without a NUL. The
//    length takes 1 byte for 0..254; 0xFF and a WORD for 255..65533; 0xFF,
//    WORD 0xFFFF and a DWORD for 65534 and more. Reading accepts each form for
//    any length (a short length in a longer form too); a WORD 0xFFFE reads as
//    the length 65534.
//  - WriteCount/ReadCount: a WORD below 0xFFFF, else WORD 0xFFFF and a DWORD.
//  - Loading never reads past the data and never trusts a length: a value,
//    string or count that the rest of the file cannot hold throws
//    CArchiveException(endOfFile) before anything is allocated for it, and
//    the string or array being read keeps its old value. Read() itself
//    returns fewer bytes at the end instead of throwing.
//  - Writing to a loading archive throws CArchiveException(readOnly), reading
//    from a storing one CArchiveException(writeOnly); using a closed archive
//    throws CArchiveException(generic).
//  - Flush() writes a storing archive's buffer to the file. Close() flushes
//    and detaches from the file; a loading archive then seeks the file back
//    to the first byte it did not hand out (when the file can seek). Abort()
//    detaches without writing. The destructor closes an open archive, so a
//    storing archive is complete once it is destroyed; a failure to write
//    there is thrown from the destructor, unless the archive is destroyed
//    while another exception is already unwinding the stack, in which case
//    it is aborted instead.
//  - Allocation failures leave as CMemoryException; file failures as the
//    file's own exceptions.
//  REQUIRES: the file outlives the archive; an archive is used by one thread.
#pragma once

#include <memory>

#include "platform/afx/cfile.h"
#include "platform/afx/cstring.h"
#include "platform/afx/exceptions.h"
#include "platform/export.h"
#include "platform/types.h"

class TQB_API CArchive {
 public:
  enum Mode : UINT { store = 0, load = 1, bNoFlushOnDelete = 2 };

  CArchive(CFile* pFile, UINT nMode, int nBufSize = 4096, void* lpBuf = nullptr);
  ~CArchive() noexcept(false);
  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;

  BOOL IsLoading() const { return m_bLoading ? TRUE : FALSE; }
  BOOL IsStoring() const { return m_bLoading ? FALSE : TRUE; }
  // TRUE when no byte waits in the buffer (to be handed out or written).
  BOOL IsBufferEmpty() const;
  CFile* GetFile() const { return m_pFile; }

  // Copies up to nMax bytes; fewer only at the end of the data.
  UINT Read(void* lpBuf, UINT nMax);
  void Write(const void* lpBuf, UINT nMax);
  void Flush();
  void Close();
  void Abort();

  CArchive& operator<<(BYTE by);
  CArchive& operator<<(WORD w);
  CArchive& operator<<(LONG l);
  CArchive& operator<<(DWORD dw);
  CArchive& operator<<(char ch) { return *this << static_cast<BYTE>(ch); }
  CArchive& operator<<(short w) { return *this << static_cast<WORD>(w); }

  CArchive& operator>>(BYTE& by);
  CArchive& operator>>(WORD& w);
  CArchive& operator>>(LONG& l);
  CArchive& operator>>(DWORD& dw);
  CArchive& operator>>(char& ch);
  CArchive& operator>>(short& w);

  void WriteCount(DWORD dwCount);
  DWORD ReadCount();

  // Throws CArchiveException(endOfFile) unless at least nBytes more can be
  // read: how a reader checks a length before it allocates from it.
  void EnsureAvailable(DWORD nBytes);

  friend TQB_API CArchive& operator<<(CArchive& ar, const CString& string);
  friend TQB_API CArchive& operator>>(CArchive& ar, CString& string);

 private:
  void CheckOpen() const;
  void CheckLoading() const;
  void CheckStoring() const;
  // Reads exactly n bytes or throws endOfFile.
  void ReadExact(void* lpBuf, UINT n);
  // Refills the load buffer; returns the number of bytes now buffered.
  UINT FillBuffer();
  // Bytes left to read: the buffer plus the rest of the file; -1 when the
  // file cannot say.
  long long BytesLeft() const;

  CFile* m_pFile;
  bool m_bLoading;
  bool m_bFlushOnDelete;
  int m_nUncaught;
  UINT m_nBufSize;
  std::unique_ptr<BYTE[]> m_ownBuffer;
  BYTE* m_lpBufStart;
  BYTE* m_pCur;  // next byte to hand out (load) or to fill (store)
  BYTE* m_pEnd;  // end of the buffered data (load) or of the buffer (store)
};
