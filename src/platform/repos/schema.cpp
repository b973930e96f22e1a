/*
 * Creates the two repository tables and writes single rows to them. Each public function passes
 * statement text and separate values to one helper, which runs them on the connection's backend. A
 * failing step returns -1 at once, so later statements do not run.
 */
#include "platform/repos/schema.h"

#include <cstring>

#include "platform/repos/backend.h"

namespace {

int Run(CSqlConnection& connection, const std::string& sql, const std::vector<repos::SqlValue>& params,
        std::string* error) {
  std::string ignored;
  // Gives ExecStatement a string to write to even when the caller passed no error.
  std::string& why = error != nullptr ? *error : ignored;
  repos::SqlBackend* backend = connection.backend();
  if (backend == nullptr) {
    why = "connection is not connected";
    return -1;
  }
  return repos::ExecStatement(*backend, sql.c_str(), params, &why);
}

}  // namespace

int ReposCreateSchema(CSqlConnection& connection, std::string* error) {
  if (Run(connection,
          "create table if not exists " REPOS_INFO_TABLE " (name varchar(128) primary key, value varchar(4000))",
          {}, error) != 0) {
    return -1;
  }
  // Run has just succeeded on this connection, so the backend is not null here.
  repos::SqlBackend* backend = connection.backend();
  std::string types = std::string("create table if not exists " REPOS_TYPE_TABLE " (id ") +
                      backend->id_column_type() + " primary key, name varchar(240) not null unique)";
  return Run(connection, types, {}, error);
}

int ReposSetInfo(CSqlConnection& connection, const char* name, const char* value, std::string* error) {
  if (name == nullptr) {
    if (error != nullptr) *error = "no item name";
    return -1;
  }
  // name is the primary key, so the old row must go first or the insert would be refused.
  if (Run(connection, "delete from " REPOS_INFO_TABLE " where name = ?1", {repos::SqlValue::Text(name)}, error) !=
      0) {
    return -1;
  }
  repos::SqlValue v = value != nullptr ? repos::SqlValue::Text(value) : repos::SqlValue::Null();
  return Run(connection, "insert into " REPOS_INFO_TABLE " (name, value) values (?1, ?2)",
             {repos::SqlValue::Text(name), v}, error);
}

int ReposAddElementType(CSqlConnection& connection, const CSqlNumber& id, const char* name, std::string* error) {
  char idText[CSqlNumber::kMaxTextLength + 1];
  // Plain to_char drops trailing fraction zeros, so a point means a real fraction: 12.0 gives "12"
  // and passes, 12.5 is refused.
  if (id.is_null() || name == nullptr || id.to_char(idText, sizeof idText, nullptr) != 0 ||
      std::strchr(idText, '.') != nullptr) {
    if (error != nullptr) *error = "an element type needs an integer id and a name";
    return -1;
  }
  return Run(connection, "insert into " REPOS_TYPE_TABLE " (id, name) values (?1, ?2)",
             {repos::SqlValue::Number(idText), repos::SqlValue::Text(name)}, error);
}
