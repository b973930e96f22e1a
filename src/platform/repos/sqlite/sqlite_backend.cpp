#include <sqlite3.h>

#include <charconv>
#include <cstring>

#include "platform/repos/backend.h"

namespace repos {
namespace {

// SQLite's message describes the latest call on db, so this must run before a further call or a
// close replaces it.
std::string ErrorText(sqlite3* db, const char* what) {
  std::string text = what;
  if (db != nullptr) {
    text += ": ";
    text += sqlite3_errmsg(db);
  }
  return text;
}

// Lets "; " follow a statement, but not a second statement or a trailing comment. A null text
// counts as blank.
bool OnlyBlanks(const char* s) {
  for (; s != nullptr && *s != '\0'; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\r' && *s != '\n' && *s != ';') return false;
  }
  return true;
}

// SQLite compares by storage class: in a column declared without a type,
// integer 12 never equals text '12'. An integral number is bound as an
// integer, which an integer or NUMBER column takes as it is and a text
// column turns into the same text; what does not fit 64 bits stays text.
int Bind(sqlite3_stmt* stmt, int index, const SqlValue& value) {
  if (value.isNull) return sqlite3_bind_null(stmt, index);
  const std::string& text = value.text;
  if (value.isNumber && !text.empty()) {
    sqlite3_int64 n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return sqlite3_bind_int64(stmt, index, n);
  }
  return sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

class SqliteStatement : public SqlStatement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : m_db(db), m_stmt(stmt) {}
  ~SqliteStatement() override { sqlite3_finalize(m_stmt); }

  int column_count() const override { return sqlite3_column_count(m_stmt); }

  int execute(std::string* error) override {
    // Rewinds the statement but keeps its bound values, so it can be executed again with the same
    // parameters.
    sqlite3_reset(m_stmt);
    m_done = false;
    return Step(error) < 0 ? -1 : 0;
  }

  void reset() override {
    sqlite3_reset(m_stmt);
    m_executed = false;
    m_haveRow = false;
    m_done = false;
  }

  int fetch(int column, SqlValue* value, std::string* error) override {
    if (!m_executed) {
      *error = "fetch before execute";
      return -1;
    }
    if (!m_haveRow) {
      // Stepping a finished SQLite statement would start it over, so m_done keeps answering "no
      // row". With two rows, execute steps to the first, fetch returns it, the next fetch steps to
      // the second, and the third steps to the end and returns 1, as do later ones.
      if (m_done) return 1;
      int rc = Step(error);
      if (rc < 0) return -1;
      if (!m_haveRow) return 1;
    }
    m_haveRow = false;  // the next fetch steps to the following row
    if (column < 0 || column >= sqlite3_column_count(m_stmt)) {
      *error = "no such column in the select list";
      return -1;
    }
    // The type is asked before the text is read, because reading may convert the value.
    if (sqlite3_column_type(m_stmt, column) == SQLITE_NULL) {
      *value = SqlValue::Null();
    } else {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
      // Must follow sqlite3_column_text, so that the count is of the converted text. Using the
      // count rather than a terminator keeps zero bytes inside a value.
      int bytes = sqlite3_column_bytes(m_stmt, column);
      *value = SqlValue::Text(text != nullptr ? std::string(text, static_cast<size_t>(bytes)) : std::string());
    }
    return 0;
  }

 private:
  // Steps once: 1 = a row is waiting, 0 = done, -1 = error.
  int Step(std::string* error) {
    m_executed = true;
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) {
      m_haveRow = true;
      return 1;
    }
    m_haveRow = false;
    // Set on an error too, so a later fetch reports no row instead of running the statement again.
    m_done = true;
    if (rc == SQLITE_DONE) return 0;
    *error = ErrorText(m_db, "statement failed");
    return -1;
  }

  sqlite3* m_db;
  sqlite3_stmt* m_stmt;
  bool m_executed = false;
  bool m_haveRow = false;
  bool m_done = false;
};

class SqliteBackend : public SqlBackend {
 public:
  explicit SqliteBackend(sqlite3* db) : m_db(db) {}
  // This form of close waits for statements still open, so a statement may be finalized after its
  // backend is gone.
  ~SqliteBackend() override { sqlite3_close_v2(m_db); }

  std::unique_ptr<SqlStatement> prepare(const char* sql, const std::vector<SqlValue>& params,
                                        std::string* error) override {
    if (sql == nullptr) {
      *error = "no statement";
      return nullptr;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, &tail) != SQLITE_OK || stmt == nullptr) {
      *error = stmt == nullptr && sqlite3_errcode(m_db) == SQLITE_OK ? std::string("empty statement")
                                                                      : ErrorText(m_db, "cannot prepare");
      sqlite3_finalize(stmt);
      return nullptr;
    }
    if (!OnlyBlanks(tail)) {
      sqlite3_finalize(stmt);
      *error = "more than one statement";
      return nullptr;
    }
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(stmt)) {
      sqlite3_finalize(stmt);
      *error = "parameter count does not match the statement";
      return nullptr;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      if (Bind(stmt, static_cast<int>(i) + 1, params[i]) != SQLITE_OK) {
        *error = ErrorText(m_db, "cannot bind");
        sqlite3_finalize(stmt);
        return nullptr;
      }
    }
    return std::make_unique<SqliteStatement>(m_db, stmt);
  }

  bool is_alive() const override { return true; }
  // Text keeps the digits of an id exact even when they do not fit a 64-bit integer.
  const char* id_column_type() const override { return "text"; }

 private:
  sqlite3* m_db;
};

}  // namespace

std::unique_ptr<SqlBackend> OpenSqliteBackend(const std::string& path, bool create, std::string* error) {
  // SQLite takes an empty name as a temporary database, and c_str() would cut a name at an
  // embedded zero byte and open another file.
  if (path.empty() || path.find('\0') != std::string::npos) {
    *error = "no database file named";
    return nullptr;
  }
  // A name starting "file:" would be read as a URI with options of its own
  // where URIs are enabled; keep it a plain file name.
  std::string name = path.compare(0, 5, "file:") == 0 ? "./" + path : path;
  // NOMUTEX drops SQLite's own locking of the connection, so one thread at a time may use it.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    *error = ErrorText(db, "cannot open database file");
    // A failed open usually still gives a handle, which has to be closed.
    sqlite3_close_v2(db);
    return nullptr;
  }
  // Set before the schema read below, so that read already waits for a lock.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  // Opening is lazy; reading the schema now turns a file that is not a
  // database, or one locked past the timeout, into a failed connect.
  char* message = nullptr;
  rc = sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    *error = std::string("cannot read database file: ") + (message != nullptr ? message : sqlite3_errstr(rc));
    sqlite3_free(message);
    sqlite3_close_v2(db);
    return nullptr;
  }
  // The backend owns db from here on; the failure paths above close it themselves.
  return std::make_unique<SqliteBackend>(db);
}

}  // namespace repos
