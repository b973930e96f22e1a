// Binding the service to its repository: the repository UUID and the
// notification server from the repository's information table.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "broadcast/svc_context.h"
#include "broadcast/svc_trace.h"
#include "platform/client/nats/nats_subjects.h"
#include "platform/nls/message_catalogue.h"
#include "platform/repos/sqlconnection.h"
#include "platform/repos/sqlcursor.h"
#include "platform/vci/vci.h"
#include "platform/win/wnd_afx.h"

namespace {

constexpr const char* kItemUuid = "UUID";
constexpr const char* kItemNotifier = "NOTIFIER";
constexpr const char* kNoServer = "0,0";
constexpr int kNoServerMessage = 3003;

// Only the constant item names above ever reach the statement.
CString InfoStatement(const char* item) {
  return CString("select value from dx$info where name = '") + item + "'";
}

bool IsValueEnd(char c) { return c == '"' || c == '\'' || c == ')'; }

// Outside text in a reason is quoted and cut, so a trace line stays one line.
// A NOTIFIER value may name a server with user information in it
// ("(HOST=alice:s3cret@10.9.9.9)"): its password never reaches a reason.
CString Quoted(const char* raw) {
  const std::string text = TQbNatsRedactServer(raw);
  CString out("'");
  for (std::size_t i = 0; i < text.size() && i < 80; ++i)
    out += (text[i] == '\n' || text[i] == '\r') ? ' ' : text[i];
  if (text.size() > 80) out += "...";
  return out + "'";
}

}  // namespace

// The binding's return values are the ones its callers know; the reason
// goes to the traces (TQB_TRACE=1) and to TQbLastBindError.
int CTQbSvcCtxt::BindFailed(const CString& reason) {
  m_bindError = reason;
  TQBSVC_TRACE("CTQbSvcCtxt::BindRepository()[%s]\n", static_cast<const char*>(reason));
  return 0;
}

int CTQbSvcCtxt::BindRepository(CSqlConnection* pConnection, void* hLogin,
                                CSqlNumber containerId, CSqlNumber containerVersion,
                                CSqlNumber workareaId, int activate) {
  if (!m_usable)
    return BindFailed(
        "the service cannot be used: its broadcast client could not be made (see TQB_TRANSPORT)");
  m_bindError = "";

  ClearList(m_log);
  ClearList(m_selectList);
  m_logContainerId = containerId;
  m_logContainerVersion = containerVersion;
  m_logWorkareaId = workareaId;

  // An SQL connection, when there is one, is always the one read through.
  char value[kReposInfoSize];
  std::memset(value, 0, sizeof value);
  auto query = [&](const char* item) -> int {
    if (pConnection != nullptr) return QueryReposInfo(pConnection, item, value);
    return QueryReposInfo(hLogin, item, value);
  };

  if (pConnection != nullptr) {
    if (!pConnection->is_connected()) {
      CString reason("the SQL connection is not connected");
      if (*pConnection->last_error() != '\0') reason += CString(": ") + pConnection->last_error();
      return BindFailed(reason);
    }
  } else if (hLogin == nullptr) {
    return BindFailed("neither an SQL connection nor a login handle was given");
  }
  if (query(kItemUuid) != 1)
    return BindFailed("the repository's UUID cannot be read from dx$info: " + m_queryError);
  // The buffer is the reader's 128 bytes; never trust it to be terminated.
  value[kReposInfoSize - 1] = '\0';

  m_reposUuidText = value;
  UUID repos{};
  if (UuidFromStringA(reinterpret_cast<RPC_CSTR>(value), &repos) != RPC_S_OK)
    return BindFailed("the repository's UUID in dx$info, " + Quoted(value) + ", is not a UUID");
  m_reposUuid = repos;
  CString reposText(value);
  m_client->SetRepos(reposText);

  bool notifierUsable = query(kItemNotifier) == 1;
  value[kReposInfoSize - 1] = '\0';
  CString noServer;
  if (!notifierUsable) noServer = "no NOTIFIER in dx$info (" + m_queryError + ")";
  if (notifierUsable) {
    CString host;
    int port = 0;
    if (ParseNotifier(value, host, port)) {
      CString server;
      server.Format(",%d", port);
      server = host + server;
      m_client->SelectServer(server);
      // Such a tool never reaches the others, and it must not seem to: the
      // reason is traced and kept for TQbLastBindError. No box is shown for
      // it: a host's users know only the one box for a missing notifier,
      // and a host that wants to say more reads the reason.
      std::string why;
      if (!TQbClientServerUsable(server, &why)) {
        m_bindError = CString(why.c_str()) + "; this tool sends and receives no broadcasts";
        TQBSVC_TRACE("CTQbSvcCtxt::BindRepository()[%s]\n", static_cast<const char*>(m_bindError));
      }
    } else {
      notifierUsable = false;
      noServer = "the NOTIFIER in dx$info, " + Quoted(value) +
                 ", names no (HOST=...) and (PORT=number)";
    }
  }
  if (!notifierUsable) {
    CString server(kNoServer);
    m_client->SelectServer(server);
    // Bound all the same; the reason says why the tools of this repository
    // meet at the desktop-local notifier.
    m_bindError = noServer + "; the desktop-local notifier is used";
    TQBSVC_TRACE("CTQbSvcCtxt::BindRepository()[%s]\n", static_cast<const char*>(m_bindError));
  }

  if (activate != 0) {
    if (!notifierUsable) ShowMessage(kNoServerMessage);
    m_client->SetState(0);
  } else {
    m_client->SetState(1);
  }
  return 1;
}

int CTQbSvcCtxt::QueryReposInfo(CSqlConnection* pConnection, const char* item, char* value) {
  CSqlCursor cursor(pConnection);
  // Each failure keeps the cursor's reason for the binding to report.
  auto failed = [&] {
    m_queryError = *cursor.last_error() != '\0' ? cursor.last_error() : "the query failed";
    cursor.close();
    return 0;
  };
  if (cursor.set_connection(pConnection) != 0) {
    m_queryError = cursor.last_error();
    return 0;
  }

  const CString statement = InfoStatement(item);
  (void)cursor.open(statement);

  char column[kReposInfoSize];
  std::memset(column, 0, sizeof column);
  if (cursor.define_select(column, kReposInfoSize, 0) != 0) return failed();
  if (cursor.execute(nullptr) != 0) return failed();
  if (cursor.fetch(nullptr) != 0) return failed();
  cursor.close();
  std::memcpy(value, column, kReposInfoSize);
  return 1;
}

int CTQbSvcCtxt::QueryReposInfo(void* hLogin, const char* item, char* value) {
  VciCursorRecord cursor;
  std::memset(&cursor, 0, sizeof cursor);
  (void)VciOpenCursor(&cursor, hLogin, nullptr, -1, 0, nullptr, 0);

  const CString statement = InfoStatement(item);
  (void)VciParse(&cursor, statement, -1, 1, 2);
  if (VciReturnCode(&cursor) != 0) {
    m_queryError = VciErrorText();
    VciCloseCursor(&cursor);
    return 0;
  }

  short indicator = 0;
  unsigned short returnedLength = kReposInfoSize;
  unsigned short columnCode = 0;
  (void)VciDefine(&cursor, 1, value, kReposInfoSize, 5, 0, &indicator, nullptr, -1, -1,
                  &returnedLength, &columnCode);

  const int fetched = VciExecuteFetch(&cursor, 1, 1, 1);
  if (fetched != 0) m_queryError = VciErrorText();
  VciCloseCursor(&cursor);
  return fetched == 0 ? 1 : 0;
}

int CTQbSvcCtxt::ParseNotifier(const char* text, CString& host, int& port) {
  const char* start = nullptr;
  int length = 0;
  FindNotifierItem(text, "HOST", start, length);
  if (start == nullptr) return 0;
  host = CString(start, length);

  FindNotifierItem(text, "PORT", start, length);
  if (start == nullptr) return 0;
  char digits[255];
  std::memset(digits, 0, sizeof digits);
  std::memcpy(digits, start, static_cast<size_t>(length < 254 ? length : 254));

  // As "%d" reads it: blanks, a sign, digits; but with no undefined result
  // for a number beyond int.
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(digits, &end, 10);
  if (end == digits) return 0;
  port = static_cast<int>(number < INT_MIN ? INT_MIN : number > INT_MAX ? INT_MAX : number);
  return 1;
}

void CTQbSvcCtxt::FindNotifierItem(const char* text, const char* name, const char*& start,
                                   int& length) {
  start = nullptr;
  length = 0;
  if (text == nullptr || name == nullptr) return;
  const size_t textLength = std::strlen(text);
  const size_t nameLength = std::strlen(name);
  if (nameLength > textLength) return;

  for (size_t at = 0; at + nameLength <= textLength; ++at) {
    if (std::memcmp(text + at, name, nameLength) != 0) continue;
    size_t pos = at + nameLength;
    // The separator after the name (normally '='); a name at the very end
    // of the text has none, and so no value.
    if (pos >= textLength) return;
    ++pos;
    if (pos < textLength && (text[pos] == '"' || text[pos] == '\'')) ++pos;
    size_t end = pos;
    while (end < textLength && !IsValueEnd(text[end])) ++end;
    start = text + pos;
    length = static_cast<int>(end - pos);
    return;
  }
}

void CTQbSvcCtxt::ShowMessage(int number) {
  CString text;
  if (TQnLocateMessage(number, text) == 0) return;
  AfxMessageBox(text, MB_ICONINFORMATION, 0);
}
