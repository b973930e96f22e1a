// CDXReference: the repository's reference number, as the system uses it.
//
// Contract the system relies on:
//  - A CSqlNumber (every number operation applies) with default construction
//    (NULL), copy construction and assignment (value and NULL state copied).
//  - Assignment from an int gives that value: `ref = 0` makes it the number
//    0, not NULL.
//  - Constructs from and assigns from any CSqlNumber.
#pragma once

#include "platform/export.h"
#include "platform/repos/sqlnumber.h"

class TQB_API CDXReference : public CSqlNumber {
 public:
  CDXReference() = default;
  CDXReference(const CDXReference&) = default;
  CDXReference(const CSqlNumber& number) : CSqlNumber(number) {}  // NOLINT(google-explicit-constructor)
  CDXReference& operator=(const CDXReference&) = default;
  CDXReference& operator=(const CSqlNumber& number);
  CDXReference& operator=(int value);
  ~CDXReference() = default;
};
