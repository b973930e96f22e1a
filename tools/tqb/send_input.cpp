// The inputs of tqb send beyond its element words (send_input.h). Every
// value is checked here, before the tool binds or connects, so that a bad
// input is a usage error that sends nothing, and a record that would not fit
// a message (a number beyond its 38 characters, a zero in a type name) is
// refused by name instead of being dropped by the service.
#include "send_input.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "broadcast/message_format.h"
#include "broadcast/svc_access.h"
#include "json_text.h"
#include "msg_json.h"

namespace {

// Carries a complaint about one value from NumberOf, RecordOf and ReadList up to
// TqbReadSendRecords, which catches it and puts the input's name and the value's position in
// front. The text thrown needs to say only which key is at fault and why.
struct Refusal : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool ReadInput(const std::string& path, std::string* bytes, std::string* why) {
  if (path == "-") {
    *bytes = TqbReadAllStdin();
    return true;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *why = "cannot read " + path;
    return false;
  }
  return true;
}

// Takes an optional minus, at least one digit and, after a point, at least one more digit, and
// nothing else: "-1.50" passes, while "", "-", ".5", "5.", "+1" and "1e3" do not. For "5." the
// scan stops where the fraction began, which is the refusal.
bool IsDecimalText(const std::string& s) {
  std::size_t i = s.empty() || s[0] != '-' ? 0 : 1;
  const std::size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < s.size() && s[i] == '.') {
    const std::size_t fraction = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == fraction) return false;
  }
  return i == s.size();
}

// A missing key and an explicit null both give a NULL number; whether NULL will do is for the
// caller to decide. where is the path in front of the key, with its final dot, or empty for a key
// at the top level.
CSqlNumber NumberOf(const TqbJson& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return CSqlNumber();
  const std::optional<std::string> text = TqbNumberText(*it);
  if (!text) throw Refusal(where + key + ": expected a decimal text, an integer or null");
  if (!IsDecimalText(*text)) throw Refusal(where + key + ": not a decimal number: \"" + *text + "\"");
  // The length that counts is that of the number as it is rendered back, not that of the text
  // given. The buffer is larger than 38 characters so that a rendering that is too long can be
  // seen and refused. A NULL made from a text that was there is refused too, or it would pass for
  // a missing value.
  CSqlNumber n(text->c_str());
  char rendered[64];
  if (n.is_null() || n.to_char(rendered, sizeof rendered, nullptr) != 0 || std::strlen(rendered) > 38)
    throw Refusal(where + key + ": does not fit a 38-character number field: \"" + *text + "\"");
  return n;
}

CTQbElementDefn RecordOf(const TqbJson& r, int defaultOp, const std::string& where) {
  // where ends in a dot for the keys below it; here the record itself is at fault, so
  // "records[2]." is shown as "records[2]". It must not be empty.
  if (!r.is_object()) throw Refusal(where.substr(0, where.size() - 1) + ": expected an object");
  if (auto key = TqbUnknownKey(r, {"element", "second", "aux", "extra1", "extra2", "type", "typeName", "op"}))
    throw Refusal(where + *key + ": unknown key");
  const CSqlNumber element = NumberOf(r, "element", where), second = NumberOf(r, "second", where),
                   aux = NumberOf(r, "aux", where), extra1 = NumberOf(r, "extra1", where),
                   extra2 = NumberOf(r, "extra2", where), type = NumberOf(r, "type", where);
  // The other four numbers may stay NULL. When both of these are missing, element is the one
  // named.
  if (element.is_null() || type.is_null())
    throw Refusal(where + (element.is_null() ? "element" : "type") + ": missing (every record names one)");
  std::string name;
  if (const auto it = r.find("typeName"); it != r.end() && !it->is_null()) {
    std::string reason;
    if (!TqbJsonText(*it, name, &reason)) throw Refusal(where + "typeName: " + reason);
    // The name is handed on below as a C string, which would end at the first zero and lose the
    // rest without a word.
    if (name.find('\0') != std::string::npos) throw Refusal(where + "typeName: a zero character cannot travel");
    if (name.size() > static_cast<std::size_t>(CClipElement::kMaxTypeName))
      throw Refusal(where + "typeName: longer than " + std::to_string(CClipElement::kMaxTypeName) + " bytes");
  }
  int op = defaultOp;
  if (const auto it = r.find("op"); it != r.end() && !it->is_null()) {
    // The range is checked on the wide value before it is narrowed to int: 4294967300 would
    // otherwise become 4 and pass for a selection.
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > kMaxMessageOpType ||
        (it->is_number_unsigned() && it->get<unsigned long long>() > kMaxMessageOpType))
      throw Refusal(where + "op: expected an integer 0.." + std::to_string(kMaxMessageOpType));
    op = it->get<int>();
  }
  // Tested after the default is applied, so a record without "op" passes in a selection list and
  // only one that states another type is refused.
  if (defaultOp == TQbOpSelect && op != TQbOpSelect)
    throw Refusal(where + "op: a selection list takes operation type 4 only, not " + std::to_string(op));
  return CTQbElementDefn(element, &second, &aux, type, name.c_str(), &extra1, &extra2,
                         static_cast<TQbOpType>(op));
}

// Takes the three shapes of a list. header points to the object that holds container, version,
// workarea and repos: the nested "header" when there is one, otherwise the outer object. For a
// bare array it stays null and out keeps its defaults for all of them.
void ReadList(const TqbJson& in, int defaultOp, TqbSendList* out) {
  const TqbJson* records = &in;
  const TqbJson* header = nullptr;
  if (in.is_object()) {
    if (auto key = TqbUnknownKey(in, {"records", "container", "version", "workarea", "app", "repos", "echo",
                                      "header", "accepted", "srcIsMe", "kind", "to"}))
      throw Refusal(*key + ": unknown key");
    if (in.value("accepted", true) != true) throw Refusal("accepted: a refused message has no records to send");
    const auto it = in.find("records");
    if (it == in.end()) throw Refusal("records: missing");
    records = &*it;
    header = &in;
    if (const auto h = in.find("header"); h != in.end()) {
      if (!h->is_object()) throw Refusal("header: expected an object");
      header = &*h;
    }
  }
  if (!records->is_array()) throw Refusal(in.is_object() ? "records: expected a list" : "expected a list of records or an object with \"records\"");
  // Checked before any record is converted, so an oversized list is refused at once.
  if (records->size() > static_cast<std::size_t>(kMaxMessageRecords))
    throw Refusal("records: more than " + std::to_string(kMaxMessageRecords) + " records");
  if (header != nullptr) {
    const std::string where = header == &in ? "" : "header.";
    const CSqlNumber container = NumberOf(*header, "container", where),
                     version = NumberOf(*header, "version", where);
    // True when exactly one of the two is NULL, and the missing one is named: container 7 without
    // a version gives "version: missing".
    if (container.is_null() != version.is_null())
      throw Refusal(where + (container.is_null() ? "container" : "version") + ": missing (give both, or neither)");
    if (!container.is_null()) {
      out->hasContainer = true;
      out->containerId = container;
      out->containerVersion = version;
    }
    const CSqlNumber workarea = NumberOf(*header, "workarea", where);
    if (!workarea.is_null()) {
      out->hasWorkarea = true;
      out->workareaId = workarea;
    }
    if (const auto r = header->find("repos"); r != header->end() && !r->is_null()) {
      UUID u;
      std::string text = r->is_string() ? r->get<std::string>() : std::string();
      // The parsed UUID is thrown away; the call only checks the form. The text is kept as it was
      // written, which is why TqbCheckSendRepository has to compare without regard to case.
      if (!text.empty() && UuidFromStringA(reinterpret_cast<RPC_CSTR>(text.data()), &u) != RPC_S_OK)
        throw Refusal(where + "repos: not a UUID in the 36-character form");
      out->repos = text;
    }
  }
  for (std::size_t i = 0; i < records->size(); ++i)
    out->entries.push_back(RecordOf((*records)[i], defaultOp, "records[" + std::to_string(i) + "]."));
}

}  // namespace

// Lists are appended as they are read, so after false out may already hold those of the values
// before the bad one.
bool TqbReadSendRecords(const std::string& path, int defaultOp, std::vector<TqbSendList>* out,
                        std::string* why) {
  std::string bytes;
  if (!ReadInput(path, &bytes, why)) return false;
  const std::string shown = "--records " + (path == "-" ? std::string("standard input") : path);
  std::istringstream in(bytes);
  int values = 0;
  // index counts every JSON value, values only those that became lists. After a ready line the
  // first list is therefore reported as "value 2".
  for (int index = 0;; ++index) {
    in >> std::ws;
    if (in.peek() == std::char_traits<char>::eof()) break;
    TqbJson value;
    try {
      in >> value;
    } catch (const TqbJson::exception& e) {
      *why = shown + ": not JSON: " + e.what();
      return false;
    }
    // The first line tqb watch prints says that it is ready.
    if (value.is_object() && value.contains("ready")) continue;
    // A fresh list for each value, so that a container or workarea named by one does not carry
    // over to the next.
    TqbSendList list;
    try {
      ReadList(value, defaultOp, &list);
    } catch (const Refusal& e) {
      *why = shown + (index == 0 ? "" : " (value " + std::to_string(index + 1) + ")") + ": " + e.what();
      return false;
    }
    out->push_back(std::move(list));
    ++values;
  }
  // Reached by empty input and by a ready line alone. An empty JSON list counts as a value and
  // passes, with no entries.
  if (values == 0) {
    *why = shown + ": no records in it";
    return false;
  }
  return true;
}

// out is written only after every check has passed, so false leaves it as it was.
bool TqbReadSendMessage(const std::string& path, bool select, TqbSendList* out, std::string* why) {
  std::string bytes;
  if (!ReadInput(path, &bytes, why)) return false;
  const std::string shown = "--message " + (path == "-" ? std::string("standard input") : path);
  // Comes before the size is narrowed to a DWORD below, which could not hold the length of a very
  // large input.
  if (bytes.size() > static_cast<std::size_t>(MessageLength(kMaxMessageRecords))) {
    *why = shown + ": longer than any message";
    return false;
  }
  const std::time_t now = std::time(nullptr);
  // cds points into bytes and copies nothing, so bytes must stay as it is until the last record
  // has been parsed.
  COPYDATASTRUCT cds{static_cast<ULONG_PTR>(now), static_cast<DWORD>(bytes.size()), bytes.data()};
  MessageHeader h;
  const CheckResult result = CheckMessage(&cds, now, h);
  if (result != kCheckOk) {
    *why = shown + ": not a message a receiver takes (" + CheckResultWord(result) +
           "); tqb msg encode makes one when its input has \"app\" and \"repos\"";
    return false;
  }
  for (unsigned i = 0; select && i < h.count; ++i) {
    CTQbElementDefn e;
    ParseRecord(MessageRecordAt(&cds, i), e);
    if (e.GetOpType() != TQbOpSelect) {
      *why = shown + ": record " + std::to_string(i) + " has operation type " + std::to_string(e.GetOpType()) +
             "; a selection list takes 4 only";
      return false;
    }
  }
  // Moved only now, when nothing reads through cds any more.
  out->message = std::move(bytes);
  out->repos = TqbUuidText(h.reposUuid);
  return true;
}

std::string TqbCheckSendRepository(CTQbBroadcastSvc& service, const TqbSendList& list) {
  // An input that names no repository, such as a bare list of records, has nothing to compare and
  // may go.
  if (list.repos.empty()) return {};
  const std::string bound = TqbUuidText(TQbSvcContextOf(service)->m_reposUuid);
  // UUID texts compare without regard to case.
  if (strcasecmp(bound.c_str(), list.repos.c_str()) == 0) return {};
  return "the input was made for repository " + list.repos + ", and this one is " + bound +
         " (a receiver would refuse it)";
}
