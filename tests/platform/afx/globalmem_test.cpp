/*
 * Exercises movable global memory blocks through their handles: allocation, locking, resizing and
 * freeing, plus the failure result of each call on a handle that is not live. Contents are reached
 * only through the pointer from GlobalLock, and a resize may move them, so the tests lock again
 * after it. Leaks are measured with TqbGlobalBlockCount, compared with its value at the start of
 * the test.
 */
#include "platform/afx/globalmem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

TEST(GlobalMem, BlockKnowsItsSizeAndKeepsContentAcrossResize) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE | GMEM_ZEROINIT, 10);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GlobalSize(h), 10u);
  EXPECT_EQ(GlobalFlags(h) & GMEM_DDESHARE, GMEM_DDESHARE);
  BYTE* p = static_cast<BYTE*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0);
  std::memcpy(p, "0123456789", 10);
  // The low bits of the flags hold the lock count, so one outstanding lock reads as 1.
  EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 1u);
  // FALSE here means the count has dropped to zero, not that the call failed.
  EXPECT_FALSE(GlobalUnlock(h));

  ASSERT_EQ(GlobalReAlloc(h, 100000, GMEM_MOVEABLE), h);
  EXPECT_EQ(GlobalSize(h), 100000u);
  p = static_cast<BYTE*>(GlobalLock(h));
  EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
  // The last byte of the grown block reads as zero although the resize itself does not pass
  // GMEM_ZEROINIT.
  EXPECT_EQ(p[99999], 0);
  GlobalUnlock(h);

  ASSERT_EQ(GlobalReAlloc(h, 4, 0), h);
  EXPECT_EQ(GlobalSize(h), 4u);
  EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMem, StaleAndForeignHandlesFailCleanly) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
  ASSERT_EQ(GlobalFree(h), nullptr);
  // The address of a local variable is a non-null value that GlobalAlloc never returned.
  HGLOBAL foreign = reinterpret_cast<HGLOBAL>(&h);
  for (HGLOBAL bad : {h, foreign, static_cast<HGLOBAL>(nullptr)}) {
    EXPECT_EQ(GlobalSize(bad), 0u);
    EXPECT_EQ(GlobalLock(bad), nullptr);
    EXPECT_FALSE(GlobalUnlock(bad));
    EXPECT_EQ(GlobalReAlloc(bad, 8, 0), nullptr);
    EXPECT_EQ(GlobalFlags(bad), GMEM_INVALID_HANDLE);
    // GlobalFree reports failure by giving the handle back; success is null.
    EXPECT_EQ(GlobalFree(bad), bad);
  }
  // A handle is never handed out again, so the stale one stays stale.
  HGLOBAL next = GlobalAlloc(GMEM_MOVEABLE, 16);
  EXPECT_NE(next, h);
  EXPECT_EQ(GlobalSize(h), 0u);
  GlobalFree(next);
}

TEST(GlobalMem, LockedBlockIsNotMoved) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
  void* p = GlobalLock(h);
  // Growing from 8 bytes to 1048576 could move the block and leave p dangling, so it is refused
  // and the size stays 8.
  EXPECT_EQ(GlobalReAlloc(h, 1 << 20, GMEM_MOVEABLE), nullptr);
  EXPECT_EQ(GlobalSize(h), 8u);
  EXPECT_EQ(GlobalReAlloc(h, 4, 0), h);  // shrinking in place is fine
  EXPECT_EQ(GlobalLock(h), p);
  // Two locks were taken, so two unlocks are needed.
  GlobalUnlock(h);
  GlobalUnlock(h);
  GlobalFree(h);
}

TEST(GlobalMem, ZeroSizeBlockAndHugeRequest) {
  HGLOBAL empty = GlobalAlloc(GMEM_MOVEABLE, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(GlobalSize(empty), 0u);
  // A size of 0 is also what a bad handle reports; the flags tell an empty block from an invalid
  // one.
  EXPECT_NE(GlobalFlags(empty), GMEM_INVALID_HANDLE);
  GlobalFree(empty);
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, SIZE_T(1) << 62), nullptr);
}

TEST(GlobalMem, ThreadsShareTheTable) {
  SIZE_T before = TqbGlobalBlockCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 32);
        BYTE* p = static_cast<BYTE*>(GlobalLock(h));
        p[0] = static_cast<BYTE>(t);
        GlobalUnlock(h);
        // The resize sits between unlock and lock because a locked block may refuse to grow, and p
        // has to be fetched again afterwards.
        GlobalReAlloc(h, 64, 0);
        p = static_cast<BYTE*>(GlobalLock(h));
        EXPECT_EQ(p[0], static_cast<BYTE>(t));
        GlobalUnlock(h);
        GlobalFree(h);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(TqbGlobalBlockCount(), before);
}
