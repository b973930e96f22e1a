/*
 * Checks the byte format and failure behaviour of CArchive, and of CStringArray::Serialize on top
 * of it, over in-memory files. Store turns a writing callback into the bytes it produced, and Load
 * runs a reading callback over bytes and reports the archive cause, so a typical test stores,
 * compares with literal bytes and loads them back. Both take a buffer size, which lets the same
 * traffic cross buffer boundaries. Tests about flushing, closing and errors at destruction build
 * the archive by hand, because there the moment it dies matters. The last tests feed cut or
 * oversized payloads and expect endOfFile.
 */
#include "platform/afx/carchive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/afx/collections.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes Store(const std::function<void(CArchive&)>& write, int bufSize = 4096) {
  CMemFile file;
  {
    // The inner scope ends the archive before the file is read back: its destructor flushes the
    // buffer, and a read before that would miss the bytes still held there.
    CArchive ar(&file, CArchive::store, bufSize);
    write(ar);
  }
  Bytes out(file.GetLength());
  file.SeekToBegin();
  file.Read(out.data(), static_cast<UINT>(out.size()));
  return out;
}

// Runs read on a loading archive over bytes; returns the archive exception's
// cause, or -1 when the read went through.
int Load(Bytes bytes, const std::function<void(CArchive&)>& read, int bufSize = 4096) {
  // bytes is a by-value copy, so it outlives both file and the archive. An empty vector's data()
  // may or may not be null, hence the explicit nullptr.
  CMemFile file(bytes.empty() ? nullptr : bytes.data(), static_cast<UINT>(bytes.size()));
  int cause = -1;
  TRY {
    CArchive ar(&file, CArchive::load, bufSize);
    read(ar);
  }
  // An exception of another class is not turned into a cause; it leaves Load and fails the calling
  // test.
  CATCH(CArchiveException, e) {
    cause = e->m_cause;
  }
  END_CATCH
  return cause;
}

Bytes Cat(Bytes a, const Bytes& b) {
  size_t n = a.size();
  a.resize(n + b.size());
  // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(a.data() + n, b.data(), b.size());
  return a;
}

Bytes Chars(size_t n, BYTE c = 'x') {
  return Bytes(n, c);
}

}  // namespace

TEST(CArchive, IntegersAreLittleEndian) {
  Bytes b = Store([](CArchive& ar) {
    // The casts select the overload and with it the width: 1 + 2 + 4 + 4 + 1 + 2 = 14 bytes, with
    // no padding or type tags between them.
    ar << BYTE(0xAB) << WORD(0x1234) << DWORD(0x89ABCDEF) << LONG(-2) << 'c' << short(-1);
  });
  EXPECT_EQ(b, (Bytes{0xAB, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 0xFE, 0xFF, 0xFF, 0xFF, 'c', 0xFF,
                      0xFF}));
  BYTE by;
  WORD w;
  DWORD dw;
  LONG l;
  char ch;
  short s;
  EXPECT_EQ(Load(b, [&](CArchive& ar) { ar >> by >> w >> dw >> l >> ch >> s; }), -1);
  EXPECT_EQ(by, 0xAB);
  EXPECT_EQ(w, 0x1234);
  EXPECT_EQ(dw, 0x89ABCDEFu);
  EXPECT_EQ(l, -2);
  EXPECT_EQ(ch, 'c');
  EXPECT_EQ(s, -1);
}

TEST(CArchive, StringLengthTakesTheShortestForm) {
  struct Case {
    size_t length;
    Bytes prefix;
  };
  // Up to 254 the length is one byte; from 255 it is FF and a word; from 65534 it is FF, FFFF and
  // a dword. So 300 (0x012C) becomes FF 2C 01, and 70000 (0x11170) becomes FF FF FF 70 11 01 00.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {254, {0xFE}},
      {255, {0xFF, 0xFF, 0x00}},
      {300, {0xFF, 0x2C, 0x01}},
      {65533, {0xFF, 0xFD, 0xFF}},
      {65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
      {70000, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'x');
    // A different last character exposes text that is shifted or cut by one, which a run of equal
    // letters would hide. Length 0 is skipped because length - 1 would wrap around.
    if (c.length) text[c.length - 1] = 'E';
    Bytes b = Store([&](CArchive& ar) { ar << CString(text.c_str()); });
    ASSERT_EQ(b.size(), c.prefix.size() + c.length);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + static_cast<long>(c.prefix.size())), c.prefix);
    // The old text must be replaced even when the stored string is empty.
    CString back("old");
    EXPECT_EQ(Load(b, [&](CArchive& ar) { ar >> back; }), -1);
    EXPECT_EQ(back.str(), text);
  }
}

TEST(CArchive, ReadingAcceptsEveryLengthForm) {
  struct Case {
    Bytes payload;
    std::string expected;
  };
  // The reader takes longer forms than the writer would choose: "hi" may come with a one-byte,
  // word or dword length. FF FE FF is read as a word length of 65534, although Store writes that
  // length in the dword form.
  const Case cases[] = {
      {{0x02, 'h', 'i'}, "hi"},
      {{0xFF, 0x02, 0x00, 'h', 'i'}, "hi"},
      {{0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 'h', 'i'}, "hi"},
      {Cat({0xFF, 0xFE, 0xFF}, Chars(65534)), std::string(65534, 'x')},
      {{0x03, 'a', 0x00, 'b'}, std::string("a\0b", 3)},  // zero bytes are data
  };
  for (const Case& c : cases) {
    CString s;
    EXPECT_EQ(Load(c.payload, [&](CArchive& ar) { ar >> s; }), -1);
    EXPECT_EQ(s.str(), c.expected);
  }
}

TEST(CArchive, BufferBoundariesAndSizesDoNotChangeTheBytes) {
  std::vector<CString> texts;
  // The lengths lie on both sides of the one-byte limit and around the default buffer of 4096. The
  // letter depends on n, so neighbouring texts differ.
  for (size_t n : {0u, 1u, 254u, 255u, 4000u, 4096u, 10000u, 65534u})
    texts.emplace_back(std::string(n, 'a' + n % 26));
  auto write = [&](CArchive& ar) {
    // The word after each string acts as a marker: if a string consumed one byte too many or too
    // few, the next word would come out wrong.
    for (const CString& t : texts) ar << t << WORD(0xBEEF);
  };
  Bytes reference = Store(write);
  // Size 1 is smaller than a WORD, while 100000 exceeds the whole stream of 84178 bytes, so the
  // range runs from constant refilling to a single fill.
  for (int bufSize : {1, 16, 17, 4096, 100000}) {
    SCOPED_TRACE(bufSize);
    EXPECT_EQ(Store(write, bufSize), reference);
    EXPECT_EQ(Load(
                  reference,
                  [&](CArchive& ar) {
                    for (const CString& t : texts) {
                      CString s;
                      WORD w = 0;
                      ar >> s >> w;
                      // A failed ASSERT here returns only from the lambda, so Load still gives -1;
                      // the failure is recorded all the same.
                      ASSERT_EQ(s, t);
                      ASSERT_EQ(w, 0xBEEF);
                    }
                    EXPECT_TRUE(ar.IsBufferEmpty());
                  },
                  bufSize),
              -1);
  }
}

TEST(CArchive, DestructionFlushesAndCloseOfALoadGivesBackTheReadAhead) {
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    ar << CString("abc");
    EXPECT_EQ(file.GetLength(), 0u);  // still buffered
  }
  // One length byte plus "abc".
  EXPECT_EQ(file.GetLength(), 4u);

  // The extra bytes give the loading archive something to read ahead. It uses only the first 4 of
  // 8 bytes, so Close has to move the file back to 4 for its owner to continue at "tail".
  file.Seek(0, CFile::end);
  file.Write("tail", 4);
  file.SeekToBegin();
  CArchive ar(&file, CArchive::load);
  CString s;
  ar >> s;
  ar.Close();
  EXPECT_EQ(file.GetPosition(), 4u);
  EXPECT_EQ(ar.GetFile(), nullptr);
}

TEST(CArchive, WrongDirectionAndClosedArchiveThrow) {
  CMemFile file;
  CArchive store(&file, CArchive::store);
  EXPECT_TRUE(store.IsStoring());
  int cause = -1;
  BYTE b;
  // The cause names the direction the archive does allow: reading from a storing archive gives
  // writeOnly, and writing to a loading one gives readOnly.
  TRY {
    store >> b;
  }
  CATCH(CArchiveException, e) {
    cause = e->m_cause;
  }
  END_CATCH
  EXPECT_EQ(cause, CArchiveException::writeOnly);

  EXPECT_EQ(Load({1, 2}, [](CArchive& ar) { ar << BYTE(1); }), CArchiveException::readOnly);

  // Once closed, the archive reports generic for an insertion it would have accepted before.
  store.Close();
  cause = -1;
  TRY {
    store << BYTE(1);
  }
  CATCH(CArchiveException, e) {
    cause = e->m_cause;
  }
  END_CATCH
  EXPECT_EQ(cause, CArchiveException::generic);
}

TEST(CArchive, FailedWriteAtDestructionReachesTheCaller) {
  BYTE fixed[2];
  CMemFile file(fixed, sizeof fixed);  // cannot grow
  bool caught = false;
  // The archive dies at the end of the block with no exception in flight, so its destructor has to
  // let the flush error out. Four buffered bytes do not fit the two in fixed.
  TRY {
    CArchive ar(&file, CArchive::store);
    ar << DWORD(1);  // buffered; the file overflows only when flushed
  }
  CATCH(CMemoryException, e) {
    caught = true;
  }
  END_CATCH
  EXPECT_TRUE(caught);

  // Destroyed by another exception's unwinding: aborted, not a second throw.
  int cause = -1;
  TRY {
    CArchive ar(&file, CArchive::store);
    ar << DWORD(1);
    AfxThrowArchiveException(CArchiveException::badSchema);
  }
  // An exception leaving a destructor during unwinding would end the program through
  // std::terminate, so badSchema has to arrive here alone.
  CATCH(CArchiveException, e) {
    cause = e->m_cause;
  }
  END_CATCH
  EXPECT_EQ(cause, CArchiveException::badSchema);
}

TEST(CStringArray, SerializeWritesTheCountedListAndLoadingReplaces) {
  CStringArray a;
  a.Add("A");
  a.Add("");
  a.Add("xyz");
  Bytes b = Store([&](CArchive& ar) { a.Serialize(ar); });
  // A word count of 3, then each string with its own length: 01 'A', 00 for the empty one, 03
  // "xyz".
  EXPECT_EQ(b, (Bytes{0x03, 0x00, 0x01, 'A', 0x00, 0x03, 'x', 'y', 'z'}));

  // Four old elements against three stored ones: anything appended or left behind would show in
  // the size.
  CStringArray back;
  back.Add("stale");
  back.Add("more");
  back.Add("even more");
  back.Add("and more");
  EXPECT_EQ(Load(b, [&](CArchive& ar) { back.Serialize(ar); }), -1);
  ASSERT_EQ(back.GetSize(), 3);
  EXPECT_EQ(back[0], "A");
  EXPECT_EQ(back[1], "");
  EXPECT_EQ(back[2], "xyz");

  CStringArray empty;
  EXPECT_EQ(Store([&](CArchive& ar) { empty.Serialize(ar); }), (Bytes{0x00, 0x00}));
}

TEST(CStringArray, CountsFromFFFFUpUseTheLongForm) {
  CStringArray big;
  big.SetSize(0xFFFF);
  Bytes b = Store([&](CArchive& ar) { big.Serialize(ar); });
  // The marker FFFF and a dword count take 6 bytes, and each empty string adds a single 00.
  ASSERT_EQ(b.size(), 6u + 0xFFFF);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
  CStringArray back;
  EXPECT_EQ(Load(b, [&](CArchive& ar) { back.Serialize(ar); }), -1);
  EXPECT_EQ(back.GetSize(), 0xFFFF);

  // 0xFFFE is the largest count that still fits the plain word, since FFFF is taken as the marker.
  big.SetSize(0xFFFE);
  b = Store([&](CArchive& ar) { big.Serialize(ar); });
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 2), (Bytes{0xFE, 0xFF}));
}

// Hostile payloads: every one must end in CArchiveException(endOfFile), with
// no read outside the data and no allocation sized by an unchecked length
// (run under AddressSanitizer as well).
TEST(CArchiveHostile, TruncatedAtEveryByte) {
  CStringArray list;
  list.Add("first");
  list.Add(CString(std::string(300, 'y')));
  // The stream has string lengths in all three forms (one byte, word for 300, dword for 65534) and
  // a list count, so cuts fall inside each kind of prefix as well as inside text.
  Bytes whole = Store([&](CArchive& ar) {
    ar << CString("ctx") << WORD(2) << CString(std::string(65534, 'z'));
    list.Serialize(ar);
  });
  auto readAll = [](CArchive& ar) {
    CString a, b;
    WORD w;
    CStringArray l;
    ar >> a >> w >> b;
    l.Serialize(ar);
  };
  // The uncut stream must load first; otherwise the failures below would not prove that the cut
  // caused them.
  ASSERT_EQ(Load(whole, readAll), -1);
  // A copy of exactly `cut` bytes, so that a read past them is a fault the
  // sanitizer sees.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    ASSERT_EQ(Load(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), readAll),
              CArchiveException::endOfFile)
        << "cut at " << cut;
  }
}

TEST(CArchiveHostile, LengthsAndCountsBeyondTheData) {
  struct Case {
    const char* name;
    Bytes payload;
    bool list;  // read as a CStringArray rather than a CString
  };
  // Lengths and counts are little-endian. The 2 GB length is 0x80000000, which turns negative if
  // narrowed to a 32-bit int. "count 3, two strings" reads "a" and "b" and runs out where the
  // third length byte should be.
  const Case cases[] = {
      {"FF alone", {0xFF}, false},
      {"FF and half a word", {0xFF, 0x10}, false},
      {"FF FFFF without its dword", {0xFF, 0xFF, 0xFF, 0x00}, false},
      {"254 claimed, 3 given", {0xFE, 'a', 'b', 'c'}, false},
      {"word length 0xFFFE, 5 given", {0xFF, 0xFE, 0xFF, 'a', 'b', 'c', 'd', 'e'}, false},
      {"4 GB length in 10 bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b', 'c'}, false},
      {"2 GB length", {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x80, 'a', 'b', 'c'}, false},
      {"count 0xFFFE, no strings", {0xFE, 0xFF}, true},
      {"count 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'}, true},
      {"count 3, two strings", {0x03, 0x00, 0x01, 'a', 0x01, 'b'}, true},
      {"count 1, string of 4 GB", {0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
      {"count 0xFFFF without its dword", {0xFF, 0xFF, 0x01}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both targets start filled. In the case of three claimed and two present strings, two
    // elements are read before the failure, yet neither may show up in l.
    CString s("keep");
    CStringArray l;
    l.Add("keep");
    int cause = Load(c.payload, [&](CArchive& ar) {
      if (c.list) {
        l.Serialize(ar);
      } else {
        ar >> s;
      }
    });
    EXPECT_EQ(cause, CArchiveException::endOfFile);
    // A failed read leaves the target as it was.
    EXPECT_EQ(s, "keep");
    ASSERT_EQ(l.GetSize(), 1);
    EXPECT_EQ(l[0], "keep");
  }
}
