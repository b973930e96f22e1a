// CClipElementList: the element list of one element type as the exchange
// object's tables hold it. It is a CPtrArray of CClipElement* like any other,
// plus an index of the (element id, second id) pairs it holds, so that the
// duplicate test of an add costs one lookup instead of a walk of the list.
//
// The index must answer exactly what the walk from index 0 answers. Every
// record of the list is in it, and a record on the probe path is confirmed
// with CSqlNumber::operator==, so an answer is only as good as the index is
// current: it is trusted only while nobody else can have touched the list. The index is
// rebuilt when the array changed size or last entry behind its back. Once
// the list has been handed out (to a host through FindOrCreateTypeLists or
// as records of a query), the host may replace entries or edit ids in place
// at any later time, which no index can see; from then on every duplicate
// test is the walk itself. Appends through the exchange to a list that was
// never handed out (every AddElement, every read) stay O(1) amortised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/afx/collections.h"
#include "tqbsvc/elements.h"

// Asks for the cache lines of a record that a walk over a list reads or
// frees: from the allocator's word before it to the start of its name,
// which covers the five numbers. Walks over lists of tens of thousands of
// records, which no cache holds, call it a few records ahead of the one
// they are at.
inline void TqbPrefetchRecord(const void* record) {
  if (record == nullptr) return;
  const char* begin = static_cast<const char*>(record) - 16;
  const char* name = static_cast<const CClipElement*>(record)->GetTypeName();
  for (const char* p = begin; p < name; p += 64) __builtin_prefetch(p);
  __builtin_prefetch(name);
}
// Asks for what freeing a record reads first: the allocator's word before
// it and the record's first line (its class's table).
inline void TqbPrefetchRecordToFree(const void* record) {
  if (record == nullptr) return;
  __builtin_prefetch(static_cast<const char*>(record) - 16);
  __builtin_prefetch(record);
}
// New records: the allocator hands out blocks of one size one after
// another, a fixed stride apart, and writing a record into a block that is
// not in the cache waits on memory line by line. Told of each new record,
// this asks for the lines of the block two strides on, for writing; while
// the blocks come at no steady stride it asks for nothing. A wrong guess
// costs one fetch and nothing else: a prefetch never faults.
class TqbRecordStream {
 public:
  void Made(const void* record) {
    const auto at = reinterpret_cast<std::uintptr_t>(record);
    const std::uintptr_t last = m_last;
    m_last = at;
    // The next block of a run lies one record and the allocator's words on.
    if (at <= last || at - last >= 2 * sizeof(CClipElement)) return;
    // From the allocator's word before the block two on to that block's end.
    const std::uintptr_t next = at + 2 * (at - last) - 16;
    for (std::uintptr_t line = 0; line < sizeof(CClipElement) + 16; line += 64)
      __builtin_prefetch(reinterpret_cast<const void*>(next + line), 1);
  }

 private:
  std::uintptr_t m_last = 0;
};
// How many records ahead a walk asks for.
constexpr int kTqbPrefetchAhead = 8;

class CClipElementList : public CPtrArray {
 public:
  // The index of the first listed record whose element id and second id
  // equal those of record (operator==, two NULLs equal), or -1.
  // hash is PairHash(record), made once for the test and the append.
  int FindDuplicate(const CClipElement& record, std::uint32_t hash);
  // Appends record (which this list now owns) and indexes it.
  void AppendRecord(CClipElement* record, std::uint32_t hash);
  // The list (or a record in it) is in a host's hands from now on.
  void MarkHandedOut() { m_bHandedOut = true; }
  // Makes room for n more records.
  void Reserve(int n);

  // Equal numbers give equal hashes.
  static std::uint32_t PairHash(const CClipElement& record);

 private:
  bool IndexCurrent() const;
  void Rebuild();
  int LinearFind(const CClipElement& record) const;

  // Open addressing on the 32-bit pair hash (power-of-two size, linear
  // probing, at most 3/4 full), each slot a record's hash and index: eight
  // bytes, and growing never reads a record again.
  struct Slot {
    std::uint32_t hash;
    int index;  // -1: empty
  };
  void Insert(std::uint32_t hash, int index);
  // The index of a record equal to record (pair hash given), or -1.
  int Lookup(const CClipElement& record, std::uint32_t hash) const;
  void Grow(std::size_t entries);
  std::vector<Slot> m_slots;
  std::size_t m_nUsed = 0;
  int m_nIndexed = 0;
  void* m_pLastIndexed = nullptr;
  bool m_bHandedOut = false;
};
