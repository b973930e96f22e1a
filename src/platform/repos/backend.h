// The engine seam of the repository access library: CSqlConnection and
// CSqlCursor speak to one of these, whichever SQL engine the connection
// string names. Internal to the library.
//
// Contract each engine fulfils:
//  - prepare() compiles one statement; parameters, when given, are written
//    ?1, ?2, ... in the text and are bound as values, never spliced into it.
//    A text holding more than one statement is refused.
//  - execute() runs the statement; fetch() then yields the rows in order
//    (0 = a row, 1 = no more rows, -1 = error). Every call returns within a
//    bounded time: an engine waits at most kBusyTimeoutMs for a lock.
//  - Errors are reported through the error text, never by an exception.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace repos {

constexpr int kBusyTimeoutMs = 2000;

// A parameter value. A number travels as its decimal text; an engine whose
// columns may hold numbers and texts alike (SQLite) binds it as a number
// where it can, so that it matches a number stored in a column of no
// declared type.
struct SqlValue {
  bool isNull = true;
  std::string text;
  bool isNumber = false;

  static SqlValue Null() { return SqlValue{}; }
  static SqlValue Text(std::string s) { return SqlValue{false, std::move(s), false}; }
  static SqlValue Number(std::string decimal) { return SqlValue{false, std::move(decimal), true}; }
};

class SqlStatement {
 public:
  virtual ~SqlStatement() = default;
  // The number of select-list columns, or -1 while the engine cannot tell
  // before execute().
  virtual int column_count() const = 0;
  virtual int execute(std::string* error) = 0;
  virtual int fetch(int column, SqlValue* value, std::string* error) = 0;
  // Drops the unread rows (and whatever the engine holds for them); the
  // statement can be executed again.
  virtual void reset() = 0;
};

class SqlBackend {
 public:
  virtual ~SqlBackend() = default;
  virtual std::unique_ptr<SqlStatement> prepare(const char* sql, const std::vector<SqlValue>& params,
                                                std::string* error) = 0;
  // False once the engine has lost its connection.
  virtual bool is_alive() const = 0;
  // The column type to hold a 38-digit id exactly (an engine without a
  // decimal type keeps the id's text).
  virtual const char* id_column_type() const = 0;
};

// Runs a statement that returns no rows (or whose rows are not needed).
int ExecStatement(SqlBackend& backend, const char* sql, const std::vector<SqlValue>& params,
                  std::string* error);

// path: a file path; an existing file is opened read-write and never
// created unless create is set.
std::unique_ptr<SqlBackend> OpenSqliteBackend(const std::string& path, bool create, std::string* error);
// conninfo: a libpq connection URI (postgresql://...). Connecting gives up
// after 5 seconds; a statement waits at most kBusyTimeoutMs for a lock and
// runs at most 5 seconds. A server that answers nothing at all is given up
// after 6 seconds of any round trip: the connection is closed (is_alive()
// turns false) and every later call fails with that reason.
std::unique_ptr<SqlBackend> OpenPostgresBackend(const std::string& conninfo, std::string* error);

}  // namespace repos
