// CSqlNumberArray: a growable array of repository numbers, as the system
// uses it.
//
// Contract the system relies on:
//  - A CObject. Add appends a copy and returns its index; RemoveAll empties
//    the array; GetSize counts the entries.
//  - GetAt(i) returns a copy of entry i; an index outside 0..GetSize()-1
//    gives a NULL number rather than reading outside the array.
#pragma once

#include "platform/afx/collections.h"
#include "platform/export.h"
#include "platform/repos/sqlnumber.h"

class TQB_API CSqlNumberArray : public TArrayBase<CSqlNumber> {};
