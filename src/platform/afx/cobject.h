// CObject: the root of the class library's object tree, as the system uses it.
//
// Contract the system relies on:
//  - Five virtual slots, in this order: GetRuntimeClass, the destructor,
//    Serialize, AssertValid, Dump. Records and the exchange object derive
//    from CObject and are deleted through a CObject* (the destructor chain
//    runs whole).
//  - GetRuntimeClass returns CObject's own run-time class unless a class
//    declares one of its own (the system's classes do not).
//  - Serialize, AssertValid and Dump do nothing in CObject.
#pragma once

#include "platform/export.h"
#include "platform/types.h"

class CArchive;
class CDumpContext;
class CObject;

struct TQB_API CRuntimeClass {
  const char* m_lpszClassName;
  int m_nObjectSize;
  const CRuntimeClass* m_pBaseClass;

  // True when this class is pBase or derives from it.
  BOOL IsDerivedFrom(const CRuntimeClass* pBase) const;
};

// A diagnostic output stream; the system only passes it through.
class TQB_API CDumpContext {
 public:
  virtual ~CDumpContext() = default;
};

class TQB_API CObject {
 public:
  virtual CRuntimeClass* GetRuntimeClass() const;
  virtual ~CObject();
  virtual void Serialize(CArchive& ar);
  virtual void AssertValid() const;
  virtual void Dump(CDumpContext& dc) const;

  BOOL IsKindOf(const CRuntimeClass* pClass) const;

  static CRuntimeClass classCObject;

 protected:
  CObject() = default;
  CObject(const CObject&) = default;
  CObject& operator=(const CObject&) = default;
};

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)
