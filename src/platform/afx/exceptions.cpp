/*
 * Exceptions travel as pointers, and the code that catches one ends its life through Delete(),
 * since the language frees only the pointer. A guard registers the caught object on a per-thread
 * chain and deletes it when the guard goes out of scope. Delete() clears that object from the
 * guards on the chain first, so an explicit call inside a catch block and the guard's own cleanup
 * do not free it twice. Descriptions are picked from tables by cause code, and GetErrorMessage
 * copies them into the caller's buffer.
 */
#include "platform/afx/exceptions.h"

#include <cerrno>
#include <cstring>

// Each descriptor stores only the address of its base descriptor, so the order in which source
// files are initialised does not matter.
CRuntimeClass CException::classCException = {"CException", static_cast<int>(sizeof(CException)),
                                             &CObject::classCObject};
CRuntimeClass CMemoryException::classCMemoryException = {
    "CMemoryException", static_cast<int>(sizeof(CMemoryException)), &CException::classCException};
CRuntimeClass CResourceException::classCResourceException = {
    "CResourceException", static_cast<int>(sizeof(CResourceException)),
    &CException::classCException};
CRuntimeClass CArchiveException::classCArchiveException = {
    "CArchiveException", static_cast<int>(sizeof(CArchiveException)), &CException::classCException};
CRuntimeClass CFileException::classCFileException = {
    "CFileException", static_cast<int>(sizeof(CFileException)), &CException::classCException};

CException::CException(BOOL bAutoDelete) : m_bAutoDelete(bAutoDelete) {}
CException::~CException() = default;
CRuntimeClass* CException::GetRuntimeClass() const {
  return &classCException;
}

namespace {
// The chain is per thread because it mirrors the nesting of catch blocks on one stack.
thread_local AfxCatchGuard* t_innermostGuard = nullptr;
}  // namespace

// Pushes this guard on the chain. Guards must be destroyed in reverse order of construction, as
// scoped locals are, or the chain would point at dead guards.
AfxCatchGuard::AfxCatchGuard(CException* e) : m_e(e), m_pOuter(t_innermostGuard) {
  t_innermostGuard = this;
}

AfxCatchGuard::~AfxCatchGuard() {
  // The guard leaves the chain before deleting, so the walk in Delete() starts at the outer
  // guards. A null m_e means the object was already deleted inside the block.
  t_innermostGuard = m_pOuter;
  if (m_e != nullptr) m_e->Delete();
}

void CException::Delete() {
  // Whatever CATCH block holds this object must not free it again.
  for (AfxCatchGuard* g = t_innermostGuard; g != nullptr; g = g->m_pOuter) {
    // The walk continues after a match, because an exception rethrown and caught again inside a
    // catch block is held by both the inner and the outer guard.
    if (g->m_e == this) g->m_e = nullptr;
  }
  // The object may be gone after this line, so nothing may touch it afterwards. Objects built with
  // FALSE stay alive.
  if (m_bAutoDelete) delete this;
}

// Returns FALSE only when there is no buffer to fill; a text that had to be cut still returns
// TRUE. The help context is set to 0 in either case.
BOOL CException::GetErrorMessage(LPTSTR lpszError, UINT nMaxError, UINT* pnHelpContext) const {
  if (pnHelpContext != nullptr) *pnHelpContext = 0;
  if (lpszError == nullptr || nMaxError == 0) return FALSE;
  CString text;
  try {
    text = Describe();
  } catch (const std::bad_alloc&) {
    // Describing the failure must not fail in turn; an empty text will do.
  }
  size_t n = static_cast<size_t>(text.GetLength());
  // One byte is kept for the terminator, and the zero check above stops nMaxError - 1 from
  // wrapping. With nMaxError 8, "Out of memory." is cut to its first 7 characters.
  if (n > nMaxError - 1) n = nMaxError - 1;
  std::memcpy(lpszError, text.GetString(), n);
  lpszError[n] = '\0';
  return TRUE;
}

CString CException::Describe() const {
  return "An unknown error occurred.";
}

CRuntimeClass* CMemoryException::GetRuntimeClass() const {
  return &classCMemoryException;
}
CString CMemoryException::Describe() const {
  return "Out of memory.";
}

CRuntimeClass* CResourceException::GetRuntimeClass() const {
  return &classCResourceException;
}
CString CResourceException::Describe() const {
  return "A required resource was unavailable.";
}

CArchiveException::CArchiveException(int cause, LPCTSTR lpszArchiveName)
    : m_cause(cause), m_strFileName(lpszArchiveName) {}
CRuntimeClass* CArchiveException::GetRuntimeClass() const {
  return &classCArchiveException;
}

// m_cause indexes the table directly, so the texts must stay in the order of the cause values. A
// value outside the table falls back to the generic text. Cause 3 with the name a.dat gives the
// end-of-file text followed by " (a.dat)"; an empty name adds nothing.
CString CArchiveException::Describe() const {
  static const char* const kTexts[] = {
      "No error occurred.",
      "An unknown error occurred while accessing an archive.",
      "An attempt was made to write to an archive opened for loading.",
      "An unexpected end of file was encountered while reading an archive.",
      "An attempt was made to read from an archive opened for storing.",
      "The archive has an invalid format.",
      "The archive contained an unexpected object.",
      "The archive contained an unsupported schema.",
  };
  CString text = (m_cause >= 0 && m_cause < static_cast<int>(sizeof kTexts / sizeof kTexts[0]))
                     ? kTexts[m_cause]
                     : kTexts[generic];
  if (!m_strFileName.IsEmpty()) text += CString(" (") + m_strFileName + ")";
  return text;
}

CFileException::CFileException(int cause, LONG lOsError, LPCTSTR lpszFileName)
    : m_cause(cause), m_lOsError(lOsError), m_strFileName(lpszFileName) {}
CRuntimeClass* CFileException::GetRuntimeClass() const {
  return &classCFileException;
}

// Several errno values share one cause, so the mapping cannot be reversed; m_lOsError is what
// keeps the exact code.
int CFileException::OsErrorToException(LONG lOsError) {
  switch (lOsError) {
    case 0:
      return none;
    case ENOENT:
      return fileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return badPath;
    case EMFILE:
    case ENFILE:
      return tooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return accessDenied;
    case EBADF:
      return invalidFile;
    case EBUSY:
      return removeCurrentDir;
    case ESPIPE:
    // EINVAL becomes badSeek whichever system call reported it.
    case EINVAL:
      return badSeek;
    case EIO:
      return hardIO;
    case ETXTBSY:
      return sharingViolation;
    case EAGAIN:
    case EDEADLK:
      return lockViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return diskFull;
    default:
      return genericException;
  }
}

// Builds the text in up to three parts: the cause, the file name, the system's message. On Linux,
// cause 2 with a.txt and ENOENT gives "The file could not be located. (a.txt) [No such file or
// directory]".
CString CFileException::Describe() const {
  static const char* const kTexts[] = {
      "No error occurred.",
      "An unspecified error occurred while accessing a file.",
      "The file could not be located.",
      "All or part of the path is invalid.",
      "Too many files are open.",
      "Access to the file was denied.",
      "An invalid file handle was used.",
      "The current working directory cannot be removed.",
      "There are no more directory entries.",
      "An error occurred while setting the file position.",
      "A hardware error occurred while accessing the file.",
      "A sharing violation occurred while accessing the file.",
      "A locking violation occurred while accessing the file.",
      "The disk is full.",
      "The end of the file was reached unexpectedly.",
  };
  CString text = (m_cause >= 0 && m_cause < static_cast<int>(sizeof kTexts / sizeof kTexts[0]))
                     ? kTexts[m_cause]
                     : kTexts[genericException];
  if (!m_strFileName.IsEmpty()) text += CString(" (") + m_strFileName + ")";
  if (m_lOsError > 0) {
    CString os;
    // strerror may reuse its buffer on a later call, so its text is copied into a string at once.
    os.Format(" [%s]", std::strerror(m_lOsError));
    text += os;
  }
  return text;
}

void AfxThrowMemoryException() {
  // When memory is so short that the exception object itself cannot be
  // allocated, a static one (which Delete() leaves alone) stands in.
  static CMemoryException s_outOfMemory(FALSE);
  // Plain new would throw std::bad_alloc here, and handlers waiting for a CMemoryException pointer
  // would miss it; the nothrow form returns null instead.
  CMemoryException* e = new (std::nothrow) CMemoryException();
  if (e == nullptr) e = &s_outOfMemory;
  throw e;
}

void AfxThrowResourceException() {
  throw new CResourceException();
}

void AfxThrowArchiveException(int cause, LPCTSTR lpszArchiveName) {
  throw new CArchiveException(cause, lpszArchiveName);
}

// The cause and the system code are stored as given, without deriving one from the other; a caller
// holding only an errno value can get the cause from OsErrorToException.
void AfxThrowFileException(int cause, LONG lOsError, LPCTSTR lpszFileName) {
  throw new CFileException(cause, lOsError, lpszFileName);
}
