/*
 * Checks the in-memory files: CMemFile over its own or a caller's buffer, and CSharedFile over a
 * global memory block. Writes advance a position and grow the storage where growth is allowed;
 * where it is not, they throw CMemoryException. Detach empties the file and passes the storage to
 * the caller, who then has to free it, while a CSharedFile that is never detached frees its block
 * on destruction.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/afx/cfile.h"

namespace {

// Rewinds first, so the result does not depend on the current position, and leaves the position at
// the end of what was read.
std::string ReadAll(CFile& f) {
  std::string out(f.GetLength(), '\0');
  f.SeekToBegin();
  out.resize(f.Read(out.data(), static_cast<UINT>(out.size())));
  return out;
}

// Returns 1 if f threw a CMemoryException and 0 if it finished; the first throw ends f, so the
// result is never higher.
template <typename F>
int MemoryExceptions(F&& f) {
  int n = 0;
  TRY {
    f();
  }
  CATCH(CMemoryException, e) {
    ++n;
  }
  END_CATCH
  return n;
}

}  // namespace

TEST(CMemFile, GrowsReadsBackAndStopsAtTheEnd) {
  CMemFile f(16);
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>('a' + i % 26);
  // Pieces of 7 bytes do not line up with the growth step of 16, so writes straddle the growth
  // boundaries. The last piece, at offset 994, has only 6 bytes.
  for (size_t i = 0; i < data.size(); i += 7)
    f.Write(data.data() + i, static_cast<UINT>(std::min<size_t>(7, data.size() - i)));
  EXPECT_EQ(f.GetLength(), 1000u);
  EXPECT_EQ(ReadAll(f), data);
  char buf[8];
  // Position 997 of 1000 leaves three bytes, so the request for 8 comes back short.
  f.Seek(-3, CFile::end);
  EXPECT_EQ(f.Read(buf, 8), 3u);
  EXPECT_EQ(f.Read(buf, 8), 0u);
  f.Seek(5000, CFile::begin);  // past the end: nothing to read
  EXPECT_EQ(f.Read(buf, 8), 0u);
}

TEST(CMemFile, GapAfterSeekPastEndReadsAsZero) {
  CMemFile f;
  f.Write("ab", 2);
  // Offsets 0 and 1 held "ab"; after the truncation they belong to the gap before "z" and must
  // read as zero.
  f.SetLength(0);  // the old bytes must not come back
  f.Seek(4, CFile::begin);
  f.Write("z", 1);
  EXPECT_EQ(ReadAll(f), std::string("\0\0\0\0z", 5));
  int cause = -1;
  TRY {
    f.Seek(-6, CFile::end);
  }
  CATCH(CFileException, e) {
    cause = e->m_cause;
  }
  END_CATCH
  EXPECT_EQ(cause, CFileException::badSeek);
  // The file is 5 bytes long, so -6 from the end would be before its start; the failed seek leaves
  // the position where it was.
  EXPECT_EQ(f.GetPosition(), 5u);
}

TEST(CMemFile, FixedCallerBufferIsBoundedAndNeverFreed) {
  BYTE buffer[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  // Without a growth step the four bytes count as existing content, and the file cannot become
  // longer.
  CMemFile f(buffer, 4);
  EXPECT_EQ(f.GetLength(), 4u);
  char out[8];
  EXPECT_EQ(f.Read(out, 8), 4u);
  f.SeekToBegin();
  f.Write("ab", 2);
  // The position is 2 after "ab", so four more bytes would end at 6, beyond the limit of 4.
  EXPECT_EQ(MemoryExceptions([&] { f.Write("cdef", 4); }), 1);
  EXPECT_EQ(buffer[4], '5');  // nothing written past the four bytes
  EXPECT_EQ(f.Detach(), buffer);
  EXPECT_EQ(f.GetLength(), 0u);
}

TEST(CMemFile, GrowableCallerBufferMovesToOwnMemory) {
  BYTE room[4] = {};
  CMemFile f(room, sizeof room, 8);
  EXPECT_EQ(f.GetLength(), 0u);  // the buffer is room, not content
  f.Write("abc", 3);
  // 3 + 5 = 8 bytes do not fit the room of 4, so the content moves to memory the file allocates
  // itself.
  f.Write("defgh", 5);
  BYTE* mine = f.Detach();
  ASSERT_NE(mine, room);
  // The caller's array still holds the first write, since the move copies out of it.
  EXPECT_EQ(std::memcmp(room, "abc", 3), 0);
  EXPECT_EQ(std::memcmp(mine, "abcdefgh", 8), 0);
  std::free(mine);
}

TEST(CSharedFile, DetachHandsOverABlockExactlyAsLongAsWritten) {
  // The lengths cover the empty file, both sides of 4096, and a size that needs repeated growth.
  for (size_t length :
       {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(100000)}) {
    SCOPED_TRACE(length);
    CSharedFile f;
    EXPECT_EQ(f.GetAllocFlags(), 0x2002u);
    std::string data(length, 'q');
    // A distinct last byte reveals a block that was cut short or shifted.
    if (length) data[length - 1] = 'z';
    f.Write(data.data(), static_cast<UINT>(length));
    HGLOBAL h = f.Detach();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), length);
    EXPECT_EQ(GlobalFlags(h) & GMEM_DDESHARE, GMEM_DDESHARE);
    EXPECT_EQ(GlobalFlags(h) & GMEM_LOCKCOUNT, 0u);  // handed over unlocked
    const char* p = static_cast<const char*>(GlobalLock(h));
    EXPECT_EQ(std::string(p, length), data);
    GlobalUnlock(h);
    // The file is empty again and can be reused; the block stays valid.
    EXPECT_EQ(f.GetLength(), 0u);
    // This write must go to a new block; the detached one belongs to the test now.
    f.Write("x", 1);
    EXPECT_EQ(GlobalSize(h), length);
    GlobalFree(h);
  }
}

TEST(CSharedFile, OwnsItsBlockUntilDetached) {
  SIZE_T before = TqbGlobalBlockCount();
  {
    CSharedFile f;
    f.Write("abc", 3);
    EXPECT_EQ(TqbGlobalBlockCount(), before + 1);
  }
  EXPECT_EQ(TqbGlobalBlockCount(), before);

  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 5);
  std::memcpy(GlobalLock(h), "hello", 5);
  GlobalUnlock(h);
  {
    CSharedFile f;
    // FALSE forbids growth: overwriting inside the five bytes works, but appending throws.
    f.SetHandle(h, FALSE);
    EXPECT_EQ(f.GetPosition(), 0u);
    EXPECT_EQ(ReadAll(f), "hello");
    f.SeekToBegin();
    f.Write("J", 1);  // inside the block: fine
    EXPECT_EQ(MemoryExceptions([&] {
                f.Seek(0, CFile::end);
                f.Write("!", 1);
              }),
              1);
    EXPECT_EQ(ReadAll(f), "Jello");
  }
  EXPECT_EQ(GlobalSize(h), 0u);  // freed with the file
  EXPECT_EQ(TqbGlobalBlockCount(), before);

  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE, 2);
  CSharedFile grow;
  grow.SetHandle(g, TRUE);
  grow.Seek(0, CFile::end);
  grow.Write("more", 4);
  EXPECT_EQ(grow.GetLength(), 6u);
  // Growing keeps the handle, so the caller gets back the same g with its new size of 6.
  EXPECT_EQ(grow.Detach(), g);
  EXPECT_EQ(GlobalSize(g), 6u);
  // Freeing g makes the handle stale, which SetHandle below has to reject with a CFileException.
  GlobalFree(g);

  int cause = -1;
  TRY {
    grow.SetHandle(g);
  }
  CATCH(CFileException, e) {
    cause = e->m_cause;
  }
  END_CATCH
  EXPECT_EQ(cause, CFileException::invalidFile);
}
