/*
 * Implements CFile on a POSIX file descriptor, looping over interrupted and partial system calls
 * so that callers see whole transfers. Failures leave as CFileException built from errno, except
 * in Open, which returns FALSE and fills pError. m_bCloseOnDelete records ownership: Open sets it,
 * while a descriptor handed to the constructor is borrowed and stays open after Close, Abort or
 * destruction.
 */
#include "platform/afx/cfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

CFile::CFile() : m_hFile(hFileNull), m_bCloseOnDelete(FALSE) {}

CFile::CFile(int hFile) : m_hFile(hFile), m_bCloseOnDelete(FALSE) {}

CFile::CFile(LPCTSTR lpszFileName, UINT nOpenFlags) : m_hFile(hFileNull), m_bCloseOnDelete(FALSE) {
  CFileException error;
  if (!Open(lpszFileName, nOpenFlags, &error)) {
    AfxThrowFileException(error.m_cause, error.m_lOsError, error.m_strFileName);
  }
}

CFile::~CFile() {
  if (m_hFile != hFileNull && m_bCloseOnDelete) Abort();
}

BOOL CFile::Open(LPCTSTR lpszFileName, UINT nOpenFlags, CFileException* pError) {
  // Reopening gives up the previous descriptor first, so a failed Open leaves the object without a
  // file.
  if (m_hFile != hFileNull && m_bCloseOnDelete) Abort();
  m_hFile = hFileNull;
  m_strFileName = lpszFileName;
  int flags = O_CLOEXEC;
  // The low two bits select the access mode; a value matching none of the three cases is refused
  // before the system is asked.
  switch (nOpenFlags & 3) {
    case modeRead:
      flags |= O_RDONLY;
      break;
    case modeWrite:
      flags |= O_WRONLY;
      break;
    case modeReadWrite:
      flags |= O_RDWR;
      break;
    default:
      if (pError != nullptr)
        *pError = CFileException(CFileException::genericException, EINVAL, lpszFileName);
      return FALSE;
  }
  if (nOpenFlags & modeCreate) {
    flags |= O_CREAT;
    // Truncation depends on modeCreate; without it an existing file keeps its contents.
    if (!(nOpenFlags & modeNoTruncate)) flags |= O_TRUNC;
  }
  int fd;
  do {
    fd = ::open(lpszFileName == nullptr ? "" : lpszFileName, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved at once, since building the exception may change errno.
    int err = errno;
    if (pError != nullptr)
      *pError = CFileException(CFileException::OsErrorToException(err), err, lpszFileName);
    return FALSE;
  }
  m_hFile = fd;
  m_bCloseOnDelete = TRUE;
  return TRUE;
}

void CFile::ThrowOsError(int err) const {
  AfxThrowFileException(CFileException::OsErrorToException(err), err, m_strFileName);
}

// Throws on a descriptor that cannot seek, such as a pipe; CArchive::BytesLeft relies on this to
// report an unknown length.
DWORD CFile::GetPosition() const {
  off_t pos = ::lseek(m_hFile, 0, SEEK_CUR);
  if (pos < 0) ThrowOsError(errno);
  if (pos > static_cast<off_t>(UINT32_MAX))
    AfxThrowFileException(CFileException::badSeek, -1, m_strFileName);
  return static_cast<DWORD>(pos);
}

LONG CFile::Seek(LONG lOff, UINT nFrom) {
  int whence = nFrom == begin     ? SEEK_SET
               : nFrom == current ? SEEK_CUR
               : nFrom == end     ? SEEK_END
                                  : -1;
  if (whence < 0) AfxThrowFileException(CFileException::badSeek, EINVAL, m_strFileName);
  off_t pos = ::lseek(m_hFile, lOff, whence);
  if (pos < 0) ThrowOsError(errno);
  if (pos > static_cast<off_t>(LONG_MAX))
    AfxThrowFileException(CFileException::badSeek, -1, m_strFileName);
  return static_cast<LONG>(pos);
}

DWORD CFile::GetLength() const {
  struct stat st;
  if (::fstat(m_hFile, &st) != 0) ThrowOsError(errno);
  if (st.st_size > static_cast<off_t>(UINT32_MAX))
    AfxThrowFileException(CFileException::badSeek, -1, m_strFileName);
  return static_cast<DWORD>(st.st_size);
}

void CFile::SetLength(DWORD dwNewLen) {
  int rc;
  do {
    rc = ::ftruncate(m_hFile, static_cast<off_t>(dwNewLen));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) ThrowOsError(errno);
}

// Returns fewer than nCount bytes only at the end of the data; a pipe that delivers 100 bytes at a
// time is read until the request is filled.
UINT CFile::Read(void* lpBuf, UINT nCount) {
  UINT done = 0;
  BYTE* out = static_cast<BYTE*>(lpBuf);
  while (done < nCount) {
    ssize_t n = ::read(m_hFile, out + done, nCount - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowOsError(errno);
    }
    if (n == 0) break;
    done += static_cast<UINT>(n);
  }
  return done;
}

void CFile::Write(const void* lpBuf, UINT nCount) {
  UINT done = 0;
  const BYTE* in = static_cast<const BYTE*>(lpBuf);
  while (done < nCount) {
    // Continues after a partial write: if 600 of 1000 bytes were taken, the next call offers the
    // last 400.
    ssize_t n = ::write(m_hFile, in + done, nCount - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowOsError(errno);
    }
    // Without this, a write that accepts nothing would repeat forever.
    if (n == 0) AfxThrowFileException(CFileException::diskFull, ENOSPC, m_strFileName);
    done += static_cast<UINT>(n);
  }
}

void CFile::Flush() {
  if (m_hFile == hFileNull) return;
  // EINVAL and EROFS mean the descriptor does not support syncing, as with a pipe, so they are not
  // treated as failures.
  if (::fsync(m_hFile) != 0 && errno != EINVAL && errno != EROFS) ThrowOsError(errno);
}

void CFile::Close() {
  int fd = m_hFile;
  BOOL own = m_bCloseOnDelete;
  // Cleared before closing, so if an error is thrown the destructor does not close the same number
  // again, which may by then belong to another file.
  m_hFile = hFileNull;
  m_bCloseOnDelete = FALSE;
  // close() is not retried on EINTR: the descriptor is gone either way.
  if (fd != hFileNull && own && ::close(fd) != 0 && errno != EINTR) ThrowOsError(errno);
}

// Ignores the result of close and so does not throw, which lets the destructor use it.
void CFile::Abort() {
  if (m_hFile != hFileNull && m_bCloseOnDelete) ::close(m_hFile);
  m_hFile = hFileNull;
  m_bCloseOnDelete = FALSE;
}

CString CFile::GetFileName() const {
  int slash = m_strFileName.ReverseFind('/');
  return slash < 0 ? m_strFileName : m_strFileName.Mid(slash + 1);
}
