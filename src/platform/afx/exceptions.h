// The class library's exceptions and its TRY/CATCH macros, as the system uses
// them.
//
// Contract the system relies on:
//  - Class-library exceptions travel as pointers to heap objects derived from
//    CException (itself a CObject). The AfxThrow... functions allocate one and
//    throw the pointer; CATCH(CException, e) catches every one of them.
//  - A CATCH block owns the exception it caught: when the block is left
//    normally, or by another exception, the object is freed with Delete()
//    (an explicit e->Delete() inside the block is harmless: it frees the
//    object once).
//    THROW_LAST() re-throws it and hands the ownership on to the next handler.
//  - A std::bad_alloc raised anywhere inside a TRY block arrives at the CATCH
//    blocks as a CMemoryException, so out-of-memory is caught like any other
//    class-library failure. The stand-ins (files, archives) turn their own
//    allocation failures into CMemoryException before they leave them.
//  - Code that catches a class-library exception without the macros
//    (catch (CException* e)) must call e->Delete(), never delete e: the
//    memory exception thrown when even the exception object cannot be
//    allocated is a static one, and Delete() knows not to free it.
//  - GetErrorMessage writes a zero-terminated text of at most nMaxError bytes.
//  - Macros: TRY { ... } CATCH(class, e) { ... } AND_CATCH(class, e) { ... }
//    END_CATCH, and the CATCH_ALL(e) / AND_CATCH_ALL(e) / END_CATCH_ALL forms;
//    THROW(e) throws an exception pointer, THROW_LAST() re-throws the caught
//    one from inside a CATCH block. Handlers are tried in order and match by
//    run-time class (IsKindOf), whatever static type the pointer was thrown
//    with; an exception that no handler takes leaves the TRY block unchanged.
//  REQUIRES: THROW_LAST() is used only inside a CATCH/AND_CATCH block.
#pragma once

#include <new>

#include "platform/afx/cobject.h"
#include "platform/afx/cstring.h"
#include "platform/export.h"
#include "platform/types.h"

class TQB_API CException : public CObject {
 public:
  // bAutoDelete FALSE marks an object that Delete() must not free (a static).
  explicit CException(BOOL bAutoDelete = TRUE);
  ~CException() override;

  CRuntimeClass* GetRuntimeClass() const override;
  static CRuntimeClass classCException;

  // Frees the object unless it is not to be freed; the usual way to dispose
  // of a caught exception.
  void Delete();

  // Writes a description of the failure into lpszError (at most nMaxError
  // bytes with the terminating zero) and returns TRUE; FALSE when the buffer
  // is null or empty. *pnHelpContext, when given, is set to 0.
  virtual BOOL GetErrorMessage(LPTSTR lpszError, UINT nMaxError,
                               UINT* pnHelpContext = nullptr) const;

  BOOL m_bAutoDelete;

 protected:
  // The text GetErrorMessage writes; derived classes describe their cause.
  virtual CString Describe() const;
};

class TQB_API CMemoryException : public CException {
 public:
  explicit CMemoryException(BOOL bAutoDelete = TRUE) : CException(bAutoDelete) {}
  CRuntimeClass* GetRuntimeClass() const override;
  static CRuntimeClass classCMemoryException;

 protected:
  CString Describe() const override;
};

class TQB_API CResourceException : public CException {
 public:
  CResourceException() = default;
  CRuntimeClass* GetRuntimeClass() const override;
  static CRuntimeClass classCResourceException;

 protected:
  CString Describe() const override;
};

class TQB_API CArchiveException : public CException {
 public:
  enum { none, generic, readOnly, endOfFile, writeOnly, badIndex, badClass, badSchema };

  explicit CArchiveException(int cause = none, LPCTSTR lpszArchiveName = nullptr);
  CRuntimeClass* GetRuntimeClass() const override;
  static CRuntimeClass classCArchiveException;

  int m_cause;
  CString m_strFileName;

 protected:
  CString Describe() const override;
};

class TQB_API CFileException : public CException {
 public:
  enum {
    none,
    genericException,
    fileNotFound,
    badPath,
    tooManyOpenFiles,
    accessDenied,
    invalidFile,
    removeCurrentDir,
    directoryFull,
    badSeek,
    hardIO,
    sharingViolation,
    lockViolation,
    diskFull,
    endOfFile
  };

  explicit CFileException(int cause = none, LONG lOsError = -1, LPCTSTR lpszFileName = nullptr);
  CRuntimeClass* GetRuntimeClass() const override;
  static CRuntimeClass classCFileException;

  // The cause that best describes an errno value.
  static int OsErrorToException(LONG lOsError);

  int m_cause;
  LONG m_lOsError;
  CString m_strFileName;

 protected:
  CString Describe() const override;
};

[[noreturn]] TQB_API void AfxThrowMemoryException();
[[noreturn]] TQB_API void AfxThrowResourceException();
[[noreturn]] TQB_API void AfxThrowArchiveException(int cause, LPCTSTR lpszArchiveName = nullptr);
[[noreturn]] TQB_API void AfxThrowFileException(int cause, LONG lOsError = -1,
                                                LPCTSTR lpszFileName = nullptr);

// Owns the exception of one CATCH block: frees it when the block is left,
// unless THROW_LAST handed it on. Guards of one thread form a chain, so that
// an e->Delete() written inside the block (the idiom of hand-written catch
// clauses) frees the object once and the guard then leaves it alone.
class TQB_API AfxCatchGuard {
 public:
  explicit AfxCatchGuard(CException* e);
  ~AfxCatchGuard();
  AfxCatchGuard(const AfxCatchGuard&) = delete;
  AfxCatchGuard& operator=(const AfxCatchGuard&) = delete;
  void Keep() { m_e = nullptr; }

 private:
  friend class CException;
  CException* m_e;
  AfxCatchGuard* m_pOuter;
};

// Handlers match by run-time class, as in the class library, so an exception
// thrown through a CException* still reaches CATCH(CArchiveException, e).
// The inner try turns an allocation failure into the class library's memory
// exception before the handlers see it.
#define TRY \
  {         \
    try {   \
      try {
#define CATCH(class_name, e)                                \
  }                                                         \
  catch (const std::bad_alloc&) {                           \
    AfxThrowMemoryException();                              \
  }                                                         \
  }                                                         \
  catch (CException * afxCaught_) {                         \
    AfxCatchGuard afxCatchGuard_(afxCaught_);               \
    if (afxCaught_->IsKindOf(RUNTIME_CLASS(class_name))) {  \
      class_name* e = static_cast<class_name*>(afxCaught_); \
      (void)e;
#define AND_CATCH(class_name, e)                              \
  }                                                           \
  else if (afxCaught_->IsKindOf(RUNTIME_CLASS(class_name))) { \
    class_name* e = static_cast<class_name*>(afxCaught_);     \
    (void)e;
#define END_CATCH \
  }               \
  else {          \
    THROW_LAST(); \
  }               \
  }               \
  }
#define CATCH_ALL(e) CATCH(CException, e)
#define AND_CATCH_ALL(e) AND_CATCH(CException, e)
#define END_CATCH_ALL END_CATCH
#define THROW(e) throw(e)
#define THROW_LAST()       \
  do {                     \
    afxCatchGuard_.Keep(); \
    throw;                 \
  } while (0)
