/*
 * Runs one SQL statement at a time and copies one column of each fetched row into a buffer the
 * caller owns. A fetch is refused until open, define_select and execute have succeeded, and a
 * refused step leaves its reason in m_error. Opening again or changing the connection closes
 * first, which drops the statement, the buffer and the executed mark.
 */
#include "platform/repos/sqlcursor.h"

#include <cstring>

#include "platform/repos/backend.h"
#include "platform/repos/sqlconnection.h"

CSqlCursor::CSqlCursor(CSqlConnection* connection) : m_pConnection(connection) {}

CSqlCursor::~CSqlCursor() { close(); }

int CSqlCursor::Fail(const char* why) {
  m_error = why;
  return -1;
}

// The pointer is kept even when this returns failure, so open tests the connection again.
int CSqlCursor::set_connection(CSqlConnection* connection) {
  close();
  m_pConnection = connection;
  if (connection == nullptr) return Fail("no connection");
  if (!connection->is_connected()) return Fail("connection is not connected");
  m_error.clear();
  return 0;
}

int CSqlCursor::open(const char* statement) {
  close();
  if (m_pConnection == nullptr || m_pConnection->backend() == nullptr) return Fail("connection is not connected");
  if (statement == nullptr) return Fail("no statement");
  m_stmt = m_pConnection->backend()->prepare(statement, {}, &m_error);
  if (m_stmt) return 0;
  // The system goes on to define and execute without looking at open's
  // result; the engine's reason is what it should then read, not ours.
  m_openError = m_error;
  return -1;
}

int CSqlCursor::NoStatement() {
  return Fail(m_openError.empty() ? "no open statement" : m_openError.c_str());
}

int CSqlCursor::define_select(char* buffer, int size, int column) {
  if (!m_stmt) return NoStatement();
  if (buffer == nullptr || size < 1) return Fail("no buffer");
  if (column < 0) return Fail("no such column in the select list");
  int columns = m_stmt->column_count();
  // A negative count skips this upper check, so the column is then not tested here.
  if (columns >= 0 && column >= columns) return Fail("no such column in the select list");
  m_pBuffer = buffer;
  m_nSize = size;
  m_nColumn = column;
  return 0;
}

int CSqlCursor::execute(void* reserved) {
  if (reserved != nullptr) return Fail("bind variables are not supported");
  if (!m_stmt) return NoStatement();
  if (m_stmt->execute(&m_error) != 0) return -1;
  m_bExecuted = true;
  return 0;
}

int CSqlCursor::fetch(void* reserved) {
  if (reserved != nullptr) return Fail("bind variables are not supported");
  if (!m_stmt) return NoStatement();
  if (!m_bExecuted) return Fail("statement not executed");
  if (m_pBuffer == nullptr) return Fail("no column defined");
  repos::SqlValue value;
  int rc = m_stmt->fetch(m_nColumn, &value, &m_error);
  if (rc > 0) return Fail("no row");
  if (rc < 0) return -1;
  // One byte is kept for the terminating zero: with a size of 4, "abcde" leaves "abc" and sets
  // m_bTruncated, while "abc" fits whole.
  size_t room = static_cast<size_t>(m_nSize) - 1;
  size_t length = value.isNull ? 0 : value.text.size();
  m_bTruncated = length > room;
  if (m_bTruncated) length = room;
  if (length > 0) std::memcpy(m_pBuffer, value.text.data(), length);
  m_pBuffer[length] = '\0';
  return 0;
}

// m_error is kept, so the reason for a failure can still be read after closing. The null buffer
// makes define_select necessary again after the next open.
int CSqlCursor::close() {
  m_stmt.reset();
  m_openError.clear();
  m_pBuffer = nullptr;
  m_nSize = 0;
  m_bExecuted = false;
  return 0;
}
