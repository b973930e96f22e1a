/*
 * Exercises the exported CTQbBroadcastSvc alone, together with its outgoing mirror, and between
 * several tools. ServiceTest runs one service over a recording transport and reads back the client
 * calls. Separate tests cover an unusable transport, the copying of window classes and the waiting
 * at disconnect. TwoToolsTest gives each tool a thread, and a broadcast travels from one service's
 * log through the in-process hub to the windows of the others, whose handlers note it in m_seen.
 * There a service is made, used and deleted on its own tool's thread.
 */
#include "tqbsvc/broadcast_svc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "broadcast/svc_fixture.h"
#include "platform/afx/exceptions.h"
#include "platform/diag/diag_capture.h"
#include "platform/repos/dxconnection.h"
#include "platform/repos/schema.h"
#include "platform/vci/vci.h"
#include "platform/win/wnd_afx.h"
#include "tqbsvc/tqbsvc.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace svctest;

namespace {

// A SQLite repository file with a UUID and a notifier.
class RepoFile {
 public:
  // No connection is kept; a test opens its own on path(). Declared after the RepoFile, that
  // connection is destroyed before the file is removed.
  explicit RepoFile(const char* uuid) {
    static int serial = 0;
    m_path = std::filesystem::temp_directory_path() /
             ("tqbsvc-svc-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".db");
    std::filesystem::remove(m_path);
    CSqlConnection setup;
    EXPECT_EQ(setup.connect(m_path.c_str(), true), 0);
    EXPECT_EQ(ReposCreateSchema(setup), 0);
    EXPECT_EQ(ReposSetInfo(setup, "UUID", uuid), 0);
    EXPECT_EQ(ReposSetInfo(setup, "NOTIFIER", "(HOST=127.0.0.1)(PORT=1)"), 0);
  }
  ~RepoFile() { std::filesystem::remove(m_path); }
  const char* path() const { return m_path.c_str(); }

 private:
  std::filesystem::path m_path;
};

// What is walked depends on the object: a service gives the elements it received, its mirror the
// source's outgoing log. GetNextElement moves pos on and makes it null after the last element,
// which ends the loop. An empty list starts with null and gives an empty vector.
std::vector<long> LogIds(CTQbBroadcastSvc& svc) {
  std::vector<long> ids;
  POSITION pos = svc.GetFirstElementPosition();
  while (pos != nullptr) {
    CTQbElementDefn e;
    svc.GetNextElement(pos, e);
    ids.push_back(static_cast<long>(*e.GetElementId()));
  }
  return ids;
}

class ServiceTest : public ::testing::Test {
 protected:
  // svc is a member and so already constructed here; clearing drops the calls its construction
  // made.
  void SetUp() override { TQbRecordClear(); }

  SettingsSandbox settings;
  TransportScope transport{"record"};
  RecordingWindow window;
  // Declared last so that it is destroyed first, while its window and the transport still exist.
  CTQbBroadcastSvc svc{"tool", window.hwnd(), kUuidA};
};

// The exported call a host asks why a binding failed: through each binding
// form, and on a mirror.
TEST_F(ServiceTest, LastBindErrorThroughEachBindingForm) {
  EXPECT_STREQ(TQbLastBindError(svc), "") << "before the first binding";
  CSqlConnection unconnected;
  // The order of the bindings counts, because the reason describes the latest one: two failures
  // with different texts, then a success that empties it.
  EXPECT_EQ(svc.SetSQLConnection(&unconnected, CSqlNumber(1), CSqlNumber(1), CSqlNumber(1), 0), 0);
  EXPECT_STREQ(TQbLastBindError(svc), "the SQL connection is not connected");
  EXPECT_EQ(svc.SetVCIConnection(nullptr, CSqlNumber(1), CSqlNumber(1), CSqlNumber(1), 0), 0);
  EXPECT_STREQ(TQbLastBindError(svc), "neither an SQL connection nor a login handle was given");

  RepoFile repo(kReposR);
  CDXConnection dx(repo.path());
  EXPECT_EQ(svc.SetDXConnection(&dx, CSqlNumber(1), CSqlNumber(1), CSqlNumber(1), 0), 1);
  EXPECT_STREQ(TQbLastBindError(svc), "");

  CTQbBroadcastSvc* mirror = svc.MirrorOutgoing();
  // The same connection has just bound the source, so this refusal is due to the mirror and not to
  // the repository.
  EXPECT_EQ(mirror->SetDXConnection(&dx, CSqlNumber(1), CSqlNumber(1), CSqlNumber(1), 0), 0);
  EXPECT_STREQ(TQbLastBindError(*mirror), "an outgoing mirror cannot be bound");
  EXPECT_STREQ(TQbLastBindError(svc), "") << "the mirror's refusal is not the service's";
}

// Source and mirror lead to each other, so asking twice comes back to the start. The mirror is not
// deleted by the caller, here or in the other tests.
TEST_F(ServiceTest, MirrorRoundTrip) {
  CTQbBroadcastSvc* mirror = svc.MirrorOutgoing();
  ASSERT_NE(mirror, nullptr);
  EXPECT_NE(mirror, &svc);
  EXPECT_EQ(mirror->MirrorOutgoing(), &svc);
  CString own, viaMirror;
  svc.GetAppUUID(own);
  mirror->GetAppUUID(viaMirror);
  EXPECT_STREQ(own, kUuidA);
  EXPECT_STREQ(viaMirror, kUuidA) << "a mirror speaks for its source";
}

TEST_F(ServiceTest, MirrorChangesNothing) {
  RepoFile repo(kReposR);
  CDXConnection dx(repo.path());
  CSqlConnection sql(repo.path());
  void* login = VciLogon(repo.path());
  // The source gets an entry, a container and a saved target list before the mirror is used, so
  // that a call slipping through would show: the log would no longer be {1}, or the container no
  // longer 5 and 6. The record is cleared after this preparation.
  CSqlNumber one(1);
  svc.AddLogEntry(one, CSqlNumber(2), static_cast<TQbOpType>(1));
  svc.SetLogContainer(CSqlNumber(5), CSqlNumber(6));
  CopyData message(MakeMessage(kUuidB, "", {1}));
  CopyData valid(MakeMessage(kUuidB, kReposR, {1}));
  settings.WriteMachine({{"ARB5_72", "\"BROADCAST_L\"=\"a,b\""}});
  TQbRecordClear();

  CTQbBroadcastSvc* m = svc.MirrorOutgoing();
  DiagCapture capture;
  m->AddTarget("x");
  m->DelTarget("x");
  m->SetState(0);
  m->Disconnect();
  m->AddLogEntry(one, CSqlNumber(3), static_cast<TQbOpType>(1));
  m->AddSelectListEntry(one, CSqlNumber(3));
  m->SetLogContainer(CSqlNumber(7), CSqlNumber(8));
  m->SetLogWorkarea(CSqlNumber(9));
  m->ClearLog();
  m->ClearSelectList();
  m->BroadcastLog(nullptr, 1, 0);
  m->BroadcastLog(nullptr, message.lparam());
  m->BroadcastSelectList(nullptr, 1, message.lparam());
  // A mirror answers with fixed values: state 2, not connected, and 0 for target lists, deliveries
  // and bindings.
  EXPECT_EQ(m->GetState(), 2);
  EXPECT_EQ(m->IsConnected(), 0);
  EXPECT_EQ(m->LoadTargets("L"), 0);
  EXPECT_EQ(m->OnWmCopyData(0, valid.lparam(), 0, 0), 0);
  EXPECT_EQ(m->OnWmCopyData(0, valid.lparam(), 1, 0), 0);
  EXPECT_EQ(m->SetDXConnection(&dx, 1, 2, 3, 1), 0);
  EXPECT_EQ(m->SetSQLConnection(&sql, 1, 2, 3, 1), 0);
  EXPECT_EQ(m->SetVCIConnection(login, 1, 2, 3, 1), 0);
  EXPECT_FALSE(m->GetSrcIsMe());

  EXPECT_TRUE(TQbRecordCalls().empty()) << "nothing reached the client";
  EXPECT_TRUE(capture.All().empty()) << "nothing traced";
  EXPECT_TRUE(window.Deliveries().empty());
  EXPECT_EQ(LogIds(*m), (std::vector<long>{1})) << "the source's log is as it was";
  CSqlNumber id, version;
  m->GetContainerId(id, version);
  EXPECT_TRUE(id == CSqlNumber(5) && version == CSqlNumber(6));
  VciLogoff(login);

  // The same calls on the source do reach the client.
  login = VciLogon(repo.path());
  // These two calls are the control. They show that the repository, the login and the saved list
  // "a,b" were usable, so the zeros above came from the mirror.
  EXPECT_EQ(svc.SetVCIConnection(login, 1, 2, 3, 0), 1);
  EXPECT_EQ(svc.LoadTargets("L"), 2);
  VciLogoff(login);
}

// Three ways to add an entry meet three ways to read one, and the reading forms share one
// position. Entries come back in the order they were added: operations 11, 12, 13. Mirror and
// source look at different data, the mirror at what is going out and the source at what has come
// in, which is why the source has nothing to show here.
TEST_F(ServiceTest, MirrorReadsTheSourcesChangeLog) {
  CTQbBroadcastSvc* m = svc.MirrorOutgoing();
  CSqlNumber a(10), b(20), c(30), second(2), aux(3), extra(4), seven(7);
  CString name("Folder");
  // The second extra number is passed as a null pointer and must come back as a null number, not
  // as 0.
  svc.AddLogEntry(a, &second, &aux, seven, name, &extra, nullptr, static_cast<TQbOpType>(11));
  svc.AddLogEntry(b, CSqlNumber(8), static_cast<TQbOpType>(12));
  CTQbElementDefn third(c, nullptr, nullptr, CSqlNumber(9), "Doc", nullptr, nullptr,
                        static_cast<TQbOpType>(13));
  svc.AddLogEntry(third);
  svc.AddSelectListEntry(a, CSqlNumber(7));  // the selection list is not walked
  svc.SetLogContainer(CSqlNumber(100), CSqlNumber(101));
  svc.SetLogWorkarea(CSqlNumber(102));

  POSITION pos = m->GetFirstElementPosition();
  CSqlNumber id, sec, ax, type, x1, x2;
  CString typeName;
  TQbOpType op{};
  m->GetNextElement(pos, id, sec, ax, type, typeName, x1, x2, op);
  EXPECT_TRUE(id == a && sec == second && ax == aux && type == CSqlNumber(7) && x1 == extra);
  EXPECT_TRUE(x2.is_null());
  EXPECT_STREQ(typeName, "Folder");
  EXPECT_EQ(op, 11);
  m->GetNextElement(pos, id, type, op);
  EXPECT_TRUE(id == b && type == CSqlNumber(8));
  EXPECT_EQ(op, 12);
  CTQbElementDefn e;
  m->GetNextElement(pos, e);
  EXPECT_TRUE(*e.GetElementId() == c);
  EXPECT_STREQ(e.GetTypeName(), "Doc");
  EXPECT_EQ(pos, nullptr);

  CSqlNumber cid, cver, wid;
  m->GetContainerId(cid, cver);
  m->GetWorkareaId(wid);
  EXPECT_TRUE(cid == CSqlNumber(100) && cver == CSqlNumber(101) && wid == CSqlNumber(102));

  // The source itself reads what it received: nothing yet.
  EXPECT_EQ(svc.GetFirstElementPosition(), nullptr);
  svc.GetContainerId(cid, cver);
  EXPECT_TRUE(cid.is_null() && cver.is_null());

  // Broadcasting empties the log the mirror walks.
  svc.BroadcastLog(nullptr, 0);
  EXPECT_EQ(m->GetFirstElementPosition(), nullptr);
}

// With a null position the value forms still overwrite their outputs: id and type become the
// number 0, which is not null, the operation 0, the optional numbers null and the name empty. The
// element form writes nothing. A caller therefore has to test the position, since the values do
// not signal the end of the list.
TEST_F(ServiceTest, ValueFormsOfGetNextElementWithANullPosition) {
  POSITION pos = nullptr;
  CSqlNumber id(5), type(5), sec(5), aux(5), x1(5), x2(5);
  TQbOpType op = static_cast<TQbOpType>(9);
  svc.GetNextElement(pos, id, type, op);
  EXPECT_TRUE(id == CSqlNumber(0) && !id.is_null());
  EXPECT_TRUE(type == CSqlNumber(0) && !type.is_null());
  EXPECT_EQ(op, 0);
  CString name("x");
  // Filled again because the first call has already set it to 0, which would hide a second call
  // that wrote nothing.
  id = 5;
  svc.GetNextElement(pos, id, sec, aux, type, name, x1, x2, op);
  EXPECT_TRUE(id == CSqlNumber(0));
  EXPECT_TRUE(sec.is_null() && aux.is_null() && x1.is_null() && x2.is_null());
  EXPECT_EQ(name.GetLength(), 0);

  CTQbElementDefn untouched(CSqlNumber(42), nullptr, nullptr, CSqlNumber(1), "keep", nullptr,
                            nullptr, static_cast<TQbOpType>(3));
  svc.GetNextElement(pos, untouched);
  EXPECT_TRUE(*untouched.GetElementId() == CSqlNumber(42));
  EXPECT_STREQ(untouched.GetTypeName(), "keep");
}

// A notification is a 206-character header and 470 characters per entry, so two entries make 206 +
// 940 = 1146. Within an entry the id starts at 0, the four optional numbers at 38, the type at
// 190, the type name at 228 and the operation at 468. The number columns are 38 wide, the name 240
// and the operation 2.
TEST_F(ServiceTest, ListOperationsReachTheClient) {
  svc.SetState(0);
  CSqlNumber id(1);
  CTQbElementDefn notSelection(id, nullptr, nullptr, CSqlNumber(2), "", nullptr, nullptr,
                               static_cast<TQbOpType>(2));
  CTQbElementDefn selection(id, nullptr, nullptr, CSqlNumber(2), "", nullptr, nullptr, TQbOpSelect);
  // An element whose operation is not TQbOpSelect is dropped without an error, which leaves the
  // next broadcast nothing to send.
  svc.AddSelectListEntry(notSelection);
  svc.BroadcastSelectList(nullptr, 0);
  EXPECT_TRUE(CallsNamed("notify").empty()) << "an entry of type 2 was not added";
  svc.AddSelectListEntry(selection);
  CString name("T");
  // This form takes no operation. It adds the second of the two entries that the size check below
  // counts.
  svc.AddSelectListEntry(id, nullptr, nullptr, id, name, nullptr, nullptr);
  svc.BroadcastSelectList(nullptr, 1, 0);
  auto all = CallsNamed("notifyAll");
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].number, 1);
  EXPECT_EQ(all[0].text.size(), 206u + 2 * 470u);
  EXPECT_EQ(all[0].text.substr(206 + 468, 2), " 4");
  ASSERT_EQ(window.Deliveries().size(), 1u) << "own window first";

  // The short form leaves everything but the two numbers blank.
  svc.AddLogEntry(id, CSqlNumber(8), static_cast<TQbOpType>(3));
  // With 0 the text goes out as notify, meant for the added targets. The 1 used above makes it
  // notifyAll and also hands the message to the service's own window.
  svc.BroadcastLog(nullptr, 0);
  auto notify = CallsNamed("notify");
  ASSERT_EQ(notify.size(), 1u);
  EXPECT_EQ(notify[0].number, 0);
  const std::string record = notify[0].text.substr(206);
  ASSERT_EQ(record.size(), 470u);
  EXPECT_EQ(record.substr(38, 152), std::string(152, ' ')) << "second, aux, extra numbers NULL";
  EXPECT_EQ(record.substr(228, 240), std::string(240, ' ')) << "empty type name";
  // Numbers are right-aligned in their column: 8 becomes 37 spaces and the digit.
  EXPECT_EQ(record.substr(190, 38), std::string(37, ' ') + "8");
  EXPECT_EQ(record.substr(468, 2), " 3");

  // Forwarding a received structure through the exported form.
  CopyData received(std::string("VORTQB10\0rest", 13));
  // The entry is there to show that forwarding empties the log too, although what goes out is the
  // received text and not one built from the entry. That text has 13 bytes, eight characters, a
  // zero byte and four more, and has to arrive whole, so its length cannot be taken from the zero.
  svc.AddLogEntry(id, CSqlNumber(8), static_cast<TQbOpType>(3));
  svc.BroadcastLog(nullptr, 0, received.lparam());
  ASSERT_EQ(CallsNamed("notify").size(), 2u);
  EXPECT_EQ(CallsNamed("notify")[1].text, received.text);
  EXPECT_EQ(svc.MirrorOutgoing()->GetFirstElementPosition(), nullptr);
}

TEST_F(ServiceTest, EachBindingFormReachesTheRepository) {
  RepoFile repo(kReposR);
  CDXConnection dx(repo.path());
  CSqlConnection sql(repo.path());
  void* login = VciLogon(repo.path());
  ASSERT_NE(login, nullptr);
  // The forms differ in the connection they take. What the client hears and the numbers that are
  // stored must be the same for the three, so one loop body checks them.
  const std::function<int()> binds[] = {
      [&] { return svc.SetDXConnection(&dx, 1, 2, 3, 1); },
      [&] { return svc.SetSQLConnection(&sql, 1, 2, 3, 1); },
      [&] { return svc.SetVCIConnection(login, 1, 2, 3, 1); },
  };
  for (const auto& bind : binds) {
    TQbRecordClear();
    EXPECT_EQ(bind(), 1);
    auto repos = CallsNamed("setRepos");
    ASSERT_EQ(repos.size(), 1u);
    EXPECT_EQ(repos[0].text, kReposR);
    EXPECT_EQ(CallsNamed("selectServer")[0].text, "127.0.0.1,1");
    EXPECT_EQ(svc.IsConnected(), 1);
    CSqlNumber id, version, workarea;
    svc.MirrorOutgoing()->GetContainerId(id, version);
    svc.MirrorOutgoing()->GetWorkareaId(workarea);
    EXPECT_TRUE(id == CSqlNumber(1) && version == CSqlNumber(2) && workarea == CSqlNumber(3));
  }
  // A null connection is refused with 0 rather than followed.
  EXPECT_EQ(svc.SetDXConnection(nullptr, 1, 2, 3, 1), 0);
  VciLogoff(login);
}

// The value is split at commas and empty pieces count: "a,,b" adds b, an empty name and a, and
// returns 3. An empty value gives 0, not one empty name. A list of 1022 characters is taken, while
// one of 2000 is refused as a whole instead of being cut.
TEST_F(ServiceTest, LoadTargetsAddsTheSavedListLastToFirst) {
  const std::string longList(2000, 'n');
  const std::string fitting(1022, 'n');
  settings.WriteMachine({{"ARB5_72",
                          "\"BROADCAST_three\"=\"a,b,c\"\n"
                          "\"BROADCAST_double\"=\"a,,b\"\n"
                          "\"BROADCAST_trailing\"=\"a,\"\n"
                          "\"BROADCAST_leading\"=\",a\"\n"
                          "\"BROADCAST_empty\"=\"\"\n"
                          "\"BROADCAST_long\"=\"" + longList + "\"\n"
                          "\"BROADCAST_fits\"=\"" + fitting + "\""}});
  // The user's settings hold another "three" and a list of their own, so reading them by mistake
  // would show as a wrong name or a count other than 0.
  settings.WriteUser({{"ARB5_72", "\"BROADCAST_useronly\"=\"u\"\n\"BROADCAST_three\"=\"x\""}});
  const struct {
    const char* name;
    int count;
    std::vector<std::string> added;
  } cases[] = {
      {"three", 3, {"c", "b", "a"}},  // the machine-wide list, not the user's
      {"double", 3, {"b", "", "a"}},
      {"trailing", 2, {"", "a"}},
      {"leading", 2, {"a", ""}},
      {"empty", 0, {}},
      {"long", 0, {}},
      {"fits", 1, {fitting}},
      {"useronly", 0, {}},
      {"missing", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TQbRecordClear();
    EXPECT_EQ(svc.LoadTargets(c.name), c.count);
    std::vector<std::string> added;
    for (const auto& call : CallsNamed("addTarget")) added.push_back(call.text);
    EXPECT_EQ(added, c.added);
  }
  EXPECT_EQ(svc.LoadTargets(nullptr), 0);
}

// An unknown transport leaves the service in state 3. LoadTargets still returns the 2 names it
// read from "a,b", so its count does not prove that a target was added, and a log entry is not
// kept. Receiving does not depend on the transport and goes on working.
TEST(ServiceUnusable, LoadTargetsCountsWhatTheContextDropped) {
  SettingsSandbox settings;
  TransportScope transport{"no-such-transport"};
  settings.WriteMachine({{"ARB5_72", "\"BROADCAST_L\"=\"a,b\""}});
  RecordingWindow window;
  CTQbBroadcastSvc svc("tool", window.hwnd());
  EXPECT_EQ(svc.GetState(), 3);
  EXPECT_EQ(svc.IsConnected(), 0);
  EXPECT_EQ(svc.LoadTargets("L"), 2);
  CSqlNumber id(1);
  svc.AddLogEntry(id, CSqlNumber(1), static_cast<TQbOpType>(1));
  EXPECT_EQ(svc.MirrorOutgoing()->GetFirstElementPosition(), nullptr);
  CopyData own(MakeMessage(kUuidA, kReposR, {1}));
  EXPECT_EQ(svc.OnWmCopyData(0, own.lparam(), 0, 0), 1) << "delivery still works";
  EXPECT_FALSE(svc.GetSrcIsMe());
}

// BaseProc belongs to the class that is copied; finding its address in the copy shows that the
// procedure was taken over. OtherProc belongs to the class that already holds the name wanted
// later.
LRESULT BaseProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }
LRESULT OtherProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l) + 0; }

// OnPreCreate registers a copy of the class named in cs under the given name and points cs to it.
// It returns 1 when that is done or when cs names no class, and 0 for a null name, which also
// clears the class in cs. When the name belongs to another class or the base class is unknown, it
// throws.
TEST(OnPreCreate, RegistersACopyUnderTheGivenName) {
  // Registered once per process: RegisterClassA fails for a name that is already registered, which
  // a repeated run of this test would meet.
  static const bool registered = [] {
    WNDCLASSA base{};
    base.style = CS_DBLCLKS;
    base.lpfnWndProc = BaseProc;
    base.cbWndExtra = 8;
    base.lpszClassName = "SvcTest.Base";
    WNDCLASSA taken{};
    taken.lpfnWndProc = OtherProc;
    taken.lpszClassName = "SvcTest.Taken";
    return RegisterClassA(&base) != 0 && RegisterClassA(&taken) != 0;
  }();
  ASSERT_TRUE(registered);

  CREATESTRUCT cs{};
  cs.lpszClass = "SvcTest.Base";
  const char* copyName = "SvcTest.Copy";
  EXPECT_EQ(CTQbBroadcastSvc::OnPreCreate(cs, copyName), 1);
  // This compares pointers. The structure refers to the caller's string and not to a copy, so the
  // string must live until the window is created.
  EXPECT_EQ(cs.lpszClass, copyName);
  WNDCLASSA copy{};
  ASSERT_TRUE(GetClassInfoA(nullptr, copyName, &copy));
  EXPECT_EQ(copy.lpfnWndProc, &BaseProc);
  EXPECT_EQ(copy.style, CS_DBLCLKS);
  EXPECT_EQ(copy.cbWndExtra, 8);
  HWND hwnd = CreateWindowExA(0, cs.lpszClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(hwnd, nullptr);
  DestroyWindow(hwnd);

  CREATESTRUCT none{};
  // A field other than 0 makes a structure that was wiped differ from one that was left alone.
  none.cx = 7;
  CREATESTRUCT before = none;
  EXPECT_EQ(CTQbBroadcastSvc::OnPreCreate(none, copyName), 1);
  EXPECT_EQ(std::memcmp(&none, &before, sizeof none), 0);

  cs.lpszClass = "SvcTest.Base";
  EXPECT_EQ(CTQbBroadcastSvc::OnPreCreate(cs, nullptr), 0);
  EXPECT_EQ(cs.lpszClass, nullptr);

  // A name that another class holds, and a class that does not exist.
  for (const char* base : {"SvcTest.Base", "SvcTest.NoSuchClass"}) {
    SCOPED_TRACE(base);
    cs.lpszClass = base;
    bool thrown = false;
    try {
      CTQbBroadcastSvc::OnPreCreate(cs, "SvcTest.Taken");
    } catch (CException* e) {
      // MFC exceptions are thrown as pointers, and the catcher frees them with Delete. The cast
      // keeps another kind of CException from passing for the expected one.
      thrown = dynamic_cast<CResourceException*>(e) != nullptr;
      e->Delete();
    }
    EXPECT_TRUE(thrown);
  }
}

TEST_F(ServiceTest, AssignmentSharesTheContext) {
#if defined(__SANITIZE_ADDRESS__)
  // What the assigned-to object held before is not released, by design.
  __lsan_disable();
#endif
  // Made with new and not deleted: after the assignment both objects hold one context, and
  // destroying both would release it twice. The other name and UUID make sure that kUuidA, read
  // below, can only come from the assignment.
  auto* target = new CTQbBroadcastSvc("other", window.hwnd(), kUuidB);
#if defined(__SANITIZE_ADDRESS__)
  // Only the allocations made between the two calls are exempt from the leak check; later ones
  // count again.
  __lsan_enable();
#endif
  *target = svc;
  CString text;
  target->GetAppUUID(text);
  EXPECT_STREQ(text, kUuidA);
  EXPECT_EQ(target->MirrorOutgoing(), svc.MirrorOutgoing());
  TQbRecordClear();
  target->AddTarget("shared");
  ASSERT_EQ(CallsNamed("addTarget").size(), 1u);
  // Only svc is destroyed (at the end of the test); target goes unreleased.
}

// ---- two tools in one process, through the in-process hub --------------------

struct Seen {
  std::string tool;
  // What OnWmCopyData returned: 1 for a message that was taken, 0 for one that was refused.
  int accepted;
  bool srcIsMe;
  // Element ids in the order of the message, left empty when it was refused.
  std::vector<long> ids;
};

class TwoToolsTest : public ::testing::Test {
 protected:
  // Held by unique_ptr because the window handler keeps the tool's address, which must not change
  // while the vector of tools grows.
  struct Tool {
    std::string name;
    WindowThread thread;
    // A plain pointer, because the service has to be made and deleted on the tool's own thread:
    // SetUp and TearDown do both through Run.
    CTQbBroadcastSvc* svc = nullptr;
    CDXConnection* dx = nullptr;
  };

  void SetUp() override {
    for (const char* name : {"Alpha", "Beta", "Gamma"}) {
      auto tool = std::make_unique<Tool>();
      tool->name = name;
      Tool* t = tool.get();
      // Gamma works on another repository.
      const char* path = std::string(name) == "Gamma" ? other.path() : shared.path();
      t->thread.Run([this, t, path] {
        t->svc = new CTQbBroadcastSvc(t->name.c_str(), t->thread.hwnd());
        t->dx = new CDXConnection(path);
        EXPECT_EQ(t->svc->SetDXConnection(t->dx, 1, 1, 1, 1), 1);
        // Runs for a message that reaches the tool's window: it gives the message to the service,
        // then reads back the elements the service took from it. The list is read here, before a
        // later message can replace it.
        t->thread.window().SetHandler([this, t](WPARAM w, LPARAM l) {
          Seen s{t->name, t->svc->OnWmCopyData(static_cast<unsigned>(w), static_cast<long>(l), 0, 1),
                 t->svc->GetSrcIsMe(), {}};
          POSITION pos = t->svc->GetFirstElementPosition();
          CSqlNumber id, type;
          TQbOpType op{};
          while (s.accepted && pos != nullptr) {
            t->svc->GetNextElement(pos, id, type, op);
            s.ids.push_back(static_cast<long>(id));
          }
          // Handlers of different tools run on different threads and the test's thread takes the
          // list, so m_seen is touched under the lock.
          std::lock_guard<std::mutex> lock(m_mutex);
          m_seen.push_back(s);
        });
      });
      tools.push_back(std::move(tool));
    }
  }
  void TearDown() override {
    // The service goes before the connection it was bound to, and both go while the tool's thread
    // is still there to run the deletion.
    for (auto& t : tools) {
      t->thread.Run([&] {
        delete t->svc;
        delete t->dx;
      });
    }
  }
  // An unknown name throws, so a misspelled one fails the test at once instead of handing out a
  // null tool.
  Tool& Get(const char* name) {
    for (auto& t : tools)
      if (t->name == name) return *t;
    throw std::runtime_error(name);
  }
  // Leaves an empty list behind, so the next check counts from zero. There is no waiting: the
  // tests rely on the deliveries being finished when Run returns.
  std::vector<Seen> TakeSeen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_seen, {});
  }

  SettingsSandbox settings;
  TransportScope transport{"inproc"};
  RepoFile shared{kReposR};
  RepoFile other{kReposS};
  // Declared after the repository files, so the tools are gone before the files are removed.
  std::vector<std::unique_ptr<Tool>> tools;
  std::mutex m_mutex;
  std::vector<Seen> m_seen;
};

// The two entries travel as one message, hence the ids {1, 2} in a single record. The sender's
// window is served directly, and the copy that comes back through the hub is dropped, which makes
// two records and not three.
TEST_F(TwoToolsTest, BroadcastToAllReachesTheSenderFirstAndOnce) {
  Tool& alpha = Get("Alpha");
  alpha.thread.Run([&] {
    CSqlNumber a(1), b(2);
    alpha.svc->AddLogEntry(a, CSqlNumber(7), static_cast<TQbOpType>(1));
    alpha.svc->AddLogEntry(b, CSqlNumber(7), static_cast<TQbOpType>(2));
    alpha.svc->BroadcastLog(nullptr, 1, 0);
  });
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 2u) << "the echo was dropped; Gamma is in another repository";
  EXPECT_EQ(seen[0].tool, "Alpha");
  EXPECT_TRUE(seen[0].srcIsMe);
  EXPECT_EQ(seen[1].tool, "Beta");
  EXPECT_FALSE(seen[1].srcIsMe);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.accepted, 1);
    EXPECT_EQ(s.ids, (std::vector<long>{1, 2}));
  }

  // The next broadcast again reaches each once.
  alpha.thread.Run([&] {
    CSqlNumber c(3);
    alpha.svc->AddLogEntry(c, CSqlNumber(7), static_cast<TQbOpType>(1));
    alpha.svc->BroadcastLog(nullptr, 1, 0);
  });
  // A second round shows that dropping the first echo leaves nothing behind that would swallow or
  // double a later message.
  seen = TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].tool, "Alpha");
  EXPECT_EQ(seen[1].tool, "Beta");
}

// A target is named by the text given to its service's constructor. The sender is not served here,
// unlike in a broadcast to all, so there is one record.
TEST_F(TwoToolsTest, BroadcastToTargetsReachesOnlyThem) {
  Tool& alpha = Get("Alpha");
  alpha.thread.Run([&] {
    alpha.svc->AddTarget("Beta");
    CSqlNumber a(5);
    alpha.svc->AddSelectListEntry(a, CSqlNumber(7));
    alpha.svc->BroadcastSelectList(nullptr, 0);
  });
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tool, "Beta");
  EXPECT_EQ(seen[0].ids, (std::vector<long>{5}));
}

// Gamma's own broadcast reaches Gamma alone, the one tool on that repository. Its raw text is then
// sent by Beta, so it arrives in the right repository while naming the wrong one inside. Beta and
// Alpha both refuse it, which gives two records with 0 and two traces.
TEST_F(TwoToolsTest, MessageOfAnotherRepositoryIsRefused) {
  Tool& gamma = Get("Gamma");
  gamma.thread.Run([&] {
    CSqlNumber a(9);
    gamma.svc->AddLogEntry(a, CSqlNumber(7), static_cast<TQbOpType>(1));
    gamma.svc->BroadcastLog(nullptr, 1, 0);
  });
  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tool, "Gamma");
  const std::string foreign = gamma.thread.window().Deliveries().back().text;

  // Beta relays Gamma's message to every tool of its repository.
  DiagCapture capture;
  Tool& beta = Get("Beta");
  beta.thread.Run([&] {
    CopyData relay(foreign);
    beta.svc->BroadcastLog(nullptr, 1, relay.lparam());
  });
  seen = TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) EXPECT_EQ(s.accepted, 0) << s.tool;
  EXPECT_EQ(seen[0].tool, "Beta");
  EXPECT_EQ(seen[1].tool, "Alpha");
  EXPECT_EQ(capture.Traces(), (std::vector<std::string>(
                                  2, "CTQbSvcCtxt::OnWmCopyData()[REPOS ID MISMATCH]\n")));
}

}  // namespace

namespace {

// The trace a flush makes when it has to wait for the notifier.
std::size_t WaitsForTheNotifier(const DiagCapture& capture) {
  // The count depends on a piece of the trace's wording. If that wording changed, the result would
  // be 0 and checks that expect 0 would pass without testing anything.
  std::size_t waits = 0;
  for (const std::string& text : capture.Traces())
    if (text.find("to take this tool's broadcasts") != std::string::npos) ++waits;
  return waits;
}

}  // namespace

// RepoFile's notifier (127.0.0.1, port 1) refuses every connection: a
// service bound to it waits for nothing it has not published.
TEST(ServiceHandOver, DisconnectAndDestructionWaitOnlyForWhatWasPublished) {
  SettingsSandbox settings;
  TransportScope transport{"nats"};
  RecordingWindow window;
  RepoFile repo(kReposR);
  CSqlConnection sql(repo.path());
  DiagCapture capture;
  auto svc = std::make_unique<CTQbBroadcastSvc>("tool", window.hwnd(), kUuidA);
  ASSERT_EQ(svc->SetSQLConnection(&sql, 1, 2, 3, 1), 1);
  // What a wait for this notifier leaves behind.
  EXPECT_EQ(TQbBroadcastSvcFlush(*svc, 20), 0);
  // Proves that a wait for this notifier leaves a trace that WaitsForTheNotifier finds. Without
  // it, the zeros expected below would mean nothing.
  ASSERT_EQ(WaitsForTheNotifier(capture), 1u);
  DiagClearRecords();

  svc->Disconnect();
  EXPECT_EQ(WaitsForTheNotifier(capture), 0u) << "Disconnect waited with nothing published";
  DiagClearRecords();
  svc.reset();
  EXPECT_EQ(WaitsForTheNotifier(capture), 0u) << "destruction waited with nothing published";

  // A broadcast the notifier never took is still handed over.
  svc = std::make_unique<CTQbBroadcastSvc>("tool", window.hwnd(), kUuidA);
  ASSERT_EQ(svc->SetSQLConnection(&sql, 1, 2, 3, 1), 1);
  CSqlNumber id(1);
  svc->AddLogEntry(id, CSqlNumber(8), static_cast<TQbOpType>(3));
  svc->BroadcastLog(nullptr, 1, 0);
  // Cleared after the broadcast, so the count covers Disconnect alone. That wait must end by
  // itself, since this notifier never takes the message.
  DiagClearRecords();
  svc->Disconnect();
  EXPECT_EQ(WaitsForTheNotifier(capture), 1u) << "Disconnect did not hand the broadcast over";
}
