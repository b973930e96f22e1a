// Design: a reader converts the selection into a property of its own
// window, on a connection of its own, one conversion at a time, and never
// blocks without a deadline (every wait goes through Connection, which
// polls). Two clocks bound a conversion: the owner must say something
// within `idle` (a gone or hung owner fails in about two seconds), and the
// whole conversion, an INCR transfer of many pieces included, ends within
// `total` (an owner that trickles a byte now and then cannot hold the
// caller for ever); a third bounds all the conversions of one reader
// together, since a paste reads many targets and an owner that trickles
// each of them would otherwise hold it for their sum. Events the reader
// does not wait for are freed as they are passed over, so a client that
// floods our window costs time, never memory. Memory is bounded before it is taken: a property is
// fetched with a length of at most what the limit still allows, so an owner
// that announces or sends more is refused without the reader holding more
// than the limit, and the payload buffer grows towards, never past, it.
// The reader is bound to the owner it attached to: XFIXES reports every
// change of owner, and the owner is checked once more after each read, so
// a paste that starts with one owner never finishes with another's bytes.
// A conversion abandoned half-way (timeout, too much data) would leave the
// old owner writing into our property; the connection is dropped instead,
// which destroys the window, and a fresh one is made for the next read.
#include "platform/x11/selection_reader.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tqbx11 {

namespace {

constexpr char kPropertyName[] = "TQB_CLIPBOARD_DATA";

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Appends without letting the buffer's capacity pass the limit.
void AppendBounded(std::string& bytes, const uint8_t* data, size_t n, size_t limit) {
  const size_t need = bytes.size() + n;
  if (need > bytes.capacity()) bytes.reserve(std::min(std::max(need, bytes.capacity() * 2), limit));
  bytes.append(reinterpret_cast<const char*>(data), n);
}

}  // namespace

const char* ReadStatusText(ReadStatus status) {
  switch (status) {
    case ReadStatus::kOk:
      return "ok";
    case ReadStatus::kNoDisplay:
      return "no X display";
    case ReadStatus::kNoOwner:
      return "nobody owns the clipboard";
    case ReadStatus::kRefused:
      return "the clipboard's owner has no such data";
    case ReadStatus::kTimeout:
      return "the clipboard's owner did not answer in time";
    case ReadStatus::kTooLarge:
      return "the clipboard's owner sent more than allowed";
    case ReadStatus::kBadReply:
      return "the clipboard's owner answered garbage";
    case ReadStatus::kOwnerChanged:
      return "another client owns the clipboard now";
    case ReadStatus::kNotOffered:
      return "the clipboard's owner does not offer that format";
    case ReadStatus::kSelf:
      return "this process owns the clipboard";
  }
  return "?";
}

std::unique_ptr<SelectionReader> SelectionReader::Attach(const char* display,
                                                         const ReadLimits& limits,
                                                         ReadStatus* status, std::string* why,
                                                         xcb_window_t self) {
  std::unique_ptr<SelectionReader> reader(
      new SelectionReader(display != nullptr ? display : "", limits));
  ReadStatus s = reader->Connect();
  if (s == ReadStatus::kOk && self != 0 && reader->m_owner == self)
    s = reader->Fail(ReadStatus::kSelf, "this process owns the clipboard");
  if (s == ReadStatus::kOk) s = reader->ReadTargets();
  if (status != nullptr) *status = s;
  if (s != ReadStatus::kOk) {
    if (why != nullptr) *why = reader->m_error;
    return nullptr;
  }
  return reader;
}

SelectionReader::~SelectionReader() = default;

ReadStatus SelectionReader::Fail(ReadStatus status, std::string text) {
  m_error = std::move(text);
  return status;
}

ReadStatus SelectionReader::Connect() {
  std::string why;
  m_conn = Connection::Open(m_display.c_str(), m_limits.idle, &why);
  if (!m_conn) return Fail(ReadStatus::kNoDisplay, why);
  xcb_connection_t* c = m_conn->Raw();
  const auto deadline = Clock::now() + m_limits.idle;
  const std::vector<xcb_atom_t> atoms =
      m_conn->Atoms({"CLIPBOARD", kPropertyName, "TARGETS", "INCR"}, deadline);
  if (std::count(atoms.begin(), atoms.end(), xcb_atom_t{0}) != 0) {
    m_conn.reset();
    return Fail(ReadStatus::kNoDisplay, "the X server does not answer");
  }
  m_clipboard = atoms[0];
  m_property = atoms[1];
  m_targetsAtom = atoms[2];
  m_incr = atoms[3];

  m_fixesEvent = 0;
  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (fixes != nullptr && fixes->present) {
    auto* v = static_cast<xcb_xfixes_query_version_reply_t*>(
        m_conn->Reply(xcb_xfixes_query_version(c, 5, 0).sequence, deadline));
    if (v != nullptr) {
      xcb_xfixes_select_selection_input(
          c, m_conn->Window(), m_clipboard,
          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
      m_fixesEvent = static_cast<uint8_t>(fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
    }
    std::free(v);
  }

  auto* o = static_cast<xcb_get_selection_owner_reply_t*>(
      m_conn->Reply(xcb_get_selection_owner(c, m_clipboard).sequence, deadline));
  if (o == nullptr) {
    m_conn.reset();
    return Fail(ReadStatus::kNoDisplay, "the X server does not answer");
  }
  const xcb_window_t owner = o->owner;
  std::free(o);
  // Changes reported before the owner was read are history; drop them.
  while (xcb_generic_event_t* e = m_conn->WaitFor([](auto*) { return true; }, Clock::now()))
    std::free(e);
  if (owner == XCB_NONE) {
    if (m_owner != 0) m_changed = true;
    return Fail(m_owner != 0 ? ReadStatus::kOwnerChanged : ReadStatus::kNoOwner,
                m_owner != 0 ? "the clipboard's owner has gone" : "nobody owns the clipboard");
  }
  if (m_owner != 0 && owner != m_owner) {
    m_changed = true;
    return Fail(ReadStatus::kOwnerChanged, "another client owns the clipboard now");
  }
  m_owner = owner;
  return ReadStatus::kOk;
}

bool SelectionReader::OwnerChangedEvent(const xcb_generic_event_t* e) {
  if (m_fixesEvent == 0 || EventKind(e) != m_fixesEvent) return false;
  auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(e);
  if (n->selection != m_clipboard) return false;
  switch (n->subtype) {
    case XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER:
      m_changeWhy = n->owner == m_owner ? "its owner published anew" : "another client took it";
      break;
    case XCB_XFIXES_SELECTION_EVENT_SELECTION_WINDOW_DESTROY:
      m_changeWhy = "its owner's window was destroyed";
      break;
    default:
      m_changeWhy = "its owner disconnected";
      break;
  }
  return true;
}

std::string SelectionReader::ChangedText() const {
  return "the clipboard changed hands since the paste began (" + m_changeWhy + ")";
}

ReadStatus SelectionReader::ReadTargets() {
  std::string bytes;
  xcb_atom_t type = 0;
  const size_t saved = m_limits.maxBytes;
  m_limits.maxBytes = std::min(saved, m_limits.maxTargets * 4);
  ReadStatus s = Convert(m_targetsAtom, bytes, &type);
  m_limits.maxBytes = saved;
  if (s == ReadStatus::kTooLarge)
    return Fail(s, "the clipboard's owner lists more than " + std::to_string(m_limits.maxTargets) +
                       " formats");
  if (s != ReadStatus::kOk) return s;
  if ((type != XCB_ATOM_ATOM && type != m_targetsAtom) || bytes.size() % 4 != 0)
    return Fail(ReadStatus::kBadReply, "the clipboard's owner answered TARGETS with no atom list");
  std::vector<xcb_atom_t> atoms(bytes.size() / 4);
  if (!atoms.empty()) std::memcpy(atoms.data(), bytes.data(), bytes.size());
  const auto names = m_conn->AtomNames(atoms, Clock::now() + m_limits.idle);
  m_targets.clear();
  m_targetAtoms.clear();
  for (size_t i = 0; i < atoms.size(); ++i) {
    if (!names[i]) continue;  // not an atom: skipped, as a reader of TARGETS should
    m_targets.push_back(*names[i]);
    m_targetAtoms.push_back(atoms[i]);
  }
  return ReadStatus::kOk;
}

bool SelectionReader::Offers(const std::string& name) const {
  return !OfferedName(name).empty();
}

std::string SelectionReader::OfferedName(const std::string& name) const {
  for (const std::string& t : m_targets) {
    if (t == name) return t;
  }
  for (const std::string& t : m_targets) {
    if (SameIgnoringCase(t, name)) return t;
  }
  return {};
}

ReadStatus SelectionReader::Read(const std::string& name, std::string& bytes) {
  bytes.clear();
  if (m_changed) return Fail(ReadStatus::kOwnerChanged, ChangedText());
  size_t index = m_targets.size();
  for (size_t i = 0; i < m_targets.size() && index == m_targets.size(); ++i) {
    if (m_targets[i] == name) index = i;
  }
  for (size_t i = 0; i < m_targets.size() && index == m_targets.size(); ++i) {
    if (SameIgnoringCase(m_targets[i], name)) index = i;
  }
  if (index == m_targets.size())
    return Fail(ReadStatus::kNotOffered, "the clipboard's owner does not offer " + name);
  if (!m_conn) {
    const ReadStatus s = Connect();
    if (s != ReadStatus::kOk) return s;
  }
  xcb_atom_t type = 0;
  return Convert(m_targetAtoms[index], bytes, &type);
}

std::string SelectionReader::OutOfTime(const char* what) const {
  if (m_pasteBinds)
    return "the paste took longer than " + std::to_string(m_limits.paste.count()) +
           " ms in all (the clipboard's owner is slow or holds it back)";
  return std::string("the clipboard's owner ") + what;
}

ReadStatus SelectionReader::Convert(xcb_atom_t target, std::string& bytes, xcb_atom_t* type) {
  bytes.clear();
  const auto start = Clock::now();
  const Clock::duration left = m_limits.paste - m_spent;
  m_pasteBinds = left <= Clock::duration(m_limits.total);
  if (left <= Clock::duration::zero()) return Fail(ReadStatus::kTimeout, OutOfTime(""));
  // Whatever way the conversion ends, its time counts against the paste.
  struct Spend {
    Clock::duration& spent;
    Clock::time_point start;
    ~Spend() { spent += Clock::now() - start; }
  } spend{m_spent, start};
  xcb_connection_t* c = m_conn->Raw();
  const xcb_window_t window = m_conn->Window();
  const auto end = start + std::min(left, Clock::duration(m_limits.total));
  const auto idle = std::min(end, start + m_limits.idle);

  xcb_delete_property(c, window, m_property);
  xcb_convert_selection(c, window, m_clipboard, target, m_property, XCB_CURRENT_TIME);
  const xcb_atom_t clipboard = m_clipboard;
  xcb_generic_event_t* e = m_conn->WaitFor(
      [&](xcb_generic_event_t* ev) {
        if (OwnerChangedEvent(ev)) return true;
        if (EventKind(ev) != XCB_SELECTION_NOTIFY) return false;
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        return n->requestor == window && n->selection == clipboard && n->target == target;
      },
      idle, /*dropOthers=*/true);
  if (e == nullptr) {
    const bool broken = m_conn->Broken();
    m_conn.reset();
    if (broken) return Fail(ReadStatus::kNoDisplay, "the connection to the X server broke");
    if (idle == end)
      return Fail(
          ReadStatus::kTimeout,
          OutOfTime(("took longer than " + std::to_string(m_limits.total.count()) + " ms in all")
                        .c_str()));
    return Fail(ReadStatus::kTimeout, "the clipboard's owner did not answer within " +
                                          std::to_string(m_limits.idle.count()) + " ms");
  }
  if (OwnerChangedEvent(e)) {
    std::free(e);
    m_changed = true;
    m_conn.reset();
    return Fail(ReadStatus::kOwnerChanged, ChangedText());
  }
  const xcb_atom_t property = reinterpret_cast<xcb_selection_notify_event_t*>(e)->property;
  std::free(e);
  if (property == XCB_NONE)
    return Fail(ReadStatus::kRefused,
                "the clipboard's owner refused it (it lists it, yet gives no data: it may be "
                "busy serving other clients)");
  if (property != m_property) {
    m_conn.reset();
    return Fail(ReadStatus::kBadReply, "the clipboard's owner answered in another property");
  }

  ReadStatus s = TakeProperty(bytes, type, idle, end);
  if (s != ReadStatus::kOk) {
    bytes.clear();
    bytes.shrink_to_fit();
    if (m_conn) m_conn.reset();
    return s;
  }

  // The owner once more, and whatever XFIXES said meanwhile.
  auto* o = static_cast<xcb_get_selection_owner_reply_t*>(m_conn->Reply(
      xcb_get_selection_owner(c, m_clipboard).sequence, Clock::now() + m_limits.idle));
  const bool sameOwner = o != nullptr && o->owner == m_owner;
  std::free(o);
  while (xcb_generic_event_t* ev = m_conn->WaitFor([](auto*) { return true; }, Clock::now())) {
    if (OwnerChangedEvent(ev)) m_changed = true;
    std::free(ev);
  }
  if (!sameOwner) {
    m_changed = true;
    m_changeWhy = "it has another owner now";
  }
  if (m_changed) {
    bytes.clear();
    bytes.shrink_to_fit();
    return Fail(ReadStatus::kOwnerChanged, ChangedText());
  }
  return ReadStatus::kOk;
}

ReadStatus SelectionReader::TakeProperty(std::string& bytes, xcb_atom_t* type,
                                         Clock::time_point idle, Clock::time_point end) {
  xcb_connection_t* c = m_conn->Raw();
  const xcb_window_t window = m_conn->Window();
  const size_t limit = m_limits.maxBytes;
  const uint32_t words = static_cast<uint32_t>(std::min<size_t>(limit / 4 + 1, 0x3fffffff));
  auto* r = static_cast<xcb_get_property_reply_t*>(m_conn->Reply(
      xcb_get_property(c, 0, window, m_property, XCB_GET_PROPERTY_TYPE_ANY, 0, words).sequence,
      idle));
  if (r == nullptr) return Fail(ReadStatus::kNoDisplay, "the X server does not answer");
  const xcb_atom_t got = r->type;
  const uint8_t format = r->format;
  const uint32_t after = r->bytes_after;
  const size_t n = static_cast<size_t>(xcb_get_property_value_length(r));
  if (got == XCB_NONE) {
    std::free(r);
    return Fail(ReadStatus::kBadReply, "the clipboard's owner announced data and left none");
  }
  if (got == m_incr) {
    // The value is a lower bound of the size; some owners (xclip) leave it
    // out, which is no size at all.
    uint32_t hint = 0;
    if (format == 32 && n >= 4) std::memcpy(&hint, xcb_get_property_value(r), 4);
    std::free(r);
    if (hint > limit)
      return Fail(ReadStatus::kTooLarge, "the clipboard's owner announced " + std::to_string(hint) +
                                             " bytes, more than " + std::to_string(limit));
    *type = got;
    return ReadIncr(hint, bytes, end);
  }
  if (after > 0 || n > limit) {
    std::free(r);
    return Fail(ReadStatus::kTooLarge,
                "the clipboard's owner sent more than " + std::to_string(limit) + " bytes");
  }
  bytes.reserve(n);
  bytes.assign(static_cast<const char*>(xcb_get_property_value(r)), n);
  std::free(r);
  xcb_delete_property(c, window, m_property);
  *type = got;
  return ReadStatus::kOk;
}

ReadStatus SelectionReader::ReadIncr(size_t hint, std::string& bytes, Clock::time_point end) {
  xcb_connection_t* c = m_conn->Raw();
  const xcb_window_t window = m_conn->Window();
  const xcb_atom_t property = m_property;
  const size_t limit = m_limits.maxBytes;
  bytes.reserve(hint);
  // Notices of the INCR property itself came before the selection reply;
  // only what follows our deletion of it is a piece.
  while (xcb_generic_event_t* e = m_conn->WaitFor(
             [&](xcb_generic_event_t* ev) {
               return EventKind(ev) == XCB_PROPERTY_NOTIFY &&
                      reinterpret_cast<xcb_property_notify_event_t*>(ev)->atom == property;
             },
             Clock::now(), /*dropOthers=*/true))
    std::free(e);
  xcb_delete_property(c, window, property);
  for (;;) {
    const auto idle = std::min(end, Clock::now() + m_limits.idle);
    xcb_generic_event_t* e = m_conn->WaitFor(
        [&](xcb_generic_event_t* ev) {
          if (OwnerChangedEvent(ev)) return true;
          if (EventKind(ev) != XCB_PROPERTY_NOTIFY) return false;
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
          return p->window == window && p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
        },
        idle, /*dropOthers=*/true);
    if (e == nullptr) {
      if (Clock::now() >= end)
        return Fail(
            ReadStatus::kTimeout,
            OutOfTime(("took longer than " + std::to_string(m_limits.total.count()) + " ms in all")
                          .c_str()));
      return Fail(ReadStatus::kTimeout, "the clipboard's owner stopped sending for " +
                                            std::to_string(m_limits.idle.count()) + " ms");
    }
    if (OwnerChangedEvent(e)) {
      std::free(e);
      m_changed = true;
      return Fail(ReadStatus::kOwnerChanged, ChangedText());
    }
    std::free(e);
    const size_t room = limit - bytes.size();
    const uint32_t words = static_cast<uint32_t>(std::min<size_t>(room / 4 + 1, 0x3fffffff));
    auto* r = static_cast<xcb_get_property_reply_t*>(m_conn->Reply(
        xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, words).sequence,
        idle));
    if (r == nullptr) return Fail(ReadStatus::kNoDisplay, "the X server does not answer");
    const size_t n = static_cast<size_t>(xcb_get_property_value_length(r));
    if (r->bytes_after > 0 || n > room) {
      std::free(r);
      return Fail(ReadStatus::kTooLarge,
                  "the clipboard's owner sent more than " + std::to_string(limit) + " bytes");
    }
    if (r->type == XCB_NONE) {
      // Deleted before we read it (our own notice, late): not a piece.
      std::free(r);
      continue;
    }
    if (n == 0) {
      std::free(r);
      return ReadStatus::kOk;
    }
    AppendBounded(bytes, static_cast<const uint8_t*>(xcb_get_property_value(r)), n, limit);
    std::free(r);
  }
}

}  // namespace tqbx11
