/*
 * Tests how a COleDataSource offers data by clipboard format and how a COleDataObject reads it,
 * directly or through the clipboard. A format is either cached as a memory block the source takes
 * over, or delayed and rendered by a handler or an override when somebody asks. SetClipboard gives
 * a heap-allocated source to the clipboard, and attached data objects share its lifetime, so it is
 * destroyed when the last of them lets go. The clipboard is shared by the whole process, so the
 * fixture empties it around each test.
 */
#include "platform/afx/oledata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/afx/carchive.h"

namespace {

constexpr CLIPFORMAT kA = 0xC101;
constexpr CLIPFORMAT kB = 0xC102;
constexpr CLIPFORMAT kC = 0xC103;

// Returns an unlocked block that the caller owns until it passes it on, usually to
// CacheGlobalData.
HGLOBAL Block(const std::string& bytes) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes.size());
  std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
  GlobalUnlock(h);
  return h;
}

// Copies by GlobalSize rather than up to a terminator, so zero bytes survive; the block remains
// the caller's to free.
std::string Contents(HGLOBAL h) {
  std::string out(static_cast<const char*>(GlobalLock(h)), GlobalSize(h));
  GlobalUnlock(h);
  return out;
}

// Reads the payload of a format the way the exchange's readers do; "<none>"
// when the data object gives no file.
std::string Read(COleDataObject& data, CLIPFORMAT format) {
  // The returned file belongs to the reader, and deleting it here also frees whatever copy it
  // holds.
  std::unique_ptr<CFile> file(data.GetFileData(format));
  if (!file) return "<none>";
  EXPECT_EQ(file->GetPosition(), 0u);
  std::string out(file->GetLength(), '\0');
  out.resize(file->Read(out.data(), static_cast<UINT>(out.size())));
  return out;
}

// A source that says when it is destroyed.
class WatchedSource : public COleDataSource {
 public:
  // The counter is outside the object so that it can still be read after the source is gone, and
  // atomic because the last release may happen on a reader's thread.
  explicit WatchedSource(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
  ~WatchedSource() override { ++*m_destroyed; }

 private:
  std::atomic<int>* m_destroyed;
};

// A source left on the clipboard by one test would otherwise be seen by the next, or be destroyed
// in the middle of it.
class OleData : public ::testing::Test {
 protected:
  void SetUp() override { COleDataSource::EmptyClipboard(); }
  void TearDown() override { COleDataSource::EmptyClipboard(); }
};

}  // namespace

TEST_F(OleData, CachedBlockIsTakenOverAndReadAsACopy) {
  SIZE_T before = TqbGlobalBlockCount();
  {
    COleDataSource source;
    HGLOBAL a = Block("payload-A");
    source.CacheGlobalData(kA, a);
    source.CacheGlobalData(kB, Block("B"));
    EXPECT_EQ(TqbGlobalBlockCount(), before + 2);

    COleDataObject data;
    data.Attach(&source, FALSE);
    EXPECT_TRUE(data.IsDataAvailable(kA));
    EXPECT_FALSE(data.IsDataAvailable(kC));
    EXPECT_EQ(Read(data, kA), "payload-A");
    EXPECT_EQ(Read(data, kA), "payload-A");  // the reader got a copy
    EXPECT_EQ(Read(data, kC), "<none>");
    // Still only the two cached blocks: the copies made for the reads went away with their files.
    EXPECT_EQ(TqbGlobalBlockCount(), before + 2);

    // Unlike the file reads, this hands a separate block to the caller, who has to free it.
    HGLOBAL g = data.GetGlobalData(kA);
    ASSERT_NE(g, nullptr);
    EXPECT_NE(g, a);
    EXPECT_EQ(Contents(g), "payload-A");
    GlobalFree(g);

    // Replacing keeps the format's place and frees the old block.
    source.CacheGlobalData(kA, Block("new A"));
    // Size 0 is what a freed handle reports, so the replaced block is gone.
    EXPECT_EQ(GlobalSize(a), 0u);
    EXPECT_EQ(Read(data, kA), "new A");
    std::vector<COleDataSource::Offer> offers = source.GetOffers();
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[0].formatEtc.cfFormat, kA);
    // The size is that of the replacement, "new A", and kA still comes before kB.
    EXPECT_EQ(offers[0].nCachedSize, 5u);
    EXPECT_EQ(offers[1].formatEtc.cfFormat, kB);
    EXPECT_FALSE(offers[1].bDelayed);
  }
  EXPECT_EQ(TqbGlobalBlockCount(), before);
}

TEST_F(OleData, NullOrStaleBlockOffersNothing) {
  COleDataSource source;
  HGLOBAL stale = Block("x");
  GlobalFree(stale);
  source.CacheGlobalData(kA, nullptr);
  // Neither a null nor a freed handle may leave an entry behind, otherwise a reader would be
  // offered a format without data.
  source.CacheGlobalData(kB, stale);
  EXPECT_TRUE(source.GetOffers().empty());
}

TEST_F(OleData, FormatDescriptionMustMatchAspectAndMedium) {
  COleDataSource source;
  source.CacheGlobalData(kA, Block("a"));
  source.DelayRenderFileData(kB);
  COleDataObject data;
  data.Attach(&source, FALSE);
  struct Case {
    CLIPFORMAT format;
    DWORD aspect;
    DWORD tymed;
    bool available;
  };
  // A cached block is available only as TYMED_HGLOBAL, and a format delayed as file data is
  // available as TYMED_ISTREAM. A different aspect fails even when the medium matches.
  const Case cases[] = {
      {kA, DVASPECT_CONTENT, TYMED_HGLOBAL, true}, {kA, DVASPECT_CONTENT, TYMED_ISTREAM, false},
      {kA, DVASPECT_ICON, TYMED_HGLOBAL, false},   {kB, DVASPECT_CONTENT, TYMED_ISTREAM, true},
      {kB, DVASPECT_CONTENT, TYMED_GDI, false},
  };
  for (const Case& c : cases) {
    // The cfFormat field stays 0 because the format passed as the separate argument is the one
    // that is looked up.
    FORMATETC fmt = {0, nullptr, c.aspect, -1, c.tymed};
    EXPECT_EQ(data.IsDataAvailable(c.format, &fmt) == TRUE, c.available)
        << c.format << " " << c.tymed;
  }
}

TEST_F(OleData, DelayedFormatIsRenderedOnEveryRequest) {
  COleDataSource source;
  source.CacheGlobalData(kA, Block("ctx"));
  source.DelayRenderFileData(kB);
  source.DelayRenderFileData(kC);
  int counter = 0;
  std::vector<CLIPFORMAT> asked;
  source.SetRenderHandler([&](LPFORMATETC fmt, CFile* file) -> BOOL {
    asked.push_back(fmt->cfFormat);
    // kC is refused before anything is written, which the reader sees as no data at all.
    if (fmt->cfFormat != kB) return FALSE;
    // The archive is local to the handler, so its buffered output reaches the file before the
    // handler returns.
    CArchive ar(file, CArchive::store);
    // A stored CString starts with its length: "render 1" has 8 characters, hence the \x08 prefix
    // and 9 bytes in total.
    ar << CString(("render " + std::to_string(++counter)).c_str());
    return TRUE;
  });
  std::vector<COleDataSource::Offer> offers = source.GetOffers();
  ASSERT_EQ(offers.size(), 3u);
  EXPECT_TRUE(offers[1].bDelayed);

  COleDataObject data;
  data.Attach(&source);
  EXPECT_TRUE(data.IsDataAvailable(kB));
  EXPECT_EQ(Read(data, kB), "\x08render 1");
  EXPECT_EQ(Read(data, kB), "\x08render 2");
  EXPECT_EQ(Read(data, kC), "<none>");  // a FALSE render is no data
  HGLOBAL g = data.GetGlobalData(kB);
  // The delayed format can be had as a global block too; it is rendered a third time for this.
  EXPECT_EQ(GlobalSize(g), 9u);
  GlobalFree(g);
  // One entry for each read, in order. GetOffers, Attach and IsDataAvailable add none, so asking
  // what is offered does not render.
  EXPECT_EQ(asked, (std::vector<CLIPFORMAT>{kB, kB, kC, kB}));

  // Without a handler a delayed format has no data.
  source.SetRenderHandler(nullptr);
  EXPECT_EQ(Read(data, kB), "<none>");
}

TEST_F(OleData, RenderThatThrowsGivesNoDataAndFreesTheException) {
  // Static because a member function of a local class cannot use an automatic variable of the
  // enclosing function; it is reset below so that a repeated run starts from zero.
  static int s_destroyed;
  s_destroyed = 0;
  struct Thrown : CArchiveException {
    Thrown() : CArchiveException(endOfFile) {}
    ~Thrown() override { ++s_destroyed; }
  };
  COleDataSource source;
  source.DelayRenderFileData(kA);
  // THROW raises a pointer to a heap object, so whoever catches it has to delete it; the
  // destructor count proves that this happens exactly once.
  source.SetRenderHandler([](LPFORMATETC, CFile*) -> BOOL { THROW(new Thrown()); });
  COleDataObject data;
  data.Attach(&source);
  EXPECT_EQ(Read(data, kA), "<none>");
  EXPECT_EQ(s_destroyed, 1);
  // A standard C++ exception is not a CException pointer, yet it too must end as no data instead
  // of reaching the reader.
  source.SetRenderHandler([](LPFORMATETC, CFile*) -> BOOL { throw std::bad_alloc(); });
  EXPECT_EQ(Read(data, kA), "<none>");
}

TEST_F(OleData, OverriddenRenderSlotIsCalled) {
  struct Source : COleDataSource {
    // No handler is set on this source, so the data can come only from the override.
    BOOL OnRenderFileData(LPFORMATETC fmt, CFile* file) override {
      file->Write("own", 3);
      return fmt->cfFormat == kA;
    }
  } source;
  source.DelayRenderFileData(kA);
  COleDataObject data;
  data.Attach(&source);
  EXPECT_EQ(Read(data, kA), "own");
}

TEST_F(OleData, ClipboardOwnsItsSourceAndReleasesThePreviousOne) {
  std::atomic<int> destroyed{0};
  auto* first = new WatchedSource(&destroyed);
  first->CacheGlobalData(kA, Block("first"));
  first->SetClipboard();
  // Publishing the same source again must not release it, or the clipboard would be left with a
  // destroyed object.
  first->SetClipboard();  // already there: nothing changes
  EXPECT_EQ(COleDataSource::GetClipboardOwner(), first);

  COleDataObject pasted;
  ASSERT_TRUE(pasted.AttachClipboard());
  EXPECT_EQ(Read(pasted, kA), "first");

  auto* second = new WatchedSource(&destroyed);
  second->CacheGlobalData(kA, Block("second"));
  second->SetClipboard();
  // The attached data object keeps the first source alive.
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(Read(pasted, kA), "first");
  // The clipboard has already moved on to the second source, so this was the last hold on the
  // first.
  pasted.Release();
  EXPECT_EQ(destroyed, 1);

  COleDataObject again;
  ASSERT_TRUE(again.AttachClipboard());
  EXPECT_EQ(Read(again, kA), "second");
  // Emptying drops only the clipboard's hold; the second source lives until again is released.
  COleDataSource::EmptyClipboard();
  EXPECT_EQ(destroyed, 1);
  again.Release();
  EXPECT_EQ(destroyed, 2);

  COleDataObject none;
  EXPECT_FALSE(none.AttachClipboard());
  EXPECT_FALSE(none.IsDataAvailable(kA));
  EXPECT_EQ(none.GetFileData(kA), nullptr);
}

TEST_F(OleData, FlushedClipboardOutlivesItsPublisher) {
  // The raw pointer remains usable below because the clipboard keeps owning the source after the
  // flush.
  auto* source = new COleDataSource();
  source->DelayRenderFileData(kA);
  source->DelayRenderFileData(kB);
  {
    auto publisher = std::make_shared<std::string>("late data");
    source->SetRenderHandler([publisher](LPFORMATETC fmt, CFile* file) -> BOOL {
      if (fmt->cfFormat != kA) return FALSE;
      file->Write(publisher->data(), static_cast<UINT>(publisher->size()));
      return TRUE;
    });
    source->SetClipboard();
    // Renders both delayed formats now: kA becomes a cached block and kB, whose handler returns
    // FALSE, is removed. Later reads no longer need the handler.
    COleDataSource::FlushClipboard();
  }
  COleDataObject data;
  ASSERT_TRUE(data.AttachClipboard());
  EXPECT_EQ(Read(data, kA), "late data");
  EXPECT_FALSE(data.IsDataAvailable(kB));  // failed to render: dropped
  std::vector<COleDataSource::Offer> offers = source->GetOffers();
  // Only kA is left, and as cached data.
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_FALSE(offers[0].bDelayed);
}

TEST_F(OleData, EnumeratesFormatsInTheOrderOffered) {
  COleDataSource source;
  // Delayed and cached formats are mixed, and the values are not ascending, so neither grouping by
  // kind nor sorting would give the expected order.
  source.DelayRenderFileData(kC);
  source.CacheGlobalData(kA, Block("a"));
  source.DelayRenderFileData(kB);
  COleDataObject data;
  data.Attach(&source);
  data.BeginEnumFormats();
  std::vector<CLIPFORMAT> order;
  FORMATETC fmt;
  while (data.GetNextFormat(&fmt)) order.push_back(fmt.cfFormat);
  EXPECT_EQ(order, (std::vector<CLIPFORMAT>{kC, kA, kB}));
}

// Four readers attach and read while this thread replaces the clipboard's source 199 times. A
// source must stay whole for as long as a reader is attached, and must still be destroyed exactly
// once.
TEST_F(OleData, ReadersOnOtherThreadsWhileTheClipboardChanges) {
  std::atomic<int> destroyed{0};
  constexpr int kSources = 200;
  auto publish = [&](int i) {
    auto* source = new WatchedSource(&destroyed);
    std::string text = "source " + std::to_string(i);
    source->CacheGlobalData(kA, Block(text));
    source->DelayRenderFileData(kB);
    // The text is captured by value because the handler can run long after publish has returned.
    source->SetRenderHandler([text](LPFORMATETC, CFile* file) -> BOOL {
      file->Write(text.data(), static_cast<UINT>(text.size()));
      return TRUE;
    });
    source->SetClipboard();
  };
  // A source is in place before the readers start, so they have something to attach to from the
  // beginning.
  publish(0);
  std::atomic<bool> done{false};
  std::atomic<int> mismatches{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        COleDataObject data;
        if (!data.AttachClipboard()) continue;
        // Both formats of one attached source come from the same source.
        if (Read(data, kA) != Read(data, kB)) ++mismatches;
        ++reads;
      }
    });
  }
  // Publishing may finish before the readers have done much, so the loop after it waits until at
  // least 100 reads are complete.
  for (int i = 1; i < kSources; ++i) publish(i);
  while (reads < 100) std::this_thread::yield();
  done = true;
  for (auto& th : readers) th.join();
  // The readers have ended and hold nothing, so emptying the clipboard releases the last source
  // and the count reaches all 200.
  COleDataSource::EmptyClipboard();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(destroyed, kSources);
}
