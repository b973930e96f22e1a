#include "platform/afx/globalmem.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

struct Block {
  BYTE* data = nullptr;
  SIZE_T size = 0;
  SIZE_T capacity = 0;
  UINT flags = 0;
  UINT locks = 0;
};

// Handle values are counters, not addresses: a freed handle is never handed
// out again, and nothing is dereferenced without the table saying it exists.
struct Table {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, Block> blocks;
  std::uintptr_t next = 0x10000;
};

Table& table() {
  static Table* t = new Table();  // never destroyed: blocks may be freed from static destructors
  return *t;
}

std::uintptr_t Key(HGLOBAL h) {
  return reinterpret_cast<std::uintptr_t>(h);
}

constexpr UINT kKeptFlags =
    GMEM_MOVEABLE | GMEM_NOCOMPACT | GMEM_NODISCARD | GMEM_DISCARDABLE | GMEM_DDESHARE;

}  // namespace

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
  // Room for at least one byte, so that even an empty block has an address.
  BYTE* data = static_cast<BYTE*>(std::calloc(dwBytes == 0 ? 1 : dwBytes, 1));
  if (data == nullptr) return nullptr;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::uintptr_t key = t.next;
  t.next += 16;
  try {
    t.blocks.emplace(key, Block{data, dwBytes, dwBytes == 0 ? 1 : dwBytes, uFlags & kKeptFlags, 0});
  } catch (...) {
    std::free(data);
    return nullptr;
  }
  return reinterpret_cast<HGLOBAL>(key);
}

HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.blocks.find(Key(hMem));
  if (it == t.blocks.end()) return nullptr;
  Block& b = it->second;
  if (uFlags & GMEM_MODIFY) {
    b.flags = (b.flags & ~kKeptFlags) | (uFlags & kKeptFlags);
    return hMem;
  }
  if (dwBytes > b.capacity) {
    if (b.locks > 0) return nullptr;  // a locked block keeps its address
    // Growing in proportion keeps a file written in small steps linear.
    SIZE_T want = b.capacity + b.capacity / 2;
    if (want < dwBytes || want < b.capacity) want = dwBytes;
    BYTE* data = static_cast<BYTE*>(std::realloc(b.data, want));
    if (data == nullptr && want != dwBytes) {
      want = dwBytes;
      data = static_cast<BYTE*>(std::realloc(b.data, want));
    }
    if (data == nullptr) return nullptr;
    std::memset(data + b.capacity, 0, want - b.capacity);
    b.data = data;
    b.capacity = want;
  } else if (dwBytes < b.size) {
    // Bytes cut off and later grown back read as zero, as new bytes do.
    std::memset(b.data + dwBytes, 0, b.size - dwBytes);
  }
  b.size = dwBytes;
  return hMem;
}

LPVOID GlobalLock(HGLOBAL hMem) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.blocks.find(Key(hMem));
  if (it == t.blocks.end()) return nullptr;
  if (it->second.locks < GMEM_LOCKCOUNT) ++it->second.locks;
  return it->second.data;
}

BOOL GlobalUnlock(HGLOBAL hMem) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.blocks.find(Key(hMem));
  if (it == t.blocks.end() || it->second.locks == 0) return FALSE;
  --it->second.locks;
  return it->second.locks > 0 ? TRUE : FALSE;
}

SIZE_T GlobalSize(HGLOBAL hMem) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.blocks.find(Key(hMem));
  return it == t.blocks.end() ? 0 : it->second.size;
}

UINT GlobalFlags(HGLOBAL hMem) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.blocks.find(Key(hMem));
  if (it == t.blocks.end()) return GMEM_INVALID_HANDLE;
  return (it->second.flags & (GMEM_DDESHARE | GMEM_DISCARDABLE)) | it->second.locks;
}

HGLOBAL GlobalFree(HGLOBAL hMem) {
  BYTE* data = nullptr;
  {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.blocks.find(Key(hMem));
    if (it == t.blocks.end()) return hMem;
    data = it->second.data;
    t.blocks.erase(it);
  }
  std::free(data);
  return nullptr;
}

SIZE_T TqbGlobalBlockCount() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.blocks.size();
}
