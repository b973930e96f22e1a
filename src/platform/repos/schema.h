// The tables of a repository, and the small writes that tools and tests make
// to them.
//
//  dx$info(name, value)      one row per item: "UUID" holds the repository's
//                            UUID text, "NOTIFIER" the notification server
//                            as "(HOST=name)(PORT=number)"; name is the key.
//  dx$elemtype(id, name)     the element-type dictionary read by
//                            CDXConnection (see dxconnection.h).
//
// Each function returns 0 on success and non-zero on failure, with the
// reason in *error when error is given. Values are bound as parameters,
// never written into the statement text.
#pragma once

#include <string>

#include "platform/export.h"
#include "platform/repos/sqlconnection.h"
#include "platform/repos/sqlnumber.h"

#define REPOS_INFO_TABLE "dx$info"
#define REPOS_TYPE_TABLE "dx$elemtype"

// Creates both tables when they do not exist yet (existing rows are kept).
TQB_API int ReposCreateSchema(CSqlConnection& connection, std::string* error = nullptr);
// Sets an information item, replacing its old value. A null value stores
// SQL NULL.
TQB_API int ReposSetInfo(CSqlConnection& connection, const char* name, const char* value,
                         std::string* error = nullptr);
// Adds an element type. The id must be a non-NULL integer; an id or a name
// that is already in the dictionary is refused.
TQB_API int ReposAddElementType(CSqlConnection& connection, const CSqlNumber& id, const char* name,
                                std::string* error = nullptr);
