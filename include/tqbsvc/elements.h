// Element records: one repository element as the broadcast service and the
// clipboard exchange pass it around.
//
// A record names an element by its element id and a second id, its type (as
// a type id and a type name of at most 240 characters) and two optional
// numbers; the broadcast variant, CTQbElementDefn, adds one more optional
// number and an operation type. Records are plain values: lists that hold
// them keep heap copies made with new and delete them through the virtual
// destructor, so deleting through a CClipObject* or CObject* is safe.
//
// None of the classes declares run-time class information or overrides
// Serialize, AssertValid or Dump: those slots stay CObject's.
//
// REQUIRES: the reference arguments of the constructors are valid numbers.
// A null typeName is taken as the empty name; a null pointer for an optional
// number makes that number NULL.
#pragma once

#include <cstdint>

#include "platform/afx/cobject.h"
#include "platform/export.h"
#include "platform/repos/sqlnumber.h"

// What happened to an element. 4 marks an entry of the selection list; every
// other value is the host's own vocabulary and travels unchanged. In a
// broadcast message it takes two decimal digits, so values lie in 0..99.
enum TQbOpType : std::int32_t {
  TQbOpSelect = 4,
};

// Common base of the element records and of the clipboard exchange object.
class TQB_API CClipObject : public CObject {
 public:
  CClipObject();
  CClipObject(const CClipObject&) = default;
  CClipObject& operator=(const CClipObject&) = default;
  ~CClipObject() override;
};

class TQB_API CClipElement : public CClipObject {
 public:
  // Longest type name a record holds; longer names are cut to this length
  // and reported as a failed diagnostic check.
  static constexpr int kMaxTypeName = 240;

  // All five numbers NULL, the type name empty.
  CClipElement();
  CClipElement(const CSqlNumber& elementId, const CSqlNumber* secondId, const CSqlNumber& typeId,
               const char* typeName, const CSqlNumber* extraNumber1,
               const CSqlNumber* extraNumber2);
  CClipElement(const CClipElement& other) = default;
  CClipElement& operator=(const CClipElement& other);
  ~CClipElement() override;

  void SetExtraNumber1(const CSqlNumber* value);
  void SetExtraNumber2(const CSqlNumber* value);

  // Each accessor gives the field itself, so a caller may change it.
  CSqlNumber* GetElementId() { return &elementId; }
  CSqlNumber* GetSecondId() { return &secondId; }
  CSqlNumber* GetExtraNumber1() { return &extraNumber1; }
  CSqlNumber* GetExtraNumber2() { return &extraNumber2; }
  CSqlNumber* GetTypeId() { return &typeId; }
  char* GetTypeName() { return typeName; }
  const CSqlNumber* GetElementId() const { return &elementId; }
  const CSqlNumber* GetSecondId() const { return &secondId; }
  const CSqlNumber* GetExtraNumber1() const { return &extraNumber1; }
  const CSqlNumber* GetExtraNumber2() const { return &extraNumber2; }
  const CSqlNumber* GetTypeId() const { return &typeId; }
  const char* GetTypeName() const { return typeName; }

 protected:
  CSqlNumber elementId;
  CSqlNumber secondId;
  CSqlNumber extraNumber1;
  CSqlNumber extraNumber2;
  CSqlNumber typeId;
  char typeName[kMaxTypeName + 1] = {};
};

// The element record of the broadcast service. The constructor's argument
// order (element id, second id, aux number, type id, type name, extra 1,
// extra 2, operation type) is the order of the service's list operations.
class TQB_API CTQbElementDefn : public CClipElement {
 public:
  // All six numbers NULL, the type name empty, operation type 0.
  CTQbElementDefn();
  CTQbElementDefn(const CSqlNumber& elementId, const CSqlNumber* secondId,
                  const CSqlNumber* auxNumber, const CSqlNumber& typeId, const char* typeName,
                  const CSqlNumber* extraNumber1, const CSqlNumber* extraNumber2,
                  TQbOpType opType);
  CTQbElementDefn(const CTQbElementDefn& other) = default;
  CTQbElementDefn& operator=(const CTQbElementDefn& other);
  ~CTQbElementDefn() override;

  CSqlNumber* GetAuxNumber() { return &auxNumber; }
  const CSqlNumber* GetAuxNumber() const { return &auxNumber; }
  TQbOpType GetOpType() const { return opType; }
  // For readers that fill a record field by field (the message reader).
  void SetOpType(TQbOpType value) { opType = value; }

 protected:
  CSqlNumber auxNumber;
  TQbOpType opType;
};
