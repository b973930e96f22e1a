/*
 * Runs a service context against a client that records the calls made to it and a window that
 * stores the messages sent to it. A test usually builds a context, clears the recorded calls so
 * that those from construction don't count, acts, and then reads the call list or the window's
 * deliveries. Incoming messages are fed in directly or through the recording client, sometimes
 * from a second thread. Tests that need another transport, or a process started with its own
 * search path, do without the shared fixture.
 */
#include "broadcast/svc_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "broadcast/svc_fixture.h"
#include "platform/diag/diag_capture.h"

using namespace svctest;

namespace {

// The members outlive each context that a test body declares as a local, so the destructor's calls
// still find the recording client and the window in place.
class ContextTest : public ::testing::Test {
 protected:
  SettingsSandbox settings;
  TransportScope transport{"record"};
  RecordingWindow window;
};

// A given text is kept letter for letter only if it is a plain 36-character UUID. A text that is
// short, in braces, empty or null is replaced by a fresh one.
TEST_F(ContextTest, ApplicationUuidFromTheHostOrFresh) {
  struct Case {
    const char* given;
    bool kept;
  };
  const Case cases[] = {
      {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", true},  // upper case stays as given
      {"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true},
      {"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F", false},  // one digit short
      {"{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", false},
      {"", false},
      {nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given ? c.given : "(null)");
    // The context of the previous case recorded its own calls, so without this the check for
    // exactly one attach would fail from the second case on.
    TQbRecordClear();
    CTQbSvcCtxt ctxt("tool", window.hwnd(), c.given);
    CString text;
    ctxt.GetAppUUID(text);
    if (c.kept) {
      EXPECT_STREQ(text, c.given);
    } else {
      // 32 hex digits and 4 hyphens, without braces.
      ASSERT_EQ(text.GetLength(), 36);
      UUID back{};
      ASSERT_EQ(UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(text.GetString())), &back),
                RPC_S_OK);
      // The text and the binary id must name the same UUID: the text is parsed back and compared
      // byte for byte, then the binary id is formatted and compared as text.
      EXPECT_EQ(std::memcmp(&back, &ctxt.m_appUuid, sizeof(UUID)), 0);
      RPC_CSTR standard = nullptr;
      UuidToStringA(&ctxt.m_appUuid, &standard);
      EXPECT_STREQ(text, reinterpret_cast<const char*>(standard));
      // UuidToStringA allocates the string, and the caller has to free it.
      RpcStringFreeA(&standard);
    }
    // The client is attached once, with the text and the name, usable or not.
    auto attach = CallsNamed("attach");
    ASSERT_EQ(attach.size(), 1u);
    EXPECT_EQ(attach[0].text, text.GetString());
    EXPECT_EQ(attach[0].text2, "tool");
    EXPECT_EQ(attach[0].customer, &ctxt);
  }
}

// Covers both ways to a fresh UUID, a null pointer and a text that does not parse.
TEST_F(ContextTest, TwoFreshUuidsDiffer) {
  CTQbSvcCtxt a("a", window.hwnd(), nullptr);
  CTQbSvcCtxt b("b", window.hwnd(), "not a uuid");
  EXPECT_NE(std::string(a.m_appUuidText), std::string(b.m_appUuidText));
}

// The settings hold the port in hex: 00001092 is 4096 + 144 + 2 = 4242, and 00000050 is 80.
// Without a machine-wide value the port is 53927, even if the user has one.
TEST_F(ContextTest, LocalPortComesFromTheMachineWideSettingsOnly) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> machine, user;
    int port;
  };
  const Case cases[] = {
      {"no value", {}, {}, 53927},
      {"machine value", {{"MAVLET61", "\"BroadcastLocalPort\"=dword:00001092"}}, {}, 4242},
      {"user value only", {}, {{"MAVLET61", "\"BroadcastLocalPort\"=dword:00001092"}}, 53927},
      {"both: machine wins",
       {{"MAVLET61", "\"BroadcastLocalPort\"=dword:00000050"}},
       {{"MAVLET61", "\"BroadcastLocalPort\"=dword:00001092"}},
       80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both hives are written for each case, with empty lists too. The user-only case follows one
    // with a machine value and expects the default, so it relies on the empty list replacing that
    // value.
    settings.WriteMachine(c.machine);
    settings.WriteUser(c.user);
    TQbRecordClear();
    CTQbSvcCtxt ctxt("tool", window.hwnd(), nullptr);
    auto construct = CallsNamed("construct");
    ASSERT_EQ(construct.size(), 1u);
    EXPECT_EQ(construct[0].number, c.port);
  }
}

TEST_F(ContextTest, ConstructionOrderAndTraces) {
  DiagCapture capture({4740});
  // Declared outside the block because the expected lines contain the context's address, and they
  // are compared after the context is gone.
  char ctor[64], dtor[64];
  {
    CTQbSvcCtxt ctxt("tool", window.hwnd(), kUuidA);
    std::snprintf(ctor, sizeof ctor, "CTQbSvcCtxt::CTQbSvcCtxt()[%p]\n", static_cast<void*>(&ctxt));
    std::snprintf(dtor, sizeof dtor, "CTQbSvcCtxt::~CTQbSvcCtxt()[%p]\n", static_cast<void*>(&ctxt));
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"construct", "attach"}));
    EXPECT_EQ(ctxt.m_usable, 1);
    EXPECT_EQ(ctxt.m_echoNumber, 0u);
    EXPECT_EQ(ctxt.GetState(), 1) << "a new client is not active";
  }
  EXPECT_EQ(CallNames(), (std::vector<std::string>{"construct", "attach", "shutdown"}));
  EXPECT_EQ(capture.Traces(), (std::vector<std::string>{ctor, dtor}));
  // Both lines must turn up twice, as traces and as dumps, with the constructor's first.
  EXPECT_EQ(capture.Dumps(), (std::vector<std::string>{ctor, dtor}));
  for (const DiagRecord& r : capture.All())
    if (r.kind == DiagRecord::kDump) {
      EXPECT_EQ(r.file, "tqbsvc");
    }
}

TEST_F(ContextTest, TargetsAndStateReachTheClient) {
  CTQbSvcCtxt ctxt("tool", window.hwnd(), nullptr);
  TQbRecordClear();
  ctxt.AddTarget("Editor");
  // An empty name is passed on to the client like any other.
  ctxt.AddTarget("");
  ctxt.DelTarget("Editor");
  ctxt.SetState(0);
  auto calls = TQbRecordCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].call, "addTarget");
  EXPECT_EQ(calls[0].text, "Editor");
  EXPECT_EQ(calls[1].call, "addTarget");
  EXPECT_EQ(calls[1].text, "");
  EXPECT_EQ(calls[2].call, "delTarget");
  EXPECT_EQ(calls[3].call, "setState");
  EXPECT_EQ(calls[3].number, 0);
  EXPECT_EQ(ctxt.GetState(), 0);
  EXPECT_EQ(ctxt.IsConnected(), 1);
  // State 0 counts as connected; 5 is handed through unchanged but does not.
  ctxt.SetState(5);
  EXPECT_EQ(ctxt.GetState(), 5);
  EXPECT_EQ(ctxt.IsConnected(), 0);
}

TEST_F(ContextTest, UnusableContextCallsNothingButReadsTheState) {
  CTQbSvcCtxt ctxt("tool", window.hwnd(), nullptr);
  // Only the flag is cleared, the client behind it still works. That is why GetState below gives
  // 1, the state of a new client: the query gets through, while SetState(0) did not.
  ctxt.m_usable = 0;
  TQbRecordClear();
  ctxt.AddTarget("Editor");
  ctxt.DelTarget("Editor");
  ctxt.SetState(0);
  ctxt.Disconnect();
  EXPECT_TRUE(TQbRecordCalls().empty());
  EXPECT_EQ(ctxt.GetState(), 1);
  EXPECT_FALSE(ctxt.GetSrcIsMe());
  CString text;
  ctxt.GetAppUUID(text);
  EXPECT_EQ(text.GetLength(), 36);
}

// Not part of the fixture, which would already have selected the recording transport. An unknown
// transport name leaves the context unusable with state 3, and SetState cannot change that.
TEST(ContextStateThree, ClientThatCannotBeUsed) {
  SettingsSandbox settings;
  TransportScope transport{"no-such-transport"};
  RecordingWindow window;
  CTQbSvcCtxt ctxt("tool", window.hwnd(), nullptr);
  EXPECT_EQ(ctxt.m_usable, 0);
  EXPECT_EQ(ctxt.GetState(), 3);
  EXPECT_EQ(ctxt.IsConnected(), 0);
  ctxt.SetState(0);
  EXPECT_EQ(ctxt.GetState(), 3);
  // Delivery still works.
  CString text("hello");
  ctxt.OnReceive(text);
  ASSERT_EQ(window.Deliveries().size(), 1u);
  EXPECT_EQ(window.Deliveries()[0].text, "hello");
}

TEST_F(ContextTest, DeliveryCarriesTheTextAndTheTime) {
  CTQbSvcCtxt ctxt("tool", window.hwnd(), nullptr);
  const std::time_t before = std::time(nullptr);
  CString empty;
  ctxt.OnReceive(empty);
  // The length is given both times because the text has a zero byte in it; taken as a C string it
  // would end after "ab".
  CString withZero(std::string("ab\0cd", 5).c_str(), 5);
  ctxt.OnReceive(withZero);
  const std::time_t after = std::time(nullptr);
  auto got = window.Deliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "");
  EXPECT_EQ(got[1].text, std::string("ab\0cd", 5));
  for (const Delivery& d : got) {
    // dwData carries the time of delivery in whole seconds, so it must lie between the two
    // readings, both ends included.
    EXPECT_GE(static_cast<std::time_t>(d.dwData), before);
    EXPECT_LE(static_cast<std::time_t>(d.dwData), after);
  }
}

// A broadcast to all reaches the own window directly and its text is remembered. When the client
// brings the same text back, it is dropped and the memory cleared, so one broadcast suppresses one
// copy at most.
TEST_F(ContextTest, EchoOfTheOwnBroadcastIsDroppedOnce) {
  CTQbSvcCtxt ctxt("tool", window.hwnd(), kUuidA);
  CTQbElementDefn entry(CSqlNumber(1), nullptr, nullptr, CSqlNumber(2), "", nullptr, nullptr,
                        static_cast<TQbOpType>(1));
  ctxt.AddListEntry(ctxt.m_log, entry);
  ctxt.BroadcastList(ctxt.m_log, 0, nullptr, 0, 1);
  ASSERT_EQ(window.Deliveries().size(), 1u);
  const std::string message = window.Deliveries()[0].text;
  EXPECT_EQ(std::string(ctxt.m_lastOwnBroadcast), message);

  // One character different: delivered, and the echo stays armed.
  std::string other = message;
  // The length stays the same, so comparing lengths alone would not tell the two messages apart.
  other[other.size() - 1] = '9';
  TQbRecordDeliver(&ctxt, CString(other.data(), static_cast<int>(other.size())));
  EXPECT_EQ(window.Deliveries().size(), 2u);
  EXPECT_EQ(std::string(ctxt.m_lastOwnBroadcast), message);

  const CString echo(message.data(), static_cast<int>(message.size()));
  // The result is 1 although the window gets nothing.
  EXPECT_EQ(TQbRecordDeliver(&ctxt, echo), 1);
  EXPECT_EQ(window.Deliveries().size(), 2u) << "the echo is dropped";
  EXPECT_EQ(ctxt.m_lastOwnBroadcast.GetLength(), 0);
  TQbRecordDeliver(&ctxt, echo);
  ASSERT_EQ(window.Deliveries().size(), 3u) << "a second copy is delivered";
  EXPECT_EQ(window.Deliveries()[2].text, message);
}

TEST_F(ContextTest, DeliveryAcrossThreads) {
  WindowThread pumping;
  CTQbSvcCtxt toPumping("tool", pumping.hwnd(), nullptr);
  std::thread([&] {
    CString text("from another thread");
    toPumping.OnReceive(text);
  }).join();
  // Checked right after the join: OnReceive returns only once the window's thread has handled the
  // message.
  ASSERT_EQ(pumping.window().Deliveries().size(), 1u);
  EXPECT_EQ(pumping.window().Deliveries()[0].text, "from another thread");

  // A window whose thread does not pump: the delivery gives up and the
  // message is dropped, not handled late.
  WindowThread stuck;
  std::atomic<bool> started{false}, release{false};
  std::function<void()> block = [&] {
    started = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  // Posted, so this thread carries on while the window's thread sits in the loop. The message
  // holds only a pointer, so block must stay alive until the loop has ended.
  ASSERT_TRUE(PostMessageA(stuck.hwnd(), kRunMessage, 0, reinterpret_cast<LPARAM>(&block)));
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  CTQbSvcCtxt toStuck("tool", stuck.hwnd(), nullptr);
  CString late("late");
  toStuck.OnReceive(late);  // returns after its timeout
  release = true;
  // Once released, the window's thread works through an empty call, so a late delivery would have
  // had its chance to show before the check.
  stuck.Run([] {});
  EXPECT_TRUE(stuck.window().Deliveries().empty());

  // A destroyed window: nothing happens.
  HWND gone = nullptr;
  {
    WindowThread closing;
    gone = closing.hwnd();
    // A window can be destroyed only by the thread that created it, so the call is run there.
    closing.Run([&] { closing.window().Destroy(); });
  }
  CTQbSvcCtxt toGone("tool", gone, nullptr);
  CString lost("lost");
  toGone.OnReceive(lost);
  EXPECT_FALSE(IsWindow(gone));
}

TEST_F(ContextTest, DeliveryThreadAndBroadcastingThreadShareTheEchoSafely) {
  // The client may deliver on its own thread while the host broadcasts; the
  // thread sanitizer build checks that the echo text is not raced on.
  WindowThread owner;
  CTQbSvcCtxt ctxt("tool", owner.hwnd(), kUuidA);
  constexpr int kRounds = 40;
  std::thread delivery([&] {
    for (int i = 0; i < kRounds; ++i) TQbRecordDeliver(&ctxt, CString("not an echo"));
  });
  for (int i = 0; i < kRounds; ++i) {
    CTQbElementDefn entry(CSqlNumber(i), nullptr, nullptr, CSqlNumber(2), "", nullptr, nullptr,
                          static_cast<TQbOpType>(1));
    ctxt.AddListEntry(ctxt.m_log, entry);
    ctxt.BroadcastList(ctxt.m_log, 0, nullptr, 0, 1);
  }
  delivery.join();
  owner.Run([] {});
  // Each of the 40 rounds gives one broadcast and one incoming message, 80 deliveries in all. The
  // incoming text never equals a broadcast, so none is dropped as an echo.
  EXPECT_EQ(owner.window().Deliveries().size(), 2u * kRounds);
}

// The sibling library is never taken from the loader's search path: a file
// of its name in a directory of LD_LIBRARY_PATH used to be loaded, and its
// start-up code run, by every context. The search path is read when a
// process starts, so the context is made in a child started with it.
TEST(ContextSiblingLibrary, IsNeverLoadedFromTheSearchPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/tqbsvc-sibling-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::filesystem::copy_file(TQB_SIBLING_FIXTURE, dir + "/TQB61.DLL");
  // The child fails if this file exists or if the context holds a library handle. It sets the
  // variables again for its own directory, but its search path was fixed at its start and still
  // names the parent's.
  const std::string marker = dir + "/loaded";
  ::setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  ::setenv("TQB_SIBLING_MARKER", marker.c_str(), 1);
  // The child runs this test again from the start (the threadsafe style
  // re-executes the program), so it has a directory of its own; std::exit
  // runs no destructors, so it removes what it made before leaving.
  EXPECT_EXIT(
      {
        bool held = true;
        {
          SettingsSandbox settings;
          TransportScope transport{"record"};
          auto* ctxt = new CTQbSvcCtxt("sibling", nullptr, nullptr);
          held = ctxt->m_hLibrary != nullptr;
          delete ctxt;
        }
        held = held || std::filesystem::exists(marker);
        std::filesystem::remove_all(dir);
        std::exit(held ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
  ::unsetenv("LD_LIBRARY_PATH");
  ::unsetenv("TQB_SIBLING_MARKER");
  std::filesystem::remove_all(dir);
}

TEST_F(ContextTest, DestructionReleasesEveryRecord) {
  // Leaks show under the address sanitizer build; here the records of all
  // three lists must at least be gone through without a fault.
  auto* ctxt = new CTQbSvcCtxt("tool", window.hwnd(), kUuidA);
  CTQbElementDefn log(CSqlNumber(1), nullptr, nullptr, CSqlNumber(2), "", nullptr, nullptr,
                      static_cast<TQbOpType>(1));
  CTQbElementDefn sel(CSqlNumber(3), nullptr, nullptr, CSqlNumber(2), "", nullptr, nullptr,
                      TQbOpSelect);
  ctxt->AddListEntry(ctxt->m_log, log);
  ctxt->AddListEntry(ctxt->m_selectList, sel);
  // Sent under another tool's UUID with two element ids, 5 and 6, which become the two records in
  // the received list.
  CopyData message(MakeMessage(kUuidB, kReposR, {5, 6}));
  ASSERT_EQ(ctxt->OnWmCopyData(0, message.lparam(), 0, 0), 1);
  EXPECT_EQ(ctxt->m_log.m_entries.GetCount(), 1);
  EXPECT_EQ(ctxt->m_selectList.m_entries.GetCount(), 1);
  EXPECT_EQ(ctxt->m_received.GetCount(), 2);
  delete ctxt;
  // Deleting by hand lets the test see that the client was shut down last, while calls are still
  // being recorded.
  EXPECT_EQ(CallNames().back(), "shutdown");
}

}  // namespace
