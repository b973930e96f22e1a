#include "platform/repos/dxconnection.h"

#include "platform/repos/backend.h"
#include "platform/repos/schema.h"

namespace {

// The first column of the first row of a query; false when there is no
// row, or on any error.
bool QueryOne(CSqlConnection& connection, const char* sql,
              const std::vector<repos::SqlValue>& params, repos::SqlValue* out) {
  repos::SqlBackend* backend = connection.backend();
  if (backend == nullptr) return false;
  std::string error;
  std::unique_ptr<repos::SqlStatement> stmt = backend->prepare(sql, params, &error);
  if (!stmt || stmt->execute(&error) != 0) return false;
  return stmt->fetch(0, out, &error) == 0;
}

}  // namespace

CDXConnection::CDXConnection() = default;

CDXConnection::CDXConnection(const char* connectString) : m_connection(connectString) {}

CDXConnection::~CDXConnection() = default;

const char* CDXConnection::ElemNameFromDef(CSqlNumber typeId) {
  m_strLastName.clear();
  if (typeId.is_null()) return m_strLastName.c_str();
  char idText[CSqlNumber::kMaxTextLength + 1];
  typeId.to_char(idText, sizeof idText, nullptr);
  repos::SqlValue name;
  // Dictionaries made by hand may declare the id column with no type and
  // hold the ids as numbers or as texts; the id is offered in both forms
  // (a typed column turns either into its own type).
  if (QueryOne(m_connection, "select name from " REPOS_TYPE_TABLE " where id in (?1, ?2)",
               {repos::SqlValue::Number(idText), repos::SqlValue::Text(idText)}, &name) &&
      !name.isNull) {
    m_strLastName = name.text;
  }
  return m_strLastName.c_str();
}

CSqlNumber CDXConnection::ElemDefFromName(const char* name) {
  if (name == nullptr) return CSqlNumber();
  repos::SqlValue id;
  if (!QueryOne(m_connection, "select id from " REPOS_TYPE_TABLE " where name = ?1",
                {repos::SqlValue::Text(name)}, &id) ||
      id.isNull) {
    return CSqlNumber();
  }
  return CSqlNumber(id.text.c_str());
}
