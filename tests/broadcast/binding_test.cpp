/*
 * Checks how CTQbSvcCtxt::BindRepository turns a repository's UUID and NOTIFIER rows into client
 * calls, a message box, a trace and a kept reason. A test writes the rows to a temporary SQLite
 * file, binds the context through Bind, then reads what the recording transport, MessageBoxes and
 * DiagCapture saw. The call record outlives a single binding, so it has to be cleared before a
 * step whose calls are counted. The last test hands texts straight to the parser FindNotifierItem,
 * with no repository.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/svc_context.h"
#include "broadcast/svc_fixture.h"
#include "platform/diag/diag_capture.h"
#include "platform/nls/message_catalogue.h"
#include "platform/repos/schema.h"
#include "platform/repos/sqlconnection.h"
#include "platform/vci/vci.h"
#include "platform/win/wnd_afx.h"

using namespace svctest;

namespace {

// A SQLite repository in a temporary file, with the information items given
// (an absent optional: no row).
class Repository {
 public:
  // The rows are written through a connection of their own, closed before the public one opens the
  // file, so a binding reads what was stored. Process id and serial keep the file names apart
  // between processes and within one. A null uuid or an absent notifier writes no row, while an
  // empty notifier string does write one. Failures are reported with EXPECT because gtest's ASSERT
  // returns and cannot stand in a constructor.
  Repository(const char* uuid, std::optional<std::string> notifier) {
    static int serial = 0;
    m_path = std::filesystem::temp_directory_path() /
             ("tqbsvc-bind-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + ".db");
    // A file left by an earlier process with the same id would bring its old rows along.
    std::filesystem::remove(m_path);
    CSqlConnection setup;
    EXPECT_EQ(setup.connect(m_path.c_str(), true), 0) << setup.last_error();
    EXPECT_EQ(ReposCreateSchema(setup), 0);
    if (uuid != nullptr) {
      EXPECT_EQ(ReposSetInfo(setup, "UUID", uuid), 0);
    }
    if (notifier) {
      EXPECT_EQ(ReposSetInfo(setup, "NOTIFIER", notifier->c_str()), 0);
    }
    setup.disconnect();
    EXPECT_EQ(connection.connect(m_path.c_str()), 0);
  }
  // The connection closes first, so the file is no longer in use when it is removed.
  ~Repository() {
    connection.disconnect();
    std::filesystem::remove(m_path);
  }
  const char* path() const { return m_path.c_str(); }

  CSqlConnection connection;

 private:
  std::filesystem::path m_path;
};

// Records every message box, and whether the client had been told its state
// when the box came up.
class MessageBoxes {
 public:
  // The handler answers IDOK at once, so no test waits for a click. It holds this object's
  // address: the object must stay where it was made until the destructor puts the previous handler
  // back.
  MessageBoxes() {
    m_previous = AfxSetMessageBoxHandler([this](const char* text, UINT type, UINT help) {
      shown.push_back({text, type, help, CallsNamed("setState").size()});
      return IDOK;
    });
  }
  ~MessageBoxes() { AfxSetMessageBoxHandler(m_previous); }

  struct Box {
    std::string text;
    UINT type;
    UINT help;
    // setState calls on record when the box came up, counted from the last TQbRecordClear. 0 means
    // the box came first; afterwards the two separate records could no longer show that order.
    size_t setStatesBefore;
  };
  std::vector<Box> shown;

 private:
  AfxMessageBoxHandler m_previous;
};

class BindingTest : public ::testing::Test {
 protected:
  // The record is cleared after the context is made, so calls from its construction do not count
  // as part of a binding.
  void SetUp() override {
    ctxt = std::make_unique<CTQbSvcCtxt>("tool", window.hwnd(), kUuidA);
    TQbRecordClear();
  }
  // 1, 2 and 3 become the log's container id, container version and workarea. They differ so that
  // swapped arguments show when they are read back.
  int Bind(CSqlConnection* sql, void* login, int activate = 0) {
    return ctxt->BindRepository(sql, login, CSqlNumber(1), CSqlNumber(2), CSqlNumber(3), activate);
  }
  // Texts in the order of the calls. Comparing the whole vector also catches a missing or a second
  // selectServer.
  std::vector<std::string> ServerTexts() {
    std::vector<std::string> out;
    for (const auto& c : CallsNamed("selectServer")) out.push_back(c.text);
    return out;
  }

  // Order matters here: members are destroyed from the last to the first, so the context goes
  // while the window whose handle it was given and the transport still exist.
  SettingsSandbox settings;
  TransportScope transport{"record"};
  RecordingWindow window;
  std::unique_ptr<CTQbSvcCtxt> ctxt;
};

// The server text is the host, a comma and the number the port starts with: 777xyz gives 777.
// Names are found as plain text with their case, so VHOST matches HOST but host does not. An empty
// host still counts and gives ",5". A missing name or a port without a number gives "0,0", the
// text for the desktop-local notifier.
TEST_F(BindingTest, NotifierFormsGiveTheServerText) {
  const struct {
    std::optional<std::string> notifier;
    const char* server;
  } cases[] = {
      {"(HOST=nats1)(PORT=4222)", "nats1,4222"},
      {"(ADDRESS=(HOST=\"nats.example\")(PORT=4222))", "nats.example,4222"},
      {"(HOST='quoted')(PORT='15')", "quoted,15"},
      {"(HOST=h)(PORT=777xyz)", "h,777"},
      {"(HOST=h)(PORT= -12)", "h,-12"},
      {"(VHOST=v)(HOST=h)(PORT=1)", "v,1"},  // the first occurrence wins
      {"(HOST=)(PORT=5)", ",5"},
      {"(HOST=h)(PORT=88", "h,88"},  // a value may run to the end of the text
      {"(HOST=h)", "0,0"},
      {"(HOST=h)(PORT=x)", "0,0"},
      {"(HOST=h)(PORT", "0,0"},  // the name at the very end has no value
      {"(host=h)(port=1)", "0,0"},
      {"(PORT=1)", "0,0"},
      {"", "0,0"},
      {std::nullopt, "0,0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notifier.value_or("(no row)"));
    // The same context is bound again for each case, so a server left over from the case before
    // would show as a wrong text.
    Repository repo(kReposR, c.notifier);
    TQbRecordClear();
    ASSERT_EQ(Bind(&repo.connection, nullptr), 1);
    EXPECT_EQ(ServerTexts(), (std::vector<std::string>{c.server}));
  }
}

// Both lists get an entry beforehand so that the binding can be seen to empty them.
TEST_F(BindingTest, ClientIsToldReposServerAndStateInOrder) {
  Repository repo(kReposR, "(HOST=nats1)(PORT=4222)");
  CTQbElementDefn e(CSqlNumber(1), nullptr, nullptr, CSqlNumber(2), "", nullptr, nullptr,
                    TQbOpSelect);
  ctxt->AddListEntry(ctxt->m_log, e);
  ctxt->AddListEntry(ctxt->m_selectList, e);
  MessageBoxes boxes;
  ASSERT_EQ(Bind(&repo.connection, nullptr, 1), 1);
  auto calls = TQbRecordCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].call, "setRepos");
  EXPECT_EQ(calls[0].text, kReposR);
  EXPECT_EQ(calls[1].call, "selectServer");
  EXPECT_EQ(calls[2].call, "setState");
  EXPECT_EQ(calls[2].number, 0);
  EXPECT_TRUE(boxes.shown.empty()) << "a usable notifier needs no message";
  EXPECT_EQ(ctxt->IsConnected(), 1);

  // The UUID is kept as text and in binary. The text is parsed again here to check that the two
  // agree byte for byte.
  EXPECT_STREQ(ctxt->m_reposUuidText, kReposR);
  UUID r{};
  UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(kReposR)), &r);
  EXPECT_EQ(std::memcmp(&ctxt->m_reposUuid, &r, sizeof r), 0);
  EXPECT_TRUE(ctxt->m_log.m_entries.IsEmpty());
  EXPECT_TRUE(ctxt->m_selectList.m_entries.IsEmpty());
  CSqlNumber id, version, workarea;
  ctxt->GetLogContainer(id, version);
  ctxt->GetLogWorkarea(workarea);
  EXPECT_TRUE(id == CSqlNumber(1) && version == CSqlNumber(2) && workarea == CSqlNumber(3));
}

// One missing row, two outcomes: activation brings the box and then state 0, no activation brings
// no box and state 1. The inner braces end the first MessageBoxes before the second installs its
// handler.
TEST_F(BindingTest, NoNotifierShowsMessage3003OnlyWithActivation) {
  Repository repo(kReposR, std::nullopt);
  CString expected;
  // The expected text comes from the catalogue, so the test does not depend on the message's
  // wording.
  ASSERT_NE(TQnLocateMessage(3003, expected), 0);
  {
    MessageBoxes boxes;
    ASSERT_EQ(Bind(&repo.connection, nullptr, 1), 1);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, expected.GetString());
    EXPECT_EQ(boxes.shown[0].type, 64u);
    EXPECT_EQ(boxes.shown[0].help, 0u);
    EXPECT_EQ(boxes.shown[0].setStatesBefore, 0u) << "the box comes before SetState(0)";
    ASSERT_EQ(CallsNamed("setState").size(), 1u);
    EXPECT_EQ(CallsNamed("setState")[0].number, 0);
  }
  TQbRecordClear();
  {
    MessageBoxes boxes;
    ASSERT_EQ(Bind(&repo.connection, nullptr, 0), 1);
    EXPECT_TRUE(boxes.shown.empty());
    ASSERT_EQ(CallsNamed("setState").size(), 1u);
    EXPECT_EQ(CallsNamed("setState")[0].number, 1);
    EXPECT_EQ(ServerTexts(), (std::vector<std::string>{"0,0"}));
  }
}

// A failed binding returns 0 and tells the client nothing; its reason is
// traced once and kept for TQbLastBindError.
TEST_F(BindingTest, FailuresTellTheClientNothingAndSayWhy) {
  // Both repositories carry a usable notifier, so a failed binding can be put down to the UUID
  // row: absent in one, unreadable as a UUID in the other.
  Repository noUuid(nullptr, "(HOST=h)(PORT=1)");
  Repository badUuid("not-a-uuid", "(HOST=h)(PORT=1)");
  CSqlConnection unconnected;
  const struct {
    const char* name;
    CSqlConnection* sql;
    const char* uuidText;
    const char* reason;
  } cases[] = {
      {"not connected", &unconnected, "", "the SQL connection is not connected"},
      {"no connection and no login", nullptr, "",
       "neither an SQL connection nor a login handle was given"},
      {"no UUID row", &noUuid.connection, "",
       "the repository's UUID cannot be read from dx$info: no row"},
      {"UUID not a UUID", &badUuid.connection, "not-a-uuid",
       "the repository's UUID in dx$info, 'not-a-uuid', is not a UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset because a failed binding leaves here whatever text it read: "not-a-uuid" stays, while
    // the cases that read nothing must leave it empty. The log entry added next shows that a
    // failure still empties the log.
    ctxt->m_reposUuidText = "";
    CTQbElementDefn e(CSqlNumber(1), nullptr, nullptr, CSqlNumber(2), "", nullptr, nullptr,
                      static_cast<TQbOpType>(1));
    ctxt->AddListEntry(ctxt->m_log, e);
    TQbRecordClear();
    DiagCapture capture;
    EXPECT_EQ(Bind(c.sql, nullptr, 1), 0);
    EXPECT_TRUE(TQbRecordCalls().empty());
    EXPECT_EQ(capture.Traces(),
              (std::vector<std::string>{std::string("CTQbSvcCtxt::BindRepository()[") + c.reason +
                                        "]\n"}));
    EXPECT_STREQ(ctxt->BindError(), c.reason);
    EXPECT_TRUE(ctxt->m_log.m_entries.IsEmpty());
    CSqlNumber id, version;
    ctxt->GetLogContainer(id, version);
    EXPECT_TRUE(id == CSqlNumber(1));
    EXPECT_STREQ(ctxt->m_reposUuidText, c.uuidText);
  }

  // A binding that succeeds forgets the earlier reason.
  Repository good(kReposR, "(HOST=h)(PORT=1)");
  ASSERT_EQ(Bind(&good.connection, nullptr), 1);
  EXPECT_STREQ(ctxt->BindError(), "");

  // Not usable: nothing at all changes, and that is the reason.
  ctxt->SetLogContainer(CSqlNumber(), CSqlNumber());
  // The container was set to null while the context still accepted it. Bind passes 1, so a null
  // read back below shows that the refusal came before any change.
  ctxt->m_usable = 0;
  TQbRecordClear();
  EXPECT_EQ(Bind(&good.connection, nullptr, 1), 0);
  EXPECT_TRUE(TQbRecordCalls().empty());
  CSqlNumber id, version;
  ctxt->GetLogContainer(id, version);
  EXPECT_TRUE(id.is_null());
  EXPECT_NE(std::string(ctxt->BindError()).find("cannot be used"), std::string::npos);
}

// Bound, but without a server of its own: the binding still returns 1, and
// the reason says why the local notifier is used.
TEST_F(BindingTest, NoServerFromTheRepositorySaysWhy) {
  // A quoted notifier is cut to its first 80 characters plus "...". The password is masked from
  // the colon after the user name up to the last @, so p@ss:w0rd, which contains both characters,
  // becomes *** as a whole. A usable notifier leaves the reason empty and nothing traced.
  const struct {
    std::optional<std::string> notifier;
    std::string reason;
  } cases[] = {
      {std::nullopt, "no NOTIFIER in dx$info (no row); the desktop-local notifier is used"},
      {"(HOST=h)",
       "the NOTIFIER in dx$info, '(HOST=h)', names no (HOST=...) and (PORT=number); the "
       "desktop-local notifier is used"},
      {std::string(200, 'n'),
       "the NOTIFIER in dx$info, '" + std::string(80, 'n') +
           "...', names no (HOST=...) and (PORT=number); the desktop-local notifier is used"},
      {"(HOST=h)(PORT=4222)", ""},
      // A password in the server's user information never reaches a reason.
      {"(HOST=alice:s3cret@10.9.9.9)",
       "the NOTIFIER in dx$info, '(HOST=alice:***@10.9.9.9)', names no (HOST=...) and "
       "(PORT=number); the desktop-local notifier is used"},
      {"(HOST=tls://bob:p@ss:w0rd@h)",
       "the NOTIFIER in dx$info, '(HOST=tls://bob:***@h)', names no (HOST=...) and "
       "(PORT=number); the desktop-local notifier is used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notifier.value_or("(no row)"));
    Repository repo(kReposR, c.notifier);
    DiagCapture capture;
    ASSERT_EQ(Bind(&repo.connection, nullptr), 1);
    EXPECT_EQ(ctxt->BindError(), c.reason);
    std::vector<std::string> traces;
    if (!c.reason.empty()) traces.push_back("CTQbSvcCtxt::BindRepository()[" + c.reason + "]\n");
    EXPECT_EQ(capture.Traces(), traces);
  }
}

// A NOTIFIER that parses but names no server the client can use (a port out
// of range, a host with user information or a scheme): the client is told
// the text (it stays inactive), the reason is traced and kept without the
// password, and an activating binding shows no box: the only box a binding
// shows is the catalogue's message for a missing notifier.
TEST_F(BindingTest, AServerThatIsNoHostAndPortIsTracedAndShowsNoBox) {
  // These notifiers do parse, so the client gets the text as written: port 70000 gives "h,70000",
  // not the "0,0" of a notifier without host and port.
  const struct {
    const char* notifier;
    const char* server;
    const char* reason;
  } cases[] = {
      {"(HOST=h)(PORT=0)", "h,0", "has no port in 1..65535"},
      {"(HOST=h)(PORT=70000)", "h,70000", "has no port in 1..65535"},
      {"(HOST=h)(PORT=-12)", "h,-12", "has no port in 1..65535"},
      {"(HOST=alice:s3cret@10.9.9.9)(PORT=4222)", "alice:s3cret@10.9.9.9,4222", "is not a host and port"},
      {"(HOST=tls://n.example)(PORT=4222)", "tls://n.example,4222", "is not a host and port"},
  };
  for (const auto& c : cases) {
    // Both values are needed: a box could be tied to activation, and the state told to the client
    // differs, 0 when activating and 1 when not.
    for (int activate : {1, 0}) {
      SCOPED_TRACE(std::string(c.notifier) + (activate != 0 ? " activating" : " not activating"));
      Repository repo(kReposR, std::string(c.notifier));
      TQbRecordClear();
      MessageBoxes boxes;
      DiagCapture capture;
      ASSERT_EQ(Bind(&repo.connection, nullptr, activate), 1);
      EXPECT_EQ(ServerTexts(), (std::vector<std::string>{c.server})) << "never the local notifier instead";
      const std::string reason = ctxt->BindError();
      EXPECT_NE(reason.find(std::string(c.reason) + "; this tool sends and receives no broadcasts"),
                std::string::npos)
          << reason;
      EXPECT_EQ(reason.find("s3cret"), std::string::npos) << reason;
      EXPECT_EQ(capture.Traces(),
                (std::vector<std::string>{"CTQbSvcCtxt::BindRepository()[" + reason + "]\n"}));
      EXPECT_TRUE(boxes.shown.empty()) << boxes.shown.front().text;
      ASSERT_EQ(CallsNamed("setState").size(), 1u);
      EXPECT_EQ(CallsNamed("setState")[0].number, activate != 0 ? 0 : 1);
    }
  }
}

// The repositories differ in UUID and in server, so either one tells which handle was read. Given
// both handles, the SQL connection decides, even when it is unconnected and the binding therefore
// fails.
TEST_F(BindingTest, LoginHandleAloneAndSqlConnectionPreferred) {
  Repository viaSql(kReposR, "(HOST=sqlhost)(PORT=1)");
  Repository viaLogin(kReposS, "(HOST=loginhost)(PORT=2)");
  void* login = VciLogon(viaLogin.path());
  ASSERT_NE(login, nullptr);

  ASSERT_EQ(Bind(nullptr, login), 1);
  EXPECT_STREQ(ctxt->m_reposUuidText, kReposS);
  EXPECT_EQ(ServerTexts(), (std::vector<std::string>{"loginhost,2"}));

  TQbRecordClear();
  ASSERT_EQ(Bind(&viaSql.connection, login), 1);
  EXPECT_STREQ(ctxt->m_reposUuidText, kReposR);
  EXPECT_EQ(ServerTexts(), (std::vector<std::string>{"sqlhost,1"}));

  // An unconnected SQL connection fails even with a good login handle.
  CSqlConnection unconnected;
  EXPECT_EQ(Bind(&unconnected, login), 0);
  // Bindings leave the login handle open; whoever logged on logs off.
  EXPECT_EQ(VciLogoff(login), 0);
}

TEST_F(BindingTest, LoginHandleWithoutTheItems) {
  Repository noRows(nullptr, std::nullopt);
  void* login = VciLogon(noRows.path());
  ASSERT_NE(login, nullptr);
  char value[CTQbSvcCtxt::kReposInfoSize];
  EXPECT_EQ(ctxt->QueryReposInfo(login, "UUID", value), 0);
  EXPECT_EQ(Bind(nullptr, login), 0);
  // The call interface's own reason follows the binding's.
  const std::string reason = ctxt->BindError();
  // rfind from position 0 tests for a prefix. The size check then shows that something follows it,
  // without fixing the other interface's wording.
  EXPECT_EQ(reason.rfind("the repository's UUID cannot be read from dx$info: ", 0), 0u) << reason;
  EXPECT_GT(reason.size(), std::strlen("the repository's UUID cannot be read from dx$info: "))
      << reason;
  VciLogoff(login);
  // The handle is passed on purpose after the logoff: it must be turned down with 0 and a reason,
  // not used.
  EXPECT_EQ(ctxt->QueryReposInfo(login, "UUID", value), 0) << "a stale handle is refused";
  EXPECT_EQ(Bind(nullptr, login), 0);
  EXPECT_NE(std::string(ctxt->BindError()), "the repository's UUID cannot be read from dx$info: ")
      << "a stale handle is named too";
}

// The parser steps over the name and the one character after it, whatever that is, and over an
// opening quote. The value ends at a quote, a closing bracket or the end of the text. In xHOSTyz'
// the y is skipped, so the value is z, offset 6, length 1.
TEST(FindNotifierItem, StaysWithinTheText) {
  const struct {
    const char* text;
    const char* name;
    int offset;  // -1: not found
    int length;
  } cases[] = {
      {"(HOST=abc)", "HOST", 6, 3},
      {"HOST=abc", "HOST", 5, 3},
      {"HOST=", "HOST", 5, 0},
      {"HOST=\"", "HOST", 6, 0},
      {"HOST", "HOST", -1, 0},
      {"HOS", "HOST", -1, 0},
      {"", "HOST", -1, 0},
      {"xHOSTyz'", "HOST", 6, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A copy of exactly the text's size, so a read past its end shows under
    // the address sanitizer.
    std::vector<char> text(c.text, c.text + std::strlen(c.text) + 1);
    // Neither start value is a valid result, so a miss passes only if the function itself writes
    // null and 0.
    const char* start = reinterpret_cast<const char*>(1);
    int length = -1;
    CTQbSvcCtxt::FindNotifierItem(text.data(), c.name, start, length);
    if (c.offset < 0) {
      EXPECT_EQ(start, nullptr);
      EXPECT_EQ(length, 0);
    } else {
      EXPECT_EQ(start, text.data() + c.offset);
      EXPECT_EQ(length, c.length);
    }
  }
}

}  // namespace
