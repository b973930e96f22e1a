// A host tool's copy and paste of an element list, through the installed
// clipboard library: the copy handler publishes from a local exchange object
// and returns; the paste reads the list back from the clipboard.
#include <cstdio>

#include "tqbsvc/clipboard.h"

namespace {

void Copy() {
  CClipboardExchange copy;
  copy.SetConnect("example host");
  CString table("TABLE"), none, customers("customers"), orders("orders");
  const CSqlNumber second(2);
  copy.AddElement(CSqlNumber(101), nullptr, table, none, customers);
  copy.AddElement(CSqlNumber(102), &second, table, none, orders);
  copy.AddElement(CSqlNumber(7), "VIEW", "open orders");
  // Delayed: the lists are written when someone pastes, or when this object
  // goes, whichever comes first.
  auto* source = new COleDataSource();
  copy.PublishDelayed(source);
  source->SetClipboard();  // the clipboard owns the source from here
}

int Paste() {
  COleDataObject data;
  if (!data.AttachClipboard()) {
    std::fprintf(stderr, "the clipboard is empty\n");
    return 1;
  }
  CClipboardExchange paste;
  CString connect;
  if (paste.DataObjQueryConnect(&data, connect))
    std::printf("pasted from %s\n", static_cast<const char*>(connect));
  CStringArray types;
  if (!paste.DataObjQueryElementTypeNames(&data, &types)) {
    std::fprintf(stderr, "no element types on the clipboard\n");
    return 1;
  }
  for (int t = 0; t < types.GetSize(); ++t) {
    CString type = types.GetAt(t), none;
    CPtrArray elements;
    CStringArray texts;
    paste.DataObjQueryElements(&data, type, none, elements, &texts);
    for (int i = 0; i < elements.GetSize(); ++i) {
      const auto* e = static_cast<const CClipElement*>(elements.GetAt(i));
      char id[50], secondId[50];
      e->GetElementId()->to_char(id, sizeof id, nullptr);
      e->GetSecondId()->to_char(secondId, sizeof secondId, nullptr);
      std::printf("%s element %s (second id %s): %s\n", static_cast<const char*>(type), id,
                  secondId[0] != '\0' ? secondId : "none", static_cast<const char*>(texts.GetAt(i)));
    }
  }
  return 0;
}

}  // namespace

int main() {
  Copy();
  const int status = Paste();
  COleDataSource::EmptyClipboard();
  return status;
}
