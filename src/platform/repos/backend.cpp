/*
 * Prepares and executes a statement in one step, turning a failure of either into -1.
 */
#include "platform/repos/backend.h"

namespace repos {

int ExecStatement(SqlBackend& backend, const char* sql, const std::vector<SqlValue>& params,
                  std::string* error) {
  std::unique_ptr<SqlStatement> stmt = backend.prepare(sql, params, error);
  if (!stmt) return -1;
  return stmt->execute(error) == 0 ? 0 : -1;
}

}  // namespace repos
