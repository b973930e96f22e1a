// The repository engine over PostgreSQL (libpq).
//
// A host binds to its repository on its own thread, so no call here may wait
// on the server without a bound. The server enforces lock_timeout and
// statement_timeout itself, but a server that answers nothing at all (stopped,
// swapped out, behind a network black hole) would leave a blocking libpq call
// waiting for as long as it stays silent. Every round trip therefore goes out
// through libpq's asynchronous calls and is waited for with poll() up to a
// deadline of our own, a second beyond the server's statement timeout so
// that the server's reason is the one reported whenever the server can give
// one. A round trip that misses the deadline gives the connection up: a
// cancel request goes to the server from a thread of its own (PQcancel
// blocks, and with a frozen server it would block the host again), the
// connection is closed, and every later call fails at once with the same
// reason. TCP keepalives and tcp_user_timeout let the kernel notice a peer
// gone silent between statements as well.
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "platform/repos/backend.h"

namespace repos {
namespace {

constexpr int kStatementTimeoutMs = 5000;
constexpr int kRoundTripTimeoutMs = kStatementTimeoutMs + 1000;

std::string WithReason(const char* what, const char* reason) {
  std::string text = what;
  if (reason != nullptr && *reason != '\0') {
    text += ": ";
    text += reason;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  }
  return text;
}

std::string ConnError(PGconn* conn, const char* what) {
  return WithReason(what, conn != nullptr ? PQerrorMessage(conn) : nullptr);
}

bool Failed(const PGresult* result) {
  ExecStatusType status = PQresultStatus(result);
  return status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
}

// Our own statements write parameters as ?1, ?2; the server wants $1, $2.
std::string Placeholders(const char* sql) {
  // Only the question mark changes, so the length stays the same and "id = ?12" becomes "id =
  // $12".
  std::string out = sql;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '?' && out[i + 1] >= '1' && out[i + 1] <= '9') out[i] = '$';
  }
  return out;
}

// The connection and the round trips made on it, shared by the backend and
// its statements.
class PgSession {
 public:
  explicit PgSession(PGconn* conn) : m_conn(conn) {}
  ~PgSession() { PQfinish(m_conn); }
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  bool alive() const { return m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK; }

  // Sends one request with send() and collects its results within the
  // deadline. Returns the request's outcome (the first failed result, else
  // the last one) for the caller to judge, or null with *error when nothing
  // usable came back.
  PGresult* Run(const std::function<int(PGconn*)>& send, const char* what, std::string* error) {
    if (m_conn == nullptr) {
      *error = WithReason(what, m_lost.c_str());
      return nullptr;
    }
    if (send(m_conn) != 1) {
      *error = ConnError(m_conn, what);
      return nullptr;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kRoundTripTimeoutMs);
    PGresult* outcome = nullptr;
    for (;;) {
      if (!WaitForResult(deadline, what, error)) {
        PQclear(outcome);
        return nullptr;
      }
      PGresult* next = PQgetResult(m_conn);
      if (next == nullptr) break;
      if (outcome != nullptr && Failed(outcome)) {
        PQclear(next);
      } else {
        PQclear(outcome);
        outcome = next;
      }
    }
    if (outcome == nullptr) *error = ConnError(m_conn, what);
    return outcome;
  }

 private:
  // Waits until PQgetResult() can be called without blocking. False on a
  // lost connection or when the deadline passes (the connection is then
  // given up).
  bool WaitForResult(std::chrono::steady_clock::time_point deadline, const char* what,
                     std::string* error) {
    for (;;) {
      int unsent = PQflush(m_conn);
      if (unsent < 0) {
        *error = ConnError(m_conn, what);
        return false;
      }
      if (unsent == 0 && PQisBusy(m_conn) == 0) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        GiveUp();
        *error = WithReason(what, m_lost.c_str());
        return false;
      }
      pollfd fd{PQsocket(m_conn), static_cast<short>(POLLIN | (unsent != 0 ? POLLOUT : 0)), 0};
      if (fd.fd < 0) {
        *error = ConnError(m_conn, what);
        return false;
      }
      int ready = poll(&fd, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno != EINTR) {
        *error = WithReason(what, "cannot wait for the server");
        return false;
      }
      if (ready > 0 && (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
          PQconsumeInput(m_conn) == 0) {
        *error = ConnError(m_conn, what);
        return false;
      }
    }
  }

  void GiveUp() {
    char text[160];
    std::snprintf(text, sizeof text,
                  "the PostgreSQL server did not answer within %d s (client-side query timeout); "
                  "the connection was closed",
                  kRoundTripTimeoutMs / 1000);
    m_lost = text;
    // Best effort, and never waited for: the request blocks until the
    // server takes it.
    if (PGcancel* cancel = PQgetCancel(m_conn)) {
      std::thread([cancel] {
        char ignored[256];
        PQcancel(cancel, ignored, sizeof ignored);
        PQfreeCancel(cancel);
      }).detach();
    }
    // In non-blocking mode, so the goodbye never waits on the server.
    PQfinish(m_conn);
    m_conn = nullptr;
  }

  PGconn* m_conn;
  std::string m_lost;
};

class PgStatement : public SqlStatement {
 public:
  PgStatement(PgSession* session, std::string name, int columns, std::vector<SqlValue> params)
      : m_session(session),
        m_name(std::move(name)),
        m_columns(columns),
        m_params(std::move(params)) {}

  ~PgStatement() override {
    reset();
    if (!m_session->alive()) return;
    std::string sql = "deallocate \"" + m_name + "\"";
    std::string ignored;
    PQclear(m_session->Run([&](PGconn* c) { return PQsendQuery(c, sql.c_str()); }, "deallocate",
                           &ignored));
  }

  int column_count() const override { return m_columns; }

  int execute(std::string* error) override {
    reset();
    std::vector<const char*> values;
    values.reserve(m_params.size());
    for (const SqlValue& p : m_params) values.push_back(p.isNull ? nullptr : p.text.c_str());
    m_result = m_session->Run(
        [&](PGconn* c) {
          return PQsendQueryPrepared(c, m_name.c_str(), static_cast<int>(values.size()),
                                     values.data(), nullptr, nullptr, 0);
        },
        "statement failed", error);
    if (m_result == nullptr) return -1;
    if (Failed(m_result)) {
      *error = WithReason("statement failed", PQresultErrorMessage(m_result));
      reset();
      return -1;
    }
    m_executed = true;
    return 0;
  }

  int fetch(int column, SqlValue* value, std::string* error) override {
    if (!m_executed) {
      *error = "fetch before execute";
      return -1;
    }
    if (m_row >= PQntuples(m_result)) return 1;
    int row = m_row++;
    if (column < 0 || column >= PQnfields(m_result)) {
      *error = "no such column in the select list";
      return -1;
    }
    if (PQgetisnull(m_result, row, column)) {
      *value = SqlValue::Null();
    } else {
      *value = SqlValue::Text(std::string(PQgetvalue(m_result, row, column),
                                          static_cast<size_t>(PQgetlength(m_result, row, column))));
    }
    return 0;
  }

  void reset() override {
    PQclear(m_result);
    m_result = nullptr;
    m_row = 0;
    m_executed = false;
  }

 private:
  PgSession* m_session;
  std::string m_name;
  int m_columns;
  std::vector<SqlValue> m_params;
  PGresult* m_result = nullptr;
  int m_row = 0;
  bool m_executed = false;
};

class PgBackend : public SqlBackend {
 public:
  explicit PgBackend(std::unique_ptr<PgSession> session) : m_session(std::move(session)) {}

  std::unique_ptr<SqlStatement> prepare(const char* sql, const std::vector<SqlValue>& params,
                                        std::string* error) override {
    if (sql == nullptr) {
      *error = "no statement";
      return nullptr;
    }
    std::string text = params.empty() ? std::string(sql) : Placeholders(sql);
    std::string name = "tqb_s" + std::to_string(++m_counter);
    // A prepared statement holds exactly one command, so a second one in
    // the text is refused by the server.
    PGresult* prepared = m_session->Run(
        [&](PGconn* c) { return PQsendPrepare(c, name.c_str(), text.c_str(), 0, nullptr); },
        "cannot prepare", error);
    if (prepared == nullptr) return nullptr;
    if (Failed(prepared)) {
      *error = WithReason("cannot prepare", PQresultErrorMessage(prepared));
      PQclear(prepared);
      return nullptr;
    }
    PQclear(prepared);
    // From here on the statement exists on the server; the object below
    // deallocates it whatever happens next.
    PGresult* described =
        m_session->Run([&](PGconn* c) { return PQsendDescribePrepared(c, name.c_str()); },
                       "cannot describe", error);
    bool ok = described != nullptr && !Failed(described);
    if (described != nullptr && !ok)
      *error = WithReason("cannot describe", PQresultErrorMessage(described));
    int columns = ok ? PQnfields(described) : -1;
    int nparams = ok ? PQnparams(described) : -1;
    PQclear(described);
    auto stmt = std::make_unique<PgStatement>(m_session.get(), name, columns, params);
    if (!ok) return nullptr;
    if (nparams != static_cast<int>(params.size())) {
      *error = "parameter count does not match the statement";
      return nullptr;
    }
    return stmt;
  }

  bool is_alive() const override { return m_session->alive(); }
  const char* id_column_type() const override { return "numeric(38)"; }

 private:
  std::unique_ptr<PgSession> m_session;
  unsigned long m_counter = 0;
};

// Replaces libpq's default notice processor, which prints to stderr.
void QuietNotices(void*, const char*) {}

}  // namespace

std::unique_ptr<SqlBackend> OpenPostgresBackend(const std::string& conninfo, std::string* error) {
  // The URI is expanded in place of dbname; our bounds follow it and so
  // take precedence. Keepalives notice a silent peer within about 10 s of
  // idleness, tcp_user_timeout one that stops acknowledging what we send.
  const std::string userTimeout = std::to_string(kRoundTripTimeoutMs);
  const char* keys[] = {"dbname",
                        "connect_timeout",
                        "keepalives",
                        "keepalives_idle",
                        "keepalives_interval",
                        "keepalives_count",
                        "tcp_user_timeout",
                        nullptr};
  const char* values[] = {conninfo.c_str(), "5", "1", "5", "2", "2", userTimeout.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    *error = ConnError(conn, "cannot connect");
    PQfinish(conn);
    return nullptr;
  }
  PQsetNoticeProcessor(conn, QuietNotices, nullptr);
  if (PQsetnonblocking(conn, 1) != 0) {
    *error = ConnError(conn, "cannot connect");
    PQfinish(conn);
    return nullptr;
  }
  auto session = std::make_unique<PgSession>(conn);
  char settings[128];
  std::snprintf(settings, sizeof settings, "set lock_timeout = %d; set statement_timeout = %d",
                kBusyTimeoutMs, kStatementTimeoutMs);
  PGresult* set = session->Run([&](PGconn* c) { return PQsendQuery(c, settings); },
                               "cannot set timeouts", error);
  if (set == nullptr) return nullptr;
  bool ok = !Failed(set);
  if (!ok) *error = WithReason("cannot set timeouts", PQresultErrorMessage(set));
  PQclear(set);
  if (!ok) return nullptr;
  return std::make_unique<PgBackend>(std::move(session));
}

}  // namespace repos
