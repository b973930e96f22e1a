// A throwaway PostgreSQL server for tests: a fresh cluster in a temporary
// directory, listening on a free 127.0.0.1 port only, with trust
// authentication for the local test user, stopped (by its process id) and
// removed when the object goes. Run as root, the server runs as "nobody".
// The server also ends (SIGINT, its fast shutdown) when the thread that
// started it ends, so start it from the main thread (a suite's set-up).
#pragma once

#include <sys/types.h>

#include <string>

#include "support/server_process.h"

namespace repos_test {

class PgServer {
 public:
  PgServer() = default;
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // Starts the server; false with the reason in *why when the server
  // binaries are missing or the server does not come up.
  bool Start(std::string* why);
  // A connection string for the server's "postgres" database.
  std::string Uri() const;
  // The server's main process (the postmaster), or -1 when not started.
  pid_t Pid() const { return m_process.Pid(); }

 private:
  std::string m_dir;
  int m_port = 0;
  tqbtest::ServerProcess m_process;
};

}  // namespace repos_test
