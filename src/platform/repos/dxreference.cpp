/*
 * Assigns through the CSqlNumber base, first turning an int into a CSqlNumber.
 */
#include "platform/repos/dxreference.h"

CDXReference& CDXReference::operator=(const CSqlNumber& number) {
  CSqlNumber::operator=(number);
  return *this;
}

CDXReference& CDXReference::operator=(int value) {
  CSqlNumber::operator=(CSqlNumber(value));
  return *this;
}
