#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/afx/oledata.h"
#include "platform/win/wnd.h"

namespace {

constexpr CLIPFORMAT kA = 0xC201;
constexpr CLIPFORMAT kB = 0xC202;

std::string Read(COleDataSource& source, CLIPFORMAT format) {
  COleDataObject data;
  data.Attach(&source, FALSE);
  std::unique_ptr<CFile> file(data.GetFileData(format));
  if (!file) return "<none>";
  std::string out(file->GetLength(), '\0');
  out.resize(file->Read(out.data(), static_cast<UINT>(out.size())));
  return out;
}

// A handler that writes text and records the thread it ran on.
COleRenderOwner::RenderHandler Writer(std::string text, std::atomic<DWORD>* ranOn) {
  return [text, ranOn](LPFORMATETC, CFile* file) -> BOOL {
    if (ranOn != nullptr) *ranOn = GetCurrentThreadId();
    file->Write(text.data(), static_cast<UINT>(text.size()));
    return TRUE;
  };
}

void Pump() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

class RenderOwner : public ::testing::Test {
 protected:
  void TearDown() override { COleRenderOwner::SetRenderTimeout(5000); }
};

// A request from another thread is answered on the owner thread while it
// pumps its queue; one made on the owner thread is answered at once.
TEST_F(RenderOwner, RendersOnTheOwnerThread) {
  std::atomic<DWORD> ranOn{0};
  auto owner = COleRenderOwner::Create(Writer("payload", &ranOn));
  COleDataSource source;
  source.DelayRenderFileData(kA, nullptr, owner);
  EXPECT_EQ(Read(source, kA), "payload");
  EXPECT_EQ(ranOn, GetCurrentThreadId());

  ranOn = 0;
  std::atomic<bool> done{false};
  std::string got;
  std::thread reader([&] {
    got = Read(source, kA);
    done = true;
  });
  while (!done) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  reader.join();
  EXPECT_EQ(got, "payload");
  EXPECT_EQ(ranOn, GetCurrentThreadId());
  owner->Retire();
}

// The wait is bounded: an owner thread that does not pump, or that has
// ended, gives no data instead of a reader that hangs.
TEST_F(RenderOwner, WaitsAreBounded) {
  COleRenderOwner::SetRenderTimeout(200);
  auto owner = COleRenderOwner::Create(Writer("never", nullptr));
  COleDataSource source;
  source.DelayRenderFileData(kA, nullptr, owner);
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  std::thread([&] { got = Read(source, kA); }).join();  // this thread does not pump meanwhile
  EXPECT_EQ(got, "<none>");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  owner->Retire();

  COleRenderOwner::SetRenderTimeout(60000);
  std::shared_ptr<COleRenderOwner> orphan;
  std::thread([&] { orphan = COleRenderOwner::Create(Writer("gone", nullptr)); }).join();
  COleDataSource other;
  other.DelayRenderFileData(kA, nullptr, orphan);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(Read(other, kA), "<none>");
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(4));
}

// Retiring caches what the owner still has delayed on each live source and
// leaves other owners' formats alone; afterwards nothing calls the handler.
TEST_F(RenderOwner, RetireCachesItsFormatsOnLiveSources) {
  std::atomic<int> calls{0};
  auto owner = COleRenderOwner::Create([&](LPFORMATETC, CFile* file) -> BOOL {
    ++calls;
    file->Write("mine", 4);
    return TRUE;
  });
  auto other = COleRenderOwner::Create(Writer("theirs", nullptr));
  COleDataSource kept;
  kept.DelayRenderFileData(kA, nullptr, owner);
  kept.DelayRenderFileData(kB, nullptr, other);
  {
    COleDataSource gone;  // destroyed before the owner retires
    gone.DelayRenderFileData(kA, nullptr, owner);
  }
  owner->Retire();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Read(kept, kA), "mine");
  EXPECT_EQ(calls, 1);
  std::vector<COleDataSource::Offer> offers = kept.GetOffers();
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_FALSE(offers[0].bDelayed);
  EXPECT_TRUE(offers[1].bDelayed);
  EXPECT_EQ(Read(kept, kB), "theirs");
  EXPECT_EQ(owner->Render(&offers[0].formatEtc, nullptr), FALSE);
  other->Retire();
}

// Two owner threads reading each other's sources at once do not deadlock:
// a thread waiting for its own render keeps answering requests.
TEST_F(RenderOwner, TwoOwnersReadingEachOtherDoNotDeadlock) {
  COleDataSource sourceA, sourceB;
  std::shared_ptr<COleRenderOwner> ownerA, ownerB;
  std::string gotA, gotB;
  std::atomic<int> ready{0};
  auto run = [&](std::shared_ptr<COleRenderOwner>& mine, COleDataSource& my,
                 COleDataSource& theirs, const char* text, std::string& got) {
    mine = COleRenderOwner::Create(Writer(text, nullptr));
    my.DelayRenderFileData(kA, nullptr, mine);
    ++ready;
    while (ready < 2) std::this_thread::yield();
    got = Read(theirs, kA);
    // Stay answering until the other side has its answer too.
    ++ready;
    while (ready < 4) {
      Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    mine->Retire();
  };
  std::thread a([&] { run(ownerA, sourceA, sourceB, "from A", gotA); });
  std::thread b([&] { run(ownerB, sourceB, sourceA, "from B", gotB); });
  a.join();
  b.join();
  EXPECT_EQ(gotA, "from B");
  EXPECT_EQ(gotB, "from A");
}

}  // namespace
