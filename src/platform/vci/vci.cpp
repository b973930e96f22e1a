/*
 * Runs single-column SQL queries through login handles and caller-held cursor records. A record
 * carries only a slot number and a generation; the statement, the output pointers and the owning
 * login sit in one process-wide table behind one mutex. Control runs from logon through open,
 * parse, define and execute-and-fetch to close, and a cursor call made out of that order is
 * refused with a code. Cursor calls leave through Finish, which stores the outcome in the record
 * and the reason in a per-thread text.
 */
#include "platform/vci/vci.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/repos/backend.h"
#include "platform/repos/sqlconnection.h"

namespace {

// The address of this object is the handle the caller holds. The login set keeps plain pointers,
// so VciLogoff is what frees it.
struct Login {
  CSqlConnection connection;
};

// login is borrowed from the table, and the buffer and output pointers belong to the caller. They
// are kept from VciDefine on and written through only by VciExecuteFetch. column stays -1 until a
// define succeeds.
struct Cursor {
  Login* login = nullptr;
  std::unique_ptr<repos::SqlStatement> stmt;
  char* buffer = nullptr;
  int bufferLength = 0;
  int column = -1;  // 0-based
  short* indicator = nullptr;
  unsigned short* returnedLength = nullptr;
  unsigned short* columnCode = nullptr;
};

// Slots are reused but not removed, and the generation tells successive cursors in one slot apart.
// Example: a cursor opened in a new slot gets generation 1; closing it makes the slot 2, so a
// leftover copy of the record, still saying 1, no longer matches.
struct Slot {
  std::uint32_t generation = 1;
  std::unique_ptr<Cursor> cursor;
};

// The process's logins and cursors. Handles and records only name entries
// here, so a stale one is looked up and refused instead of followed.
struct Table {
  std::mutex mutex;
  std::set<Login*> logins;
  std::vector<Slot> slots;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: records may outlive static destructors
  return *t;
}

thread_local std::string t_error;

// Sets the record's codes on success and failure alike, but the error text only on failure. A
// later success therefore leaves the old text in place, so test the return code before reading it.
// VCI_NO_DATA counts as a failure here and sets the text too.
int Finish(VciCursorRecord* record, unsigned short function, int rc, const char* why = nullptr) {
  if (record != nullptr) {
    record->m_nReturnCode = static_cast<std::int16_t>(rc);
    record->m_nFunction = function;
  }
  if (rc != VCI_OK) t_error = why != nullptr ? why : "failed";
  return rc;
}

// The open cursor a record names; null when the record is not open.
// REQUIRES: the table's mutex is held.
Cursor* Lookup(const VciCursorRecord* record) {
  if (record == nullptr) return nullptr;
  Table& t = table();
  // Slot numbers in records start at 1, so a zeroed record names no slot.
  if (record->m_nSlot == 0 || record->m_nSlot > t.slots.size()) return nullptr;
  Slot& slot = t.slots[record->m_nSlot - 1];
  if (slot.generation != record->m_nGeneration || !slot.cursor) return nullptr;
  return slot.cursor.get();
}

// The statement is destroyed here, so call this with the mutex held and while the cursor's login
// still exists.
void FreeSlot(Slot& slot) {
  slot.cursor.reset();
  ++slot.generation;
}

}  // namespace

void* VciLogon(const char* connectString) {
  auto login = std::make_unique<Login>();
  // Connecting happens before the mutex is taken, so a slow connection does not hold up other
  // threads' cursor calls. On failure the unique_ptr frees the login.
  if (login->connection.connect(connectString) != 0) {
    t_error = login->connection.last_error();
    return nullptr;
  }
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.logins.insert(login.get());
  return login.release();
}

int VciLogoff(void* handle) {
  Table& t = table();
  // Declared outside the locked block, so the connection is destroyed on return, after the mutex
  // is released and after the loop has freed its cursors.
  std::unique_ptr<Login> login;
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.logins.find(static_cast<Login*>(handle));
    if (it == t.logins.end()) {
      t_error = "not a live login handle";
      return VCI_ERR_HANDLE;
    }
    login.reset(*it);
    t.logins.erase(it);
    // Its cursors go first: their statements belong to its connection.
    for (Slot& slot : t.slots) {
      if (slot.cursor && slot.cursor->login == login.get()) FreeSlot(slot);
    }
  }
  return VCI_OK;
}

int VciOpenCursor(VciCursorRecord* record, void* handle, const char* /*dbName*/, int /*dbNameLength*/,
                  int /*areaSize*/, const char* /*user*/, int /*userLength*/) {
  if (record == nullptr) return Finish(nullptr, VCI_FN_OPEN, VCI_ERR_ARGUMENT, "no cursor record");
  // Zeroing comes before the handle checks, so a failed open leaves a record that names no slot.
  // Close a record before opening it again: its old slot number is lost here, and that cursor
  // would then stay until logoff.
  std::memset(record, 0, sizeof *record);
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  Login* login = static_cast<Login*>(handle);
  // Only the pointer value is looked up; the login is dereferenced after it is found in the set.
  if (t.logins.count(login) == 0) return Finish(record, VCI_FN_OPEN, VCI_ERR_HANDLE, "not a live login handle");
  if (!login->connection.is_connected()) return Finish(record, VCI_FN_OPEN, VCI_ERR_HANDLE, "login not connected");
  size_t index = 0;
  while (index < t.slots.size() && t.slots[index].cursor) ++index;
  if (index == t.slots.size()) t.slots.emplace_back();
  // Taken after emplace_back, which may move the slots and invalidate earlier references.
  Slot& slot = t.slots[index];
  slot.cursor = std::make_unique<Cursor>();
  slot.cursor->login = login;
  record->m_nSlot = static_cast<std::uint32_t>(index + 1);
  record->m_nGeneration = slot.generation;
  return Finish(record, VCI_FN_OPEN, VCI_OK);
}

int VciParse(VciCursorRecord* record, const char* statement, long length, int /*deferred*/, int /*language*/) {
  std::lock_guard<std::mutex> lock(table().mutex);
  Cursor* cursor = Lookup(record);
  if (cursor == nullptr) return Finish(record, VCI_FN_PARSE, VCI_ERR_HANDLE, "cursor record not open");
  // The old statement and column go first, so a failed parse leaves nothing to execute, and a
  // successful one needs a new VciDefine.
  cursor->stmt.reset();
  cursor->column = -1;
  if (statement == nullptr || length < -1) return Finish(record, VCI_FN_PARSE, VCI_ERR_ARGUMENT, "no statement");
  std::string text = length == -1 ? std::string(statement) : std::string(statement, static_cast<size_t>(length));
  // prepare receives a zero-terminated string, so a zero byte inside the text would hide whatever
  // follows it.
  if (text.find('\0') != std::string::npos) {
    return Finish(record, VCI_FN_PARSE, VCI_ERR_ARGUMENT, "statement holds a zero byte");
  }
  repos::SqlBackend* backend = cursor->login->connection.backend();
  if (backend == nullptr) return Finish(record, VCI_FN_PARSE, VCI_ERR_HANDLE, "login not connected");
  std::string error;
  cursor->stmt = backend->prepare(text.c_str(), {}, &error);
  if (!cursor->stmt) return Finish(record, VCI_FN_PARSE, VCI_ERR_PARSE, error.c_str());
  return Finish(record, VCI_FN_PARSE, VCI_OK);
}

int VciDefine(VciCursorRecord* record, int position, void* buffer, int bufferLength, int externalType,
              int /*scale*/, short* indicator, const char* /*format*/, int /*formatLength*/, int /*formatType*/,
              unsigned short* returnedLength, unsigned short* columnCode) {
  std::lock_guard<std::mutex> lock(table().mutex);
  Cursor* cursor = Lookup(record);
  if (cursor == nullptr) return Finish(record, VCI_FN_DEFINE, VCI_ERR_HANDLE, "cursor record not open");
  if (!cursor->stmt) return Finish(record, VCI_FN_DEFINE, VCI_ERR_SEQUENCE, "no parsed statement");
  if (externalType != VCI_TYPE_STRING) {
    return Finish(record, VCI_FN_DEFINE, VCI_ERR_TYPE, "only zero-terminated strings are supported");
  }
  if (buffer == nullptr || bufferLength < 1) return Finish(record, VCI_FN_DEFINE, VCI_ERR_ARGUMENT, "no buffer");
  int columns = cursor->stmt->column_count();
  // A negative column count skips the upper bound; position 1 is stored as column 0.
  if (position < 1 || (columns >= 0 && position > columns)) {
    return Finish(record, VCI_FN_DEFINE, VCI_ERR_ARGUMENT, "no such column in the select list");
  }
  cursor->buffer = static_cast<char*>(buffer);
  cursor->bufferLength = bufferLength;
  cursor->column = position - 1;
  cursor->indicator = indicator;
  cursor->returnedLength = returnedLength;
  cursor->columnCode = columnCode;
  return Finish(record, VCI_FN_DEFINE, VCI_OK);
}

int VciExecuteFetch(VciCursorRecord* record, int rows, int cancel, int /*exact*/) {
  // Held through execute and fetch, so a logoff on another thread cannot free the statement
  // midway. Cursor calls on other logins wait as well.
  std::lock_guard<std::mutex> lock(table().mutex);
  Cursor* cursor = Lookup(record);
  if (cursor == nullptr) return Finish(record, VCI_FN_EXECFETCH, VCI_ERR_HANDLE, "cursor record not open");
  record->m_nRowsProcessed = 0;
  if (!cursor->stmt) return Finish(record, VCI_FN_EXECFETCH, VCI_ERR_SEQUENCE, "no parsed statement");
  if (cursor->column < 0) return Finish(record, VCI_FN_EXECFETCH, VCI_ERR_SEQUENCE, "no column defined");
  if (rows != 1) return Finish(record, VCI_FN_EXECFETCH, VCI_ERR_ARGUMENT, "only one row per call");
  std::string error;
  if (cursor->stmt->execute(&error) != 0) return Finish(record, VCI_FN_EXECFETCH, VCI_ERR_EXECUTE, error.c_str());
  repos::SqlValue value;
  int rc = cursor->stmt->fetch(cursor->column, &value, &error);
  // Cancelling lets go of what the engine holds for the unread rows (a
  // SQLite read lock) before the caller gets round to closing.
  if (cancel != 0) cursor->stmt->reset();
  // Tested after the cancel reset, so the statement is also reset when no row came or the fetch
  // failed. Both returns leave the caller's buffer and output variables untouched.
  if (rc > 0) return Finish(record, VCI_FN_EXECFETCH, VCI_NO_DATA, "no row");
  if (rc < 0) return Finish(record, VCI_FN_EXECFETCH, VCI_ERR_EXECUTE, error.c_str());

  // One byte is kept for the zero. Example: bufferLength 4 and the value "abcdef" give room 3 and
  // length 6, so "abc" is written, the returned length is 3, the indicator 6 and the column code
  // VCI_COL_TRUNCATED. "abc" itself fits and is not cut.
  size_t room = static_cast<size_t>(cursor->bufferLength) - 1;
  size_t length = value.isNull ? 0 : value.text.size();
  bool cut = length > room;
  size_t written = cut ? room : length;
  if (written > 0) std::memcpy(cursor->buffer, value.text.data(), written);
  cursor->buffer[written] = '\0';
  if (cursor->returnedLength != nullptr) {
    *cursor->returnedLength = static_cast<unsigned short>(written > 65535 ? 65535 : written);
  }
  if (cursor->indicator != nullptr) {
    *cursor->indicator = value.isNull ? -1 : cut ? static_cast<short>(length > 32767 ? 32767 : length) : 0;
  }
  if (cursor->columnCode != nullptr) {
    *cursor->columnCode = value.isNull ? VCI_COL_NULL : cut ? VCI_COL_TRUNCATED : VCI_COL_OK;
  }
  record->m_nRowsProcessed = 1;
  return Finish(record, VCI_FN_EXECFETCH, VCI_OK);
}

int VciCloseCursor(VciCursorRecord* record) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (Lookup(record) == nullptr) return Finish(record, VCI_FN_CLOSE, VCI_ERR_HANDLE, "cursor record not open");
  // Uses the record's slot number, so it must run before that number is cleared below.
  FreeSlot(t.slots[record->m_nSlot - 1]);
  record->m_nSlot = 0;
  record->m_nGeneration = 0;
  return Finish(record, VCI_FN_CLOSE, VCI_OK);
}

int VciReturnCode(const VciCursorRecord* record) { return record != nullptr ? record->m_nReturnCode : VCI_ERR_ARGUMENT; }

const char* VciErrorText() { return t_error.c_str(); }
