// The texts that the payloads carry for numbers.
#pragma once

#include <vector>

#include "platform/afx/collections.h"
#include "platform/afx/cstring.h"
#include "platform/repos/sqlnumber.h"

namespace tqbclip {

// A context number (container, configuration, work area): the FM model in a
// 256-character buffer.
CString NumberText(const CSqlNumber& number);
// "(" id "," version ")", no blanks.
CString PairText(const CSqlNumber& id, const CSqlNumber& version);
// An element number: no format model, 50-character buffer; empty for NULL.
CString ElementNumberText(const CSqlNumber& number);

// The lists (and their texts, text i with element i, an empty text where a
// text list is short) one after another, without taking the records over.
void MergeLists(const std::vector<CPtrArray*>& lists, const std::vector<CStringArray*>& textLists,
                CPtrArray& merged, CStringArray& mergedTexts);

}  // namespace tqbclip
