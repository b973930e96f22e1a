/*
 * Picks the database engine from the start of the connection string and owns it until disconnect,
 * the next connect or destruction. A failed connect leaves no engine, and its reason stays
 * readable until another connect.
 */
#include "platform/repos/sqlconnection.h"

#include <cstring>

#include "platform/repos/backend.h"
#include "platform/repos/redact.h"

namespace {

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

}  // namespace

CSqlConnection::CSqlConnection() = default;

CSqlConnection::CSqlConnection(const char* connectString) { connect(connectString); }

CSqlConnection::~CSqlConnection() = default;

int CSqlConnection::connect(const char* connectString, bool createIfMissing) {
  // Runs before the new string is checked, so a refused string also ends the earlier connection.
  disconnect();
  m_error.clear();
  if (connectString == nullptr || *connectString == '\0') {
    m_error = "no connection string";
    return -1;
  }
  if (StartsWith(connectString, "postgresql://") || StartsWith(connectString, "postgres://")) {
    m_backend = repos::OpenPostgresBackend(connectString, &m_error);
  } else {
    // Skips the 7 characters of the prefix: "sqlite:a.db" opens a.db.
    const char* path = StartsWith(connectString, "sqlite:") ? connectString + 7 : connectString;
    m_backend = repos::OpenSqliteBackend(path, createIfMissing, &m_error);
  }
  // The engine's complaint may quote the password; no caller ever sees it.
  if (!m_backend) m_error = ReposRedactMessage(m_error, connectString);
  return m_backend ? 0 : -1;
}

void CSqlConnection::disconnect() { m_backend.reset(); }

// An engine can be present but no longer alive, so a non-null backend() is not enough.
int CSqlConnection::is_connected() const { return m_backend && m_backend->is_alive() ? 1 : 0; }
