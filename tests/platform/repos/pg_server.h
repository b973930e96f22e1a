// A throwaway PostgreSQL server for tests: a fresh cluster in a temporary
// directory, listening on a free 127.0.0.1 port only, with trust
// authentication for the local test user, stopped (by its process id) and
// removed when the object goes. Run as root, the server runs as "nobody".
#pragma once

#include <sys/types.h>

#include <string>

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
  pid_t Pid() const { return m_pid; }

 private:
  std::string m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
};

}  // namespace repos_test
