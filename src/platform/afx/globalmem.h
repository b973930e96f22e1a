// Global memory blocks (HGLOBAL), as the clipboard payloads travel in them.
//
// Contract the system relies on:
//  - A block knows its size: GlobalSize returns the size last asked for by
//    GlobalAlloc or GlobalReAlloc, so a block handed over by a shared file
//    tells its reader exactly how many payload bytes it holds.
//  - A handle is looked up in a process-wide table; a null, stale (freed) or
//    foreign handle fails cleanly: GlobalSize 0, GlobalLock null, GlobalFree
//    returns the handle, GlobalFlags GMEM_INVALID_HANDLE. Handles are never
//    reused within a process, so a stale handle never reaches a newer block.
//  - GlobalLock returns the block's bytes and counts the lock; the address
//    stays valid until the matching GlobalUnlock. While a block is locked,
//    GlobalReAlloc does not move it: a change that needs more room than the
//    block already has fails (null). A free of a locked block frees it.
//  - GMEM_ZEROINIT zero-fills a new block, and the bytes a GlobalReAlloc adds.
//    Without it the added bytes are unspecified (here: zero as well).
//  - Allocation failure returns null (no exception); callers that need an
//    exception turn it into CMemoryException.
//  - Every function is thread-safe. Two threads locking one block share it.
#pragma once

#include <cstddef>

#include "platform/export.h"
#include "platform/types.h"

using SIZE_T = std::size_t;

struct HGLOBAL__;
using HGLOBAL = HGLOBAL__*;

constexpr UINT GMEM_FIXED = 0x0000;
constexpr UINT GMEM_MOVEABLE = 0x0002;
constexpr UINT GMEM_NOCOMPACT = 0x0010;
constexpr UINT GMEM_NODISCARD = 0x0020;
constexpr UINT GMEM_ZEROINIT = 0x0040;
constexpr UINT GMEM_MODIFY = 0x0080;
constexpr UINT GMEM_DISCARDABLE = 0x0100;
constexpr UINT GMEM_NOT_BANKED = 0x1000;
constexpr UINT GMEM_SHARE = 0x2000;
constexpr UINT GMEM_DDESHARE = 0x2000;
constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;
constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
// GlobalFlags: the low byte holds the lock count.
constexpr UINT GMEM_LOCKCOUNT = 0x00FF;
constexpr UINT GMEM_INVALID_HANDLE = 0x8000;

// A new block of dwBytes bytes (0 is allowed), or null when memory is short.
TQB_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// Resizes the block, keeping its first min(old, new) bytes. Returns hMem
// (handles do not change) or null on failure, leaving the block as it was.
// With GMEM_MODIFY only the flags change and dwBytes is ignored.
TQB_API HGLOBAL GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
TQB_API LPVOID GlobalLock(HGLOBAL hMem);
// TRUE while the block stays locked, FALSE when this call released the last
// lock or the handle is not valid.
TQB_API BOOL GlobalUnlock(HGLOBAL hMem);
TQB_API SIZE_T GlobalSize(HGLOBAL hMem);
// GMEM_DDESHARE and GMEM_DISCARDABLE as the block was allocated, with the
// lock count in the low byte, or GMEM_INVALID_HANDLE.
TQB_API UINT GlobalFlags(HGLOBAL hMem);
// Null on success; the handle itself when it was not a valid block.
TQB_API HGLOBAL GlobalFree(HGLOBAL hMem);

// How many blocks are allocated in this process: lets tests see that a block
// handed over is freed exactly once.
TQB_API SIZE_T TqbGlobalBlockCount();
