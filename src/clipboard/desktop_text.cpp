// The text is made from the source as published, read back through a data
// object by an exchange object of its own, exactly as a pasting tool reads
// it: what an editor shows is then what another tool would get, the object
// that published it may be gone by the time someone asks, and nothing is
// made for the many pastes that never ask. A type shows its name where the
// record carries one, else its id.
#include "clipboard/desktop_text.h"

#include "clipboard/exchange.h"
#include "clipboard/payload_text.h"
#include "platform/afx/exceptions.h"
#include "platform/afx/oledata.h"
#include "platform/afx/oledata_desktop.h"

namespace {

void AppendField(std::string& out, const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    out += (*p == '\n' || *p == '\r' || *p == '\t') ? ' ' : *p;
}

void ForEachInTable(CMapStringToOb& elements, CMapStringToOb& texts,
                    const std::function<void(const CClipElement&, const CString&)>& visit) {
  const CString none;
  POSITION pos = elements.GetStartPosition();
  while (pos != nullptr) {
    CString key;
    CObject* value = nullptr;
    elements.GetNextAssoc(pos, key, value);
    auto* list = static_cast<CPtrArray*>(value);
    CObject* textValue = nullptr;
    texts.Lookup(key, textValue);
    auto* textList = static_cast<CStringArray*>(textValue);
    for (int i = list->GetSize() - 1; i >= 0; --i)
      visit(*static_cast<const CClipElement*>(list->GetAt(i)),
            textList != nullptr && i < textList->GetSize() ? textList->GetAt(i) : none);
  }
}

}  // namespace

void TqbClipForEachElement(CClipboardExchange& x,
                           const std::function<void(const CClipElement&, const CString&)>& visit) {
  ForEachInTable(x.m_mapTypeIdElements, x.m_mapTypeIdTexts, visit);
  ForEachInTable(x.m_mapTypeNameElements, x.m_mapTypeNameTexts, visit);
}

bool TqbClipRenderText(COleDataSource* source, std::string& utf8) {
  utf8.clear();
  COleDataObject data;
  data.Attach(source, FALSE);
  CClipboardExchange x;
  try {
    // The type queries load every element list into the tables.
    CSqlNumberArray types;
    x.DataObjQueryElementTypes(&data, &types);
    CStringArray names;
    x.DataObjQueryElementTypeNames(&data, &names);
  } catch (CException* e) {
    e->Delete();
    return false;
  }
  TqbClipForEachElement(x, [&utf8](const CClipElement& e, const CString& text) {
    if (e.GetTypeName()[0] != '\0')
      AppendField(utf8, e.GetTypeName());
    else
      AppendField(utf8, tqbclip::ElementNumberText(*e.GetTypeId()));
    utf8 += '\t';
    AppendField(utf8, tqbclip::ElementNumberText(*e.GetElementId()));
    utf8 += '\t';
    AppendField(utf8, text);
    utf8 += '\n';
  });
  return true;
}

void TqbClipOfferDesktopText() {
  AfxSetDesktopTextRenderer(&TqbClipRenderText);
}
