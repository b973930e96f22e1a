// CDXConnection: a repository connection with its element-type dictionary,
// as the system uses it.
//
// Contract the system relies on:
//  - get_connection() returns the SQL connection the repository is read
//    through (the same object on every call).
//  - ElemNameFromDef(typeId) returns the name of the element type with that
//    id. The text is owned by this object and stays valid until the next
//    ElemNameFromDef call or the object's destruction; callers copy it. An
//    id the dictionary does not hold, a NULL id, or a failed read gives the
//    empty text (never a null pointer).
//  - ElemDefFromName(name) returns the id of the element type with that
//    name (compared exactly); NULL for a name the dictionary does not hold,
//    a null name, or a failed read.
//
// The dictionary is the table dx$elemtype of the repository:
//     id    the type id: a decimal integer of up to 38 digits (its plain
//           text in SQLite, numeric(38) in PostgreSQL), primary key
//     name  the type name, unique, not null
// ReposCreateSchema (platform/repos/schema.h) creates it.
#pragma once

#include <string>

#include "platform/export.h"
#include "platform/repos/sqlconnection.h"
#include "platform/repos/sqlnumber.h"

class TQB_API CDXConnection {
 public:
  CDXConnection();
  explicit CDXConnection(const char* connectString);
  virtual ~CDXConnection();
  CDXConnection(const CDXConnection&) = delete;
  CDXConnection& operator=(const CDXConnection&) = delete;

  CSqlConnection& get_connection() { return m_connection; }

  const char* ElemNameFromDef(CSqlNumber typeId);
  CSqlNumber ElemDefFromName(const char* name);

 private:
  CSqlConnection m_connection;
  std::string m_strLastName;
};
