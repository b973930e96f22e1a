// Design: libxcb's own waits (xcb_connect, xcb_wait_for_reply,
// xcb_wait_for_event) block without limit, and a clipboard call must fail
// in bounded time when the server or a selection owner does not answer.
// So every wait here is a poll() on the connection's descriptor with a
// deadline: replies are taken with xcb_poll_for_reply, and whatever events
// arrive meanwhile are queued here in order, so a wait for one reply or one
// kind of event never loses another. xcb_connect itself cannot be bounded
// from outside, so it runs on a short-lived thread; when it has not
// finished by the deadline the caller gives up and the thread, which shares
// only a small reference-counted record with it, closes the connection
// itself whenever libxcb returns.
#include "platform/x11/x11_conn.h"

#include <poll.h>
#include <xcb/xcbext.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace tqbx11 {

namespace {

// Opens one X connection and carries requests, replies and events over it. Open builds the
// connection and its window; Reply, NextEvent and ServerTime then get their input through
// ReadMore, which moves what libxcb has read into m_events. Deadlines are points in time, so one
// deadline passed through several calls bounds their sum. PendingConnect is shared by Open and its
// connecting thread: under its mutex either finished or abandoned is set first, and that decides
// which side must disconnect c.
struct PendingConnect {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  xcb_connection_t* c = nullptr;
  int screen = 0;
};

// A deadline already past gives 0, never a negative number, which poll() would take as a wait
// without end. The cap keeps the value within an int.
int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60000 ? 60000 : static_cast<int>(left);
}

}  // namespace

std::unique_ptr<Connection> Connection::Open(const char* display, std::chrono::milliseconds timeout,
                                             std::string* why) {
  auto fail = [why](std::string text) -> std::unique_ptr<Connection> {
    if (why != nullptr) *why = std::move(text);
    return nullptr;
  };
  std::string name = display != nullptr ? display : "";
  if (name.empty()) {
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') return fail("DISPLAY is not set");
    name = env;
  }

  auto pending = std::make_shared<PendingConnect>();
  try {
    std::thread([pending, name] {
      int screen = 0;
      xcb_connection_t* c = xcb_connect(name.c_str(), &screen);
      std::lock_guard<std::mutex> lock(pending->mutex);
      if (pending->abandoned) {
        xcb_disconnect(c);
        return;
      }
      pending->c = c;
      pending->screen = screen;
      pending->finished = true;
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return fail("cannot start a thread to connect");
  }
  xcb_connection_t* c = nullptr;
  int screenNumber = 0;
  {
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->done.wait_for(lock, timeout, [&] { return pending->finished; })) {
      pending->abandoned = true;
      return fail("the X server on " + name + " did not answer within " +
                  std::to_string(timeout.count()) + " ms");
    }
    c = pending->c;
    screenNumber = pending->screen;
  }
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return fail("cannot connect to the X server on " + name);
  }

  std::unique_ptr<Connection> conn(new Connection());
  conn->m_c = c;
  const xcb_setup_t* setup = xcb_get_setup(c);
  conn->m_coreRequestBytes = static_cast<uint32_t>(setup->maximum_request_length) * 4u;
  conn->m_resourceIdMask = setup->resource_id_mask;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail("the X server on " + name + " has no such screen");
  const xcb_window_t root = it.data->root;

  conn->m_window = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, conn->m_window, root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
  const auto deadline = Clock::now() + timeout;
  conn->m_timeProperty = conn->Atom("TQB_CLIPBOARD_TIME", deadline);
  if (conn->m_timeProperty == 0) return fail("the X server on " + name + " does not answer");
  return conn;
}

Connection::~Connection() {
  for (xcb_generic_event_t* e : m_events) std::free(e);
  if (m_c != nullptr) {
    if (m_window != 0 && !Broken()) xcb_destroy_window(m_c, m_window);
    xcb_disconnect(m_c);  // flushes what is still buffered
  }
}

bool Connection::Broken() const {
  return xcb_connection_has_error(m_c) != 0;
}

void Connection::Keep(xcb_generic_event_t* e) {
  // Anyone may send any event to our window; only a selection notice is
  // legitimately sent that way. A forged property notice could feed a
  // transfer, a forged request or clear could make the owner serve or let
  // go: none is believed, and none is kept.
  if ((e->response_type & 0x80) != 0 && EventKind(e) != XCB_SELECTION_NOTIFY) {
    std::free(e);
    return;
  }
  m_events.push_back(e);
  if (m_events.size() > kMaxQueuedEvents) {
    std::free(m_events.front());
    m_events.pop_front();
    ++m_dropped;
  }
}

bool Connection::ReadMore(Clock::time_point deadline, int wakeFd) {
  // Whether anything came is told by libxcb's queue, not ours: a forgery
  // that was read and dropped still means the wait saw traffic.
  bool any = false;
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(m_c)) {
    Keep(e);
    any = true;
  }
  if (any) return true;
  if (xcb_flush(m_c) <= 0) return false;
  pollfd fds[2] = {{xcb_get_file_descriptor(m_c), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, MillisLeft(deadline));
  if (n <= 0) return false;
  if (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0 && (fds[0].revents & POLLIN) == 0) return false;
  if (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) Keep(e);
  while (xcb_generic_event_t* e = xcb_poll_for_queued_event(m_c)) Keep(e);
  return !Broken();
}

void* Connection::Reply(unsigned int sequence, Clock::time_point deadline) {
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // An X error also counts as an answer: reply stays null, and the caller gets null at once
    // instead of waiting for the deadline.
    if (xcb_poll_for_reply(m_c, sequence, &reply, &error)) {
      std::free(error);
      return reply;
    }
    if (Broken() || !ReadMore(deadline, -1)) {
      // Whatever comes later for this request is thrown away by libxcb.
      xcb_discard_reply(m_c, sequence);
      return nullptr;
    }
  }
}

// A queued event is handed out even when the deadline has passed or wakeFd is readable; both
// matter only once the queue is empty.
xcb_generic_event_t* Connection::NextEvent(Clock::time_point deadline, int wakeFd) {
  for (;;) {
    if (!m_events.empty()) {
      xcb_generic_event_t* e = m_events.front();
      m_events.pop_front();
      return e;
    }
    if (!ReadMore(deadline, wakeFd)) return nullptr;
  }
}

xcb_atom_t Connection::Atom(const std::string& name, Clock::time_point deadline) {
  return Atoms({name}, deadline)[0];
}

std::vector<xcb_atom_t> Connection::Atoms(const std::vector<std::string>& names,
                                          Clock::time_point deadline) {
  // An atom name is at most 65535 bytes and never empty.
  auto valid = [](const std::string& n) { return !n.empty() && n.size() <= 0xffff; };
  // All requests are sent before the first reply is awaited, which is what makes it one round
  // trip. A name that is not valid keeps sequence 0 and must be skipped in both loops; a length of
  // 65536 would otherwise be cut to 0 by the cast.
  std::vector<xcb_intern_atom_cookie_t> cookies(names.size(), xcb_intern_atom_cookie_t{0});
  for (size_t i = 0; i < names.size(); ++i) {
    if (valid(names[i]))
      cookies[i] = xcb_intern_atom(m_c, 0, static_cast<uint16_t>(names[i].size()), names[i].data());
  }
  std::vector<xcb_atom_t> atoms(names.size(), 0);
  for (size_t i = 0; i < cookies.size(); ++i) {
    if (!valid(names[i])) continue;
    auto* r = static_cast<xcb_intern_atom_reply_t*>(Reply(cookies[i].sequence, deadline));
    // A failed reply leaves 0 at its own index, so results stay lined up with names.
    if (r != nullptr) atoms[i] = r->atom;
    std::free(r);
  }
  return atoms;
}

std::vector<std::optional<std::string>> Connection::AtomNames(const std::vector<xcb_atom_t>& atoms,
                                                              Clock::time_point deadline) {
  std::vector<xcb_get_atom_name_cookie_t> cookies;
  cookies.reserve(atoms.size());
  for (xcb_atom_t a : atoms) cookies.push_back(xcb_get_atom_name(m_c, a));
  std::vector<std::optional<std::string>> names(atoms.size());
  for (size_t i = 0; i < cookies.size(); ++i) {
    auto* r = static_cast<xcb_get_atom_name_reply_t*>(Reply(cookies[i].sequence, deadline));
    // The name in the reply has no terminating zero, so its length must come from the reply.
    if (r != nullptr)
      names[i] = std::string(xcb_get_atom_name_name(r),
                             static_cast<size_t>(xcb_get_atom_name_name_length(r)));
    std::free(r);
  }
  return names;
}

xcb_timestamp_t Connection::ServerTime(Clock::time_point deadline) {
  // Appending zero bytes leaves the property's value alone but still makes the server send a
  // PropertyNotify, which carries its time.
  xcb_change_property(m_c, XCB_PROP_MODE_APPEND, m_window, m_timeProperty, XCB_ATOM_STRING, 8, 0,
                      nullptr);
  const xcb_window_t window = m_window;
  const xcb_atom_t property = m_timeProperty;
  xcb_generic_event_t* e = WaitFor(
      [window, property](xcb_generic_event_t* ev) {
        // Property changes for other atoms are left in the queue for whoever waits for them.
        if (EventKind(ev) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        return p->window == window && p->atom == property;
      },
      deadline);
  if (e == nullptr) return 0;
  const xcb_timestamp_t t = reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
  std::free(e);
  return t;
}

}  // namespace tqbx11
