#include "tqbsvc/elements.h"

#include <cstring>

#include "platform/diag/diagnostics.h"

namespace {

// Copies at most CClipElement::kMaxTypeName characters of name into dest and
// terminates it; strnlen keeps an overlong source from being read past the
// first character that no longer fits.
void CopyTypeName(char* dest, const char* name) {
  size_t n = name ? ::strnlen(name, CClipElement::kMaxTypeName) : 0;
  std::memcpy(dest, name ? name : "", n);
  dest[n] = '\0';
}

void CopyOrNull(CSqlNumber& dest, const CSqlNumber* value) {
  if (value)
    dest = *value;
  else
    dest.set_null();
}

}  // namespace

CClipObject::CClipObject() = default;
CClipObject::~CClipObject() = default;

CClipElement::CClipElement() = default;

CClipElement::CClipElement(const CSqlNumber& elementId_, const CSqlNumber* secondId_,
                           const CSqlNumber& typeId_, const char* typeName_,
                           const CSqlNumber* extraNumber1_, const CSqlNumber* extraNumber2_) {
  // The name is cut below; a name that would not fit is still worth a
  // failed-line record, because the host handed us more than a record holds.
  if (typeName_ && ::strnlen(typeName_, kMaxTypeName + 1) > static_cast<size_t>(kMaxTypeName)) {
    CDxDiagnostic* diag = DxdgGetDiagnostics(0);
    if (diag && diag->IsDumping(4740)) CDxDiagnostic::DxdgDumpFailedLine("tqcclipm", __LINE__);
  }
  elementId = elementId_;
  typeId = typeId_;
  CopyTypeName(typeName, typeName_);
  CopyOrNull(secondId, secondId_);
  CopyOrNull(extraNumber1, extraNumber1_);
  CopyOrNull(extraNumber2, extraNumber2_);
}

CClipElement& CClipElement::operator=(const CClipElement& other) {
  if (this == &other) return *this;
  elementId = other.elementId;
  secondId = other.secondId;
  extraNumber1 = other.extraNumber1;
  extraNumber2 = other.extraNumber2;
  typeId = other.typeId;
  CopyTypeName(typeName, other.typeName);
  return *this;
}

CClipElement::~CClipElement() = default;

void CClipElement::SetExtraNumber1(const CSqlNumber* value) { CopyOrNull(extraNumber1, value); }
void CClipElement::SetExtraNumber2(const CSqlNumber* value) { CopyOrNull(extraNumber2, value); }

CTQbElementDefn::CTQbElementDefn() : opType(static_cast<TQbOpType>(0)) {}

CTQbElementDefn::CTQbElementDefn(const CSqlNumber& elementId_, const CSqlNumber* secondId_,
                                 const CSqlNumber* auxNumber_, const CSqlNumber& typeId_,
                                 const char* typeName_, const CSqlNumber* extraNumber1_,
                                 const CSqlNumber* extraNumber2_, TQbOpType opType_)
    : CClipElement(elementId_, secondId_, typeId_, typeName_, extraNumber1_, extraNumber2_),
      opType(opType_) {
  CopyOrNull(auxNumber, auxNumber_);
}

CTQbElementDefn& CTQbElementDefn::operator=(const CTQbElementDefn& other) {
  CClipElement::operator=(other);
  auxNumber = other.auxNumber;
  opType = other.opType;
  return *this;
}

CTQbElementDefn::~CTQbElementDefn() = default;
