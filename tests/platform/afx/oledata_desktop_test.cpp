// The data source and data object on the desktop clipboard of an Xvfb of
// the test's own: what SetClipboard offers there, what losing it does, where
// a delayed format renders, and how many foreign names a paste registers.
// The process decides once which clipboard it uses, so the display is set
// before the first clipboard call and kept for the whole program.
#include "platform/afx/oledata_desktop.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/afx/oledata.h"
#include "platform/diag/diag_capture.h"
#include "platform/win/wnd.h"
#include "support/xcb_clients.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

tqbtest::Xvfb* g_x = nullptr;

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_x = new tqbtest::Xvfb();
    ASSERT_TRUE(g_x->Start()) << g_x->Error();
    ::setenv("DISPLAY", g_x->Display().c_str(), 1);
    ::unsetenv("TQB_CLIPBOARD");
  }
  // The clipboard's owner thread lives as long as the process; once the
  // server has gone it only answers that its connection broke.
  void TearDown() override { g_x->Stop(); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment());

HGLOBAL Block(const std::string& bytes) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes.size());
  std::memcpy(GlobalLock(h), bytes.data(), bytes.size());
  GlobalUnlock(h);
  return h;
}

std::string Read(COleDataObject& data, CLIPFORMAT format) {
  std::unique_ptr<CFile> file(data.GetFileData(format));
  if (!file) return "<none>";
  std::string out(file->GetLength(), '\0');
  out.resize(file->Read(out.data(), static_cast<UINT>(out.size())));
  return out;
}

class WatchedSource : public COleDataSource {
 public:
  explicit WatchedSource(std::atomic<int>* destroyed) : m_destroyed(destroyed) {}
  ~WatchedSource() override { ++*m_destroyed; }

 private:
  std::atomic<int>* m_destroyed;
};

tqbtest::RunOutput Xclip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xclip", "-selection", "clipboard"};
  argv.insert(argv.end(), args.begin(), args.end());
  return tqbtest::Run(argv, g_x->DisplayEnv());
}

// Runs body on another thread while this one pumps its queue, as a
// publisher's thread does while its data is read elsewhere.
template <typename F>
void WhilePumping(F body) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  while (!done) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
}

TEST(DesktopClipboard, ASourceIsServedByNameAndReleasedWhenAnotherClientTakesIt) {
  const CLIPFORMAT connect =
      static_cast<CLIPFORMAT>(RegisterClipboardFormatA("VORKEL-ARB/5000:CONNECT"));
  const CLIPFORMAT tool = static_cast<CLIPFORMAT>(RegisterClipboardFormatA("VORKEL-ARB/5000:TOOL"));
  std::atomic<int> destroyed{0};
  auto* source = new WatchedSource(&destroyed);
  source->CacheGlobalData(connect, Block(std::string("\x03"
                                                     "a\0b",
                                                     4)));
  source->SetClipboard();

  tqbtest::RunOutput bytes = Xclip({"-t", "VORKEL-ARB/5000:CONNECT", "-o"});
  EXPECT_EQ(bytes.out, std::string("\x03"
                                   "a\0b",
                                   4))
      << bytes.err;

  {
    // Our own publication is read from the process clipboard itself.
    COleDataObject own;
    ASSERT_TRUE(own.AttachClipboard());
    EXPECT_EQ(own.GetSource(), source);
  }

  tqbtest::ScratchDir dir;
  tqbtest::WriteFileBytes(dir.File("tool"),
                          "\x02"
                          "xy");
  tqbtest::Child xclip;
  ASSERT_TRUE(xclip.Start({"xclip", "-quiet", "-selection", "clipboard", "-t",
                           "VORKEL-ARB/5000:TOOL", "-i", dir.File("tool")},
                          g_x->DisplayEnv(), "", dir.File("out"), dir.File("err")));
  // Losing the desktop clipboard lets go of the source, as a replacement
  // on the clipboard would.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (destroyed == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(COleDataSource::GetClipboardOwner(), nullptr);

  COleDataObject foreign;
  ASSERT_TRUE(foreign.AttachClipboard());
  EXPECT_EQ(foreign.GetSource(), nullptr);
  EXPECT_TRUE(foreign.IsDataAvailable(tool));
  EXPECT_FALSE(foreign.IsDataAvailable(connect));
  EXPECT_EQ(Read(foreign, tool),
            "\x02"
            "xy");
  EXPECT_EQ(Read(foreign, connect), "<none>");
}

TEST(DesktopClipboard, ADelayedFormatRendersOnItsPublishersThreadForAnotherProcess) {
  const CLIPFORMAT format = static_cast<CLIPFORMAT>(RegisterClipboardFormatA("VORKEL-ARB/5000:"));
  std::atomic<DWORD> ranOn{0};
  std::atomic<int> renders{0};
  auto owner = COleRenderOwner::Create([&](LPFORMATETC, CFile* file) -> BOOL {
    ranOn = GetCurrentThreadId();
    const std::string text = "rendered " + std::to_string(++renders);
    file->Write(text.data(), static_cast<UINT>(text.size()));
    return TRUE;
  });
  auto* source = new COleDataSource();
  source->DelayRenderFileData(format, nullptr, owner);
  source->SetClipboard();

  tqbtest::RunOutput first, second;
  WhilePumping([&] {
    first = Xclip({"-t", "VORKEL-ARB/5000:", "-o"});
    second = Xclip({"-t", "VORKEL-ARB/5000:", "-o"});
  });
  EXPECT_EQ(first.out, "rendered 1") << first.err;
  EXPECT_EQ(second.out, "rendered 2") << second.err;  // anew on every request
  EXPECT_EQ(ranOn, GetCurrentThreadId());
  owner->Retire();
  COleDataSource::EmptyClipboard();
}

// The publisher's thread replaces its clipboard while another process waits
// for a delayed format that only that thread can render: the replacement
// answers the render meanwhile instead of both waiting out the render's
// timeout (five seconds).
TEST(DesktopClipboard, ReplacingTheClipboardWhileARenderWaitsAnswersIt) {
  const CLIPFORMAT format = static_cast<CLIPFORMAT>(RegisterClipboardFormatA("VORKEL-ARB/5000:"));
  auto owner = COleRenderOwner::Create([](LPFORMATETC, CFile* file) -> BOOL {
    file->Write("late", 4);
    return TRUE;
  });
  auto* source = new COleDataSource();
  source->DelayRenderFileData(format, nullptr, owner);
  source->SetClipboard();
  tqbtest::RunOutput read;
  std::thread reader([&] { read = Xclip({"-t", "VORKEL-ARB/5000:", "-o"}); });
  // Not pumping: the request waits for this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = Clock::now();
  auto* next = new COleDataSource();
  next->CacheGlobalData(format, Block("next"));
  next->SetClipboard();
  const auto took = Clock::now() - start;
  reader.join();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(read.out, "late") << read.err;
  EXPECT_EQ(Xclip({"-t", "VORKEL-ARB/5000:", "-o"}).out, "next");
  owner->Retire();
  COleDataSource::EmptyClipboard();
}

bool Mentions(const std::vector<std::string>& traces, const std::string& part) {
  for (const std::string& t : traces) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

std::atomic<int> g_textRenders{0};

bool CountingText(COleDataSource*, std::string& utf8) {
  ++g_textRenders;
  utf8 =
      "\xc3\x9c"
      "bersicht \xe2\x82\xac \xff.";  // Ü, the euro sign, a byte that is no UTF-8
  return true;
}

// The text targets come after the source's own formats, are made only when
// a program asks for one, and STRING holds ISO-8859-1.
TEST(DesktopClipboard, TextIsOfferedAfterTheFormatsAndRenderedOnlyWhenAsked) {
  AfxSetDesktopTextRenderer(&CountingText);
  const CLIPFORMAT connect =
      static_cast<CLIPFORMAT>(RegisterClipboardFormatA("VORKEL-ARB/5000:CONNECT"));
  auto* source = new COleDataSource();
  source->CacheGlobalData(connect, Block("\x01x"));
  source->SetClipboard();
  g_textRenders = 0;
  EXPECT_EQ(Xclip({"-t", "TARGETS", "-o"}).out,
            "TARGETS\nTIMESTAMP\nMULTIPLE\nVORKEL-ARB/5000:CONNECT\nUTF8_STRING\n"
            "text/plain;charset=utf-8\nSTRING\n");
  EXPECT_EQ(Xclip({"-t", "VORKEL-ARB/5000:CONNECT", "-o"}).out, "\x01x");
  EXPECT_EQ(g_textRenders, 0);
  EXPECT_EQ(Xclip({"-t", "UTF8_STRING", "-o"}).out,
            "\xc3\x9c"
            "bersicht \xe2\x82\xac \xff.");
  EXPECT_EQ(Xclip({"-t", "STRING", "-o"}).out,
            "\xdc"
            "bersicht ? ?.");
  EXPECT_EQ(g_textRenders, 2);
  COleDataSource::EmptyClipboard();
  AfxSetDesktopTextRenderer(nullptr);
}

// A foreign owner that offers many names of ours: a paste registers at
// most 1024 of them, and no name of anyone else, and says that it is not
// whole rather than read as if it were.
TEST(DesktopClipboard, APasteRegistersAtMostSoManyForeignNamesAndSaysSo) {
  std::vector<std::string> names;
  for (int i = 0; i < 1500; ++i) names.push_back("VORKEL-ARB/5000:N" + std::to_string(i));
  names.push_back("SOMEONE_ELSES_FORMAT");
  DiagCapture capture;
  {
    tqbtest::ListingOwner owner(g_x->Display(), names);
    COleDataObject data;
    ASSERT_TRUE(data.AttachClipboard());
  }
  int known = 0;
  for (int i = 0; i < 1500; ++i)
    known += TqbLookupClipboardFormat(("VORKEL-ARB/5000:N" + std::to_string(i)).c_str()) != 0;
  EXPECT_EQ(known, 1024);
  EXPECT_EQ(TqbLookupClipboardFormat("SOMEONE_ELSES_FORMAT"), 0u);
  EXPECT_NE(AfxDesktopLastFailure().find("476 of the formats"), std::string::npos)
      << AfxDesktopLastFailure();
  EXPECT_TRUE(Mentions(capture.Traces(), "is not whole: 476 of the formats"));

  // Offered again, the names are known now: the paste is whole.
  {
    tqbtest::ListingOwner owner(g_x->Display(), {"VORKEL-ARB/5000:N1", "VORKEL-ARB/5000:N2"});
    COleDataObject data;
    ASSERT_TRUE(data.AttachClipboard());
  }
  EXPECT_EQ(AfxDesktopLastFailure(), "");
}

// A process whose format table is full but for the ids kept for its own
// formats registers nothing more from outside, and says so.
TEST(DesktopClipboard, APasteIntoAFullFormatTableSaysWhatItLeftOut) {
  // Ids are handed out in order: fill them up to the 12,288th.
  char probe[2];
  for (int i = 0; GetClipboardFormatNameA(0xC000 + 12288 - 1, probe, sizeof probe) == 0; ++i)
    ASSERT_NE(RegisterClipboardFormatA(("OWN_FORMAT_" + std::to_string(i)).c_str()), 0u);
  DiagCapture capture;
  {
    tqbtest::ListingOwner owner(g_x->Display(), {"VORKEL-ARB/5000:FULL"});
    COleDataObject data;
    ASSERT_TRUE(data.AttachClipboard());
  }
  EXPECT_EQ(TqbLookupClipboardFormat("VORKEL-ARB/5000:FULL"), 0u);
  EXPECT_NE(AfxDesktopLastFailure().find("1 of the formats the clipboard's owner offers are left "
                                         "out: this process's format table holds 12288"),
            std::string::npos)
      << AfxDesktopLastFailure();
  EXPECT_TRUE(Mentions(capture.Traces(), "is not whole"));
}

}  // namespace
