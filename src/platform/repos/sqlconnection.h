// CSqlConnection: an open connection to a repository's SQL engine, as the
// system uses it.
//
// Contract the system relies on:
//  - is_connected() is non-zero when the connection can run statements
//    (a connect succeeded, no disconnect followed, and a server connection
//    has not been lost).
//
// Our own additions, used by the tools and tests:
//  - connect(connectString) opens the engine the string names:
//      "sqlite:PATH" or a plain PATH   a SQLite database file, opened
//                                      read-write; a missing file is an
//                                      error and is not created (unless
//                                      createIfMissing is set).
//      "postgresql://..." / "postgres://..."  a PostgreSQL server (a libpq
//                                      connection URI); connecting gives up
//                                      after 5 seconds, and a server that
//                                      stops answering is given up after
//                                      6 seconds of any statement (the
//                                      connection then counts as lost).
//    A file that is not a database, or one held locked by another
//    connection for longer than about 2 seconds, fails to connect. Returns 0
//    on success; last_error() then says why not, never with a password of
//    the connection string in it (see redact.h).
//  - A connection is not copyable; it is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "platform/export.h"

namespace repos {
class SqlBackend;
}

class TQB_API CSqlConnection {
 public:
  CSqlConnection();
  // Connects at once; check is_connected().
  explicit CSqlConnection(const char* connectString);
  virtual ~CSqlConnection();
  CSqlConnection(const CSqlConnection&) = delete;
  CSqlConnection& operator=(const CSqlConnection&) = delete;

  int connect(const char* connectString, bool createIfMissing = false);
  void disconnect();
  int is_connected() const;
  const char* last_error() const { return m_error.c_str(); }

  // The engine behind the connection; null when not connected.
  repos::SqlBackend* backend() { return m_backend.get(); }

 private:
  std::unique_ptr<repos::SqlBackend> m_backend;
  std::string m_error;
};
