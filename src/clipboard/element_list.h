// CClipElementList: the element list of one element type as the exchange
// object's tables hold it. It is a CPtrArray of CClipElement* like any other,
// plus an index of the (element id, second id) pairs it holds, so that the
// duplicate test of an add costs one lookup instead of a walk of the list.
//
// The index only ever narrows the walk: a candidate it finds is confirmed
// with CSqlNumber::operator==, and whenever the array was changed behind the
// index's back (another caller appending, clearing or replacing entries) the
// index is rebuilt from the array before it is trusted again.
#pragma once

#include <string>
#include <unordered_map>

#include "platform/afx/collections.h"
#include "tqbsvc/elements.h"

class CClipElementList : public CPtrArray {
 public:
  // The index of the first listed record whose element id and second id
  // equal those of record (operator==, two NULLs equal), or -1.
  int FindDuplicate(const CClipElement& record);
  // Appends record (which this list now owns) and indexes it.
  void AppendRecord(CClipElement* record);

  // The index key of a pair of ids: equal numbers give equal keys.
  static std::string PairKey(const CClipElement& record);

 private:
  bool IndexCurrent() const;
  void Rebuild();
  int LinearFind(const CClipElement& record) const;

  std::unordered_map<std::string, int> m_first;  // key -> first index
  int m_nIndexed = 0;
  void* m_pLastIndexed = nullptr;
};
