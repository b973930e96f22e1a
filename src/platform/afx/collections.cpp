/*
 * Keeps untyped pointers in a linked list and objects in a string-keyed map, both built from heap
 * nodes whose head and tail pointers are null together when the container is empty. A list
 * position is the node's own address, so adding or removing other nodes leaves it usable. The map
 * records each association twice, in a linked list for enumeration and in a hash index for lookup,
 * and insertion and removal must keep the two in step. Neither container deletes what the stored
 * pointers refer to.
 */
#include "platform/afx/collections.h"

// ---- CPtrList ---------------------------------------------------------------

struct CPtrList::Node : __POSITION {
  Node* prev = nullptr;
  Node* next = nullptr;
  void* data = nullptr;
};

CPtrList::Node* CPtrList::N(POSITION pos) { return static_cast<Node*>(pos); }
POSITION CPtrList::P(Node* node) { return node; }

CPtrList::CPtrList(int nBlockSize) : m_nBlockSize(nBlockSize) {}

CPtrList::~CPtrList() { RemoveAll(); }

// The non-const form returns a reference into the node and needs a non-empty list; the const form
// gives null when empty. The same holds for GetTail.
void*& CPtrList::GetHead() { return m_pHead->data; }
void* CPtrList::GetHead() const { return m_pHead ? m_pHead->data : nullptr; }
void*& CPtrList::GetTail() { return m_pTail->data; }
void* CPtrList::GetTail() const { return m_pTail ? m_pTail->data : nullptr; }

void* CPtrList::RemoveHead() {
  if (!m_pHead) return nullptr;
  // The value is copied out first because RemoveAt deletes the node that holds it.
  void* value = m_pHead->data;
  RemoveAt(P(m_pHead));
  return value;
}

void* CPtrList::RemoveTail() {
  if (!m_pTail) return nullptr;
  void* value = m_pTail->data;
  RemoveAt(P(m_pTail));
  return value;
}

POSITION CPtrList::AddHead(void* value) {
  Node* node = new Node;
  node->data = value;
  node->next = m_pHead;
  if (m_pHead) m_pHead->prev = node; else m_pTail = node;
  m_pHead = node;
  ++m_nCount;
  return P(node);
}

POSITION CPtrList::AddTail(void* value) {
  Node* node = new Node;
  node->data = value;
  node->prev = m_pTail;
  if (m_pTail) m_pTail->next = node; else m_pHead = node;
  m_pTail = node;
  ++m_nCount;
  return P(node);
}

void CPtrList::RemoveAll() {
  Node* node = m_pHead;
  while (node) {
    Node* next = node->next;
    delete node;
    node = next;
  }
  m_pHead = m_pTail = nullptr;
  m_nCount = 0;
}

POSITION CPtrList::GetHeadPosition() const { return P(m_pHead); }
POSITION CPtrList::GetTailPosition() const { return P(m_pTail); }

// Requires a non-null pos. It moves pos on before returning, so a loop that kept the old position
// may remove that node and continue.
void*& CPtrList::GetNext(POSITION& pos) {
  Node* node = N(pos);
  pos = P(node->next);
  return node->data;
}

void* CPtrList::GetNext(POSITION& pos) const {
  Node* node = N(pos);
  pos = P(node->next);
  return node->data;
}

void*& CPtrList::GetPrev(POSITION& pos) {
  Node* node = N(pos);
  pos = P(node->prev);
  return node->data;
}

void* CPtrList::GetPrev(POSITION& pos) const {
  Node* node = N(pos);
  pos = P(node->prev);
  return node->data;
}

void*& CPtrList::GetAt(POSITION pos) { return N(pos)->data; }
void* CPtrList::GetAt(POSITION pos) const { return N(pos)->data; }
void CPtrList::SetAt(POSITION pos, void* value) { N(pos)->data = value; }

// A null position is ignored. A missing neighbour means the node was an end of the list, so
// m_pHead or m_pTail moves instead; removing the only node sets both to null.
void CPtrList::RemoveAt(POSITION pos) {
  Node* node = N(pos);
  if (!node) return;
  if (node->prev) node->prev->next = node->next; else m_pHead = node->next;
  if (node->next) node->next->prev = node->prev; else m_pTail = node->prev;
  delete node;
  --m_nCount;
}

POSITION CPtrList::InsertBefore(POSITION pos, void* value) {
  Node* at = N(pos);
  // With no position to insert before, the value goes to the head; InsertAfter likewise falls back
  // to the tail.
  if (!at) return AddHead(value);
  Node* node = new Node;
  node->data = value;
  node->next = at;
  node->prev = at->prev;
  if (at->prev) at->prev->next = node; else m_pHead = node;
  at->prev = node;
  ++m_nCount;
  return P(node);
}

POSITION CPtrList::InsertAfter(POSITION pos, void* value) {
  Node* at = N(pos);
  if (!at) return AddTail(value);
  Node* node = new Node;
  node->data = value;
  node->prev = at;
  node->next = at->next;
  if (at->next) at->next->prev = node; else m_pTail = node;
  at->next = node;
  ++m_nCount;
  return P(node);
}

// The search starts behind startAfter, so passing the last match finds the next duplicate: in a
// list A, B, A the first call gives node 0 and the second, started from it, gives node 2.
POSITION CPtrList::Find(void* value, POSITION startAfter) const {
  Node* node = startAfter ? N(startAfter)->next : m_pHead;
  for (; node; node = node->next) {
    if (node->data == value) return P(node);
  }
  return nullptr;
}

POSITION CPtrList::FindIndex(int index) const {
  if (index < 0 || index >= m_nCount) return nullptr;
  Node* node = m_pHead;
  while (index-- > 0) node = node->next;
  return P(node);
}

// ---- CMapStringToOb ---------------------------------------------------------

CMapStringToOb::CMapStringToOb(int nBlockSize) : m_nBlockSize(nBlockSize) {}

CMapStringToOb::~CMapStringToOb() { RemoveAll(); }

// A null key counts as the empty key. When the key is missing, value keeps what the caller had in
// it.
BOOL CMapStringToOb::Lookup(const char* key, CObject*& value) const {
  auto it = m_index.find(key ? key : "");
  if (it == m_index.end()) return FALSE;
  value = it->second->value;
  return TRUE;
}

// Finds the association for key or appends a new one with a null value. An existing key keeps its
// place in the enumeration order even when its value is later replaced.
CMapStringToOb::Assoc* CMapStringToOb::Insert(const char* key) {
  std::string k = key ? key : "";
  auto it = m_index.find(k);
  if (it != m_index.end()) return it->second;
  Assoc* a = new Assoc;
  a->key = CString(k);
  a->prev = m_pTail;
  if (m_pTail) m_pTail->next = a; else m_pHead = a;
  m_pTail = a;
  // The key text is moved into the index last, after a->key has taken its own copy.
  m_index.emplace(std::move(k), a);
  return a;
}

// Even a plain read through this operator adds a missing key; Lookup tests for one without
// changing the map.
CObject*& CMapStringToOb::operator[](const char* key) { return Insert(key)->value; }

void CMapStringToOb::SetAt(const char* key, CObject* value) { Insert(key)->value = value; }

BOOL CMapStringToOb::RemoveKey(const char* key) {
  auto it = m_index.find(key ? key : "");
  if (it == m_index.end()) return FALSE;
  Assoc* a = it->second;
  if (a->prev) a->prev->next = a->next; else m_pHead = a->next;
  if (a->next) a->next->prev = a->prev; else m_pTail = a->prev;
  m_index.erase(it);
  delete a;
  return TRUE;
}

void CMapStringToOb::RemoveAll() {
  for (Assoc* a = m_pHead; a;) {
    Assoc* next = a->next;
    delete a;
    a = next;
  }
  m_pHead = m_pTail = nullptr;
  m_index.clear();
}

// A position is the address of an association; the cast through __POSITION
// keeps the type opaque to callers.
POSITION CMapStringToOb::GetStartPosition() const {
  return reinterpret_cast<POSITION>(m_pHead);
}

// Requires a non-null pos, which becomes null after the last association. Since pos has already
// moved on, the caller may remove the key just returned without breaking the enumeration.
void CMapStringToOb::GetNextAssoc(POSITION& pos, CString& key, CObject*& value) const {
  Assoc* a = reinterpret_cast<Assoc*>(pos);
  key = a->key;
  value = a->value;
  pos = reinterpret_cast<POSITION>(a->next);
}
