// The class library's collections, as the system uses them.
//
// Contract the system relies on:
//  - CPtrList: a doubly linked list of void*. POSITION values stay valid
//    until their node is removed; GetNext returns the element at pos and
//    moves pos to the next node (null after the tail). AddTail/AddHead
//    return the new node's position. The block size is accepted and kept;
//    nodes are allocated one by one.
//  - CPtrArray, CStringArray, CDWordArray: growable arrays; GetAt/SetAt with
//    an index outside 0..GetSize()-1 is a caller error and is bounds-checked
//    here (GetAt returns a default value, SetAt does nothing) rather than
//    touching memory outside the array.
//  - CStringArray::Serialize writes and reads the counted string list: WORD
//    count below 0xFFFF, else WORD 0xFFFF and a DWORD count, then the strings.
//    Reading replaces the array's contents.
//  - CMapStringToOb: a map of text keys to CObject*; keys compare as bytes.
//    GetStartPosition/GetNextAssoc enumerate every key once, in the order
//    the keys were first added (no caller may rely on an order). The map
//    does not own its values.
//  - Every collection is a CObject, so a CMapStringToOb can hold arrays.
#pragma once

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/afx/cobject.h"
#include "platform/afx/cstring.h"

class TQB_API CPtrList : public CObject {
 public:
  explicit CPtrList(int nBlockSize = 10);
  ~CPtrList() override;
  CPtrList(const CPtrList&) = delete;
  CPtrList& operator=(const CPtrList&) = delete;

  int GetCount() const { return m_nCount; }
  int GetSize() const { return m_nCount; }
  BOOL IsEmpty() const { return m_nCount == 0 ? TRUE : FALSE; }
  int GetBlockSize() const { return m_nBlockSize; }

  void*& GetHead();
  void* GetHead() const;
  void*& GetTail();
  void* GetTail() const;
  void* RemoveHead();
  void* RemoveTail();
  POSITION AddHead(void* value);
  POSITION AddTail(void* value);
  void RemoveAll();

  POSITION GetHeadPosition() const;
  POSITION GetTailPosition() const;
  void*& GetNext(POSITION& pos);
  void* GetNext(POSITION& pos) const;
  void*& GetPrev(POSITION& pos);
  void* GetPrev(POSITION& pos) const;
  void*& GetAt(POSITION pos);
  void* GetAt(POSITION pos) const;
  void SetAt(POSITION pos, void* value);
  void RemoveAt(POSITION pos);
  POSITION InsertBefore(POSITION pos, void* value);
  POSITION InsertAfter(POSITION pos, void* value);
  POSITION Find(void* value, POSITION startAfter = nullptr) const;
  POSITION FindIndex(int index) const;

 private:
  struct Node;
  static Node* N(POSITION pos);
  static POSITION P(Node* node);

  Node* m_pHead = nullptr;
  Node* m_pTail = nullptr;
  int m_nCount = 0;
  int m_nBlockSize;
};

template <typename T>
class TArrayBase : public CObject {
 public:
  int GetSize() const { return static_cast<int>(m_data.size()); }
  int GetCount() const { return GetSize(); }
  int GetUpperBound() const { return GetSize() - 1; }
  BOOL IsEmpty() const { return m_data.empty() ? TRUE : FALSE; }
  void SetSize(int newSize, int /*growBy*/ = -1) {
    m_data.resize(static_cast<size_t>(newSize < 0 ? 0 : newSize));
  }
  void RemoveAll() { m_data.clear(); }
  void FreeExtra() { m_data.shrink_to_fit(); }

  T GetAt(int index) const { return InRange(index) ? m_data[static_cast<size_t>(index)] : T(); }
  void SetAt(int index, const T& value) {
    if (InRange(index)) m_data[static_cast<size_t>(index)] = value;
  }
  void SetAtGrow(int index, const T& value) {
    if (index < 0) return;
    if (index >= GetSize()) m_data.resize(static_cast<size_t>(index) + 1);
    m_data[static_cast<size_t>(index)] = value;
  }
  // REQUIRES: 0 <= index < GetSize().
  T& ElementAt(int index) { return m_data.at(static_cast<size_t>(index)); }
  T& operator[](int index) { return ElementAt(index); }
  T operator[](int index) const { return GetAt(index); }
  int Add(const T& value) {
    m_data.push_back(value);
    return GetSize() - 1;
  }
  void InsertAt(int index, const T& value, int count = 1) {
    if (index < 0 || count <= 0) return;
    if (index > GetSize()) m_data.resize(static_cast<size_t>(index));
    m_data.insert(m_data.begin() + index, static_cast<size_t>(count), value);
  }
  void RemoveAt(int index, int count = 1) {
    if (!InRange(index) || count <= 0) return;
    int end = std::min(GetSize(), index + count);
    m_data.erase(m_data.begin() + index, m_data.begin() + end);
  }
  T* GetData() { return m_data.data(); }
  const T* GetData() const { return m_data.data(); }

 protected:
  bool InRange(int index) const { return index >= 0 && index < GetSize(); }
  std::vector<T> m_data;
};

class TQB_API CPtrArray : public TArrayBase<void*> {};

class TQB_API CDWordArray : public TArrayBase<DWORD> {};

class TQB_API CStringArray : public TArrayBase<CString> {
 public:
  // The counted string list (see the contract above); defined with CArchive.
  void Serialize(CArchive& ar) override;
};

class TQB_API CMapStringToOb : public CObject {
 public:
  explicit CMapStringToOb(int nBlockSize = 10);
  ~CMapStringToOb() override;
  CMapStringToOb(const CMapStringToOb&) = delete;
  CMapStringToOb& operator=(const CMapStringToOb&) = delete;

  int GetCount() const { return static_cast<int>(m_index.size()); }
  int GetSize() const { return GetCount(); }
  BOOL IsEmpty() const { return m_index.empty() ? TRUE : FALSE; }

  BOOL Lookup(const char* key, CObject*& value) const;
  CObject*& operator[](const char* key);
  void SetAt(const char* key, CObject* value);
  BOOL RemoveKey(const char* key);
  void RemoveAll();

  POSITION GetStartPosition() const;
  void GetNextAssoc(POSITION& pos, CString& key, CObject*& value) const;

 private:
  struct Assoc {
    CString key;
    CObject* value = nullptr;
    Assoc* prev = nullptr;
    Assoc* next = nullptr;
  };
  Assoc* Insert(const char* key);

  // Enumeration order is first insertion; the hash index finds a key.
  Assoc* m_pHead = nullptr;
  Assoc* m_pTail = nullptr;
  std::unordered_map<std::string, Assoc*> m_index;
  int m_nBlockSize;
};
