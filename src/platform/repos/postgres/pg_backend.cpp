/*
 * Implements the SQL engine interface on libpq. Opening connects, sets the session's timeouts and
 * hands the connection to a backend, which owns it; the backend prepares each statement on the
 * server under its own name and returns an object that executes it and steps through the result.
 * Statements borrow the backend's connection, so they must be destroyed before the backend is.
 */
#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/repos/backend.h"

namespace repos {
namespace {

// Call this before anything else runs on conn, since libpq replaces its error message with the
// next command.
std::string ConnError(PGconn* conn, const char* what) {
  std::string text = what;
  const char* message = conn != nullptr ? PQerrorMessage(conn) : nullptr;
  if (message != nullptr && *message != '\0') {
    text += ": ";
    text += message;
    while (!text.empty() && text.back() == '\n') text.pop_back();
  }
  return text;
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

class PgStatement : public SqlStatement {
 public:
  PgStatement(PGconn* conn, std::string name, int columns, std::vector<SqlValue> params)
      : m_conn(conn), m_name(std::move(name)), m_columns(columns), m_params(std::move(params)) {}

  // Without the deallocate, the server would keep the prepared statement until the session ends.
  // Its result is ignored, as a destructor has no way to report it.
  ~PgStatement() override {
    reset();
    std::string sql = "deallocate \"" + m_name + "\"";
    PQclear(PQexec(m_conn, sql.c_str()));
  }

  int column_count() const override { return m_columns; }

  int execute(std::string* error) override {
    reset();
    std::vector<const char*> values;
    values.reserve(m_params.size());
    // These pointers borrow the text held in m_params; a null pointer is how libpq is told to bind
    // SQL NULL.
    for (const SqlValue& p : m_params) values.push_back(p.isNull ? nullptr : p.text.c_str());
    // Parameters go as zero-terminated text, so no lengths or formats are passed; the final 0 asks
    // for results as text too.
    m_result = PQexecPrepared(m_conn, m_name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                              nullptr, 0);
    ExecStatusType status = PQresultStatus(m_result);
    // A command without rows succeeds as PGRES_COMMAND_OK; its result has no tuples, so the first
    // fetch returns 1.
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      *error = ConnError(m_conn, "statement failed");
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
    // Each call that finds a row consumes it, so a caller reads one column per row.
    int row = m_row++;
    if (column < 0 || column >= PQnfields(m_result)) {
      *error = "no such column in the select list";
      return -1;
    }
    // PQgetvalue gives an empty string for NULL, so NULL has to be told apart from empty text
    // here.
    if (PQgetisnull(m_result, row, column)) {
      *value = SqlValue::Null();
    } else {
      *value = SqlValue::Text(
          std::string(PQgetvalue(m_result, row, column), static_cast<size_t>(PQgetlength(m_result, row, column))));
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
  PGconn* m_conn;
  std::string m_name;
  int m_columns;
  std::vector<SqlValue> m_params;
  PGresult* m_result = nullptr;
  int m_row = 0;
  bool m_executed = false;
};

class PgBackend : public SqlBackend {
 public:
  explicit PgBackend(PGconn* conn) : m_conn(conn) {}
  ~PgBackend() override { PQfinish(m_conn); }

  std::unique_ptr<SqlStatement> prepare(const char* sql, const std::vector<SqlValue>& params,
                                        std::string* error) override {
    if (sql == nullptr) {
      *error = "no statement";
      return nullptr;
    }
    // Without parameters the text is sent unchanged, so a question mark before a digit keeps its
    // meaning.
    std::string text = params.empty() ? std::string(sql) : Placeholders(sql);
    // The counter only grows, which keeps names distinct among the statements alive on this
    // connection.
    std::string name = "tqb_s" + std::to_string(++m_counter);
    // A prepared statement holds exactly one command, so a second one in
    // the text is refused by the server.
    PGresult* prepared = PQprepare(m_conn, name.c_str(), text.c_str(), 0, nullptr);
    bool ok = PQresultStatus(prepared) == PGRES_COMMAND_OK;
    PQclear(prepared);
    if (!ok) {
      *error = ConnError(m_conn, "cannot prepare");
      return nullptr;
    }
    PGresult* described = PQdescribePrepared(m_conn, name.c_str());
    ok = PQresultStatus(described) == PGRES_COMMAND_OK;
    int columns = ok ? PQnfields(described) : -1;
    int nparams = ok ? PQnparams(described) : -1;
    PQclear(described);
    // Built before the checks so that each early return below destroys it and so frees the name on
    // the server. The error text is copied before that happens, because the deallocate would
    // overwrite it.
    auto stmt = std::make_unique<PgStatement>(m_conn, name, columns, params);
    if (!ok) {
      *error = ConnError(m_conn, "cannot describe");
      return nullptr;
    }
    // A text with ?1 and ?2 but one value is described as needing 2 parameters and is refused
    // before it can execute.
    if (nparams != static_cast<int>(params.size())) {
      *error = "parameter count does not match the statement";
      return nullptr;
    }
    return stmt;
  }

  bool is_alive() const override { return PQstatus(m_conn) == CONNECTION_OK; }
  const char* id_column_type() const override { return "numeric(38)"; }

 private:
  PGconn* m_conn;
  unsigned long m_counter = 0;
};

// Replaces libpq's default notice processor, which prints to stderr.
void QuietNotices(void*, const char*) {}

}  // namespace

std::unique_ptr<SqlBackend> OpenPostgresBackend(const std::string& conninfo, std::string* error) {
  // The URI is expanded in place of dbname; our timeout follows it and so
  // takes precedence.
  const char* keys[] = {"dbname", "connect_timeout", nullptr};
  const char* values[] = {conninfo.c_str(), "5", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  // A failed attempt normally still returns a connection object, which holds the error text and
  // must be finished.
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    *error = ConnError(conn, "cannot connect");
    PQfinish(conn);
    return nullptr;
  }
  PQsetNoticeProcessor(conn, QuietNotices, nullptr);
  char settings[128];
  std::snprintf(settings, sizeof settings, "set lock_timeout = %d; set statement_timeout = 5000", kBusyTimeoutMs);
  // PQexec stops at the first failing command and returns the last result, so one status check
  // covers both settings.
  PGresult* set = PQexec(conn, settings);
  bool ok = PQresultStatus(set) == PGRES_COMMAND_OK;
  PQclear(set);
  if (!ok) {
    *error = ConnError(conn, "cannot set timeouts");
    PQfinish(conn);
    return nullptr;
  }
  return std::make_unique<PgBackend>(conn);
}

}  // namespace repos
