// CSqlCursor: one SQL statement run on a CSqlConnection, as the system uses
// it.
//
// Contract the system relies on, in the order the calls are made:
//  - CSqlCursor(connection): remembers the connection; nothing runs yet.
//  - set_connection(connection): 0 when the connection can run statements;
//    non-zero for a null or unconnected connection.
//  - open(statement): compiles the statement; 0 on success. A statement that
//    does not compile (a missing table, a syntax error, a lock not granted
//    in time) is reported here and again by every later call, each with the
//    engine's reason in last_error().
//  - define_select(buffer, size, column): binds select-list column `column`
//    (0 = the first) as text into buffer[size]; 0 on success.
//  - execute(nullptr): runs the statement; 0 on success.
//  - fetch(nullptr): 0 when a row was fetched. The defined buffer then holds
//    the column's value as a zero-terminated text within size bytes: a
//    longer value is cut at size - 1 bytes (was_truncated() tells), a NULL
//    column gives the empty text. Non-zero when there is no more row or on
//    error; the buffer is then left as it was.
//  - close(): releases the statement; 0. The destructor closes as well, so
//    a cursor destroyed without close() releases everything.
//  Any non-zero result is a failure; last_error() says why. No call waits
//  for a lock longer than about 2 seconds.
//  REQUIRES: the connection outlives the cursor; the buffer stays valid
//  until the last fetch; execute and fetch are given a null argument (a
//  non-null one is refused: this cursor binds no variables).
#pragma once

#include <memory>
#include <string>

#include "platform/export.h"

class CSqlConnection;

namespace repos {
class SqlStatement;
}

class TQB_API CSqlCursor {
 public:
  explicit CSqlCursor(CSqlConnection* connection = nullptr);
  virtual ~CSqlCursor();
  CSqlCursor(const CSqlCursor&) = delete;
  CSqlCursor& operator=(const CSqlCursor&) = delete;

  int set_connection(CSqlConnection* connection);
  int open(const char* statement);
  int define_select(char* buffer, int size, int column);
  int execute(void* reserved);
  int fetch(void* reserved);
  int close();

  int was_truncated() const { return m_bTruncated ? 1 : 0; }
  const char* last_error() const { return m_error.c_str(); }

 private:
  int Fail(const char* why);
  // A step without a statement: open's reason when open failed.
  int NoStatement();

  CSqlConnection* m_pConnection;
  std::unique_ptr<repos::SqlStatement> m_stmt;
  char* m_pBuffer = nullptr;
  int m_nSize = 0;
  int m_nColumn = 0;
  bool m_bExecuted = false;
  bool m_bTruncated = false;
  std::string m_error;
  std::string m_openError;
};
