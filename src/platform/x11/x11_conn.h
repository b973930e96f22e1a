// One connection to an X server, with the few things the selection owner
// and the selection reader both need: atoms by name, replies and events
// waited for up to a deadline, and an unmapped window of its own.
//
// Contract the selection code relies on:
//  - Open(display, timeout) connects to the display (null or empty: the
//    DISPLAY environment variable) and makes the window. A display that is
//    not set, refuses the connection or does not complete the connection
//    set-up within the timeout fails with a reason, and leaves nothing
//    behind but, for a server that never answers, a thread that closes the
//    connection itself once libxcb gives up.
//  - Atom(name) and AtomName(atom) go to the server; names are exact (atoms
//    are case-sensitive); 0 / nullopt when the server does not answer
//    before the deadline or the connection has broken.
//  - Reply(sequence, deadline) waits for the reply of one request; events
//    read meanwhile are kept, in order, for NextEvent. An X error answer or
//    a deadline passed gives null.
//  - NextEvent(deadline, wakeFd) gives the next event (the caller frees it
//    with free), or null when the deadline passes, wakeFd (>= 0) becomes
//    readable, or the connection breaks (Broken() then says so).
//  - Events that only the server makes (property, selection request and
//    clear, XFIXES notices, ...) are dropped when another client sent them
//    (SendEvent): they are forgeries. Only SelectionNotify, which owners
//    send that way, is kept in that form.
//  - At most kMaxQueuedEvents events are kept; past that the oldest is
//    dropped (DroppedEvents() counts them), so a flood of events costs a
//    bounded amount of memory whoever waits for what.
//  - CoreRequestBytes() is the server's maximum request length without the
//    big-requests extension, in bytes: what a property written in one piece
//    may hold.
//  - A connection is used by one thread at a time.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tqbx11 {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  static std::unique_ptr<Connection> Open(const char* display, std::chrono::milliseconds timeout,
                                          std::string* why);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* Raw() const { return m_c; }
  xcb_window_t Window() const { return m_window; }
  uint32_t CoreRequestBytes() const { return m_coreRequestBytes; }
  // The bits of a resource id that a client chooses; the others name the
  // client (the server hands every client the same mask).
  uint32_t ResourceIdMask() const { return m_resourceIdMask; }
  bool Broken() const;

  xcb_atom_t Atom(const std::string& name, Clock::time_point deadline);
  // Atoms for several names in one round trip; 0 for a name that failed.
  std::vector<xcb_atom_t> Atoms(const std::vector<std::string>& names, Clock::time_point deadline);
  // Names of several atoms in one round trip; nullopt for an atom the
  // server does not know.
  std::vector<std::optional<std::string>> AtomNames(const std::vector<xcb_atom_t>& atoms,
                                                    Clock::time_point deadline);

  // The reply (free it with free) or null; see the contract.
  void* Reply(unsigned int sequence, Clock::time_point deadline);
  xcb_generic_event_t* NextEvent(Clock::time_point deadline, int wakeFd = -1);
  // The first event, queued or yet to come, that match accepts; the others
  // stay queued in order, or are freed when dropOthers is set (a waiter
  // that needs nothing else). Null when the deadline passes first.
  template <typename Match>
  xcb_generic_event_t* WaitFor(Match match, Clock::time_point deadline, bool dropOthers = false) {
    size_t seen = 0;
    for (;;) {
      while (seen < m_events.size()) {
        xcb_generic_event_t* e = m_events[seen];
        if (match(e)) {
          m_events.erase(m_events.begin() + static_cast<long>(seen));
          return e;
        }
        if (dropOthers) {
          std::free(e);
          m_events.erase(m_events.begin() + static_cast<long>(seen));
        } else {
          ++seen;
        }
      }
      if (!ReadMore(deadline, -1)) return nullptr;
    }
  }

  static constexpr size_t kMaxQueuedEvents = 4096;
  uint64_t DroppedEvents() const { return m_dropped; }

  // Server time, got by touching a property of the window; 0 on failure.
  xcb_timestamp_t ServerTime(Clock::time_point deadline);

 private:
  Connection() = default;
  // Reads what the server has sent, waiting up to the deadline; false when
  // nothing came (deadline, wake, broken connection).
  bool ReadMore(Clock::time_point deadline, int wakeFd);
  // Queues e, or frees it (a forgery, or the oldest when the queue is full).
  void Keep(xcb_generic_event_t* e);

  xcb_connection_t* m_c = nullptr;
  xcb_window_t m_window = 0;
  uint32_t m_coreRequestBytes = 0;
  uint32_t m_resourceIdMask = 0;
  xcb_atom_t m_timeProperty = 0;
  std::deque<xcb_generic_event_t*> m_events;
  uint64_t m_dropped = 0;
};

// The kind of an event, without the "sent by a client" bit.
inline uint8_t EventKind(const xcb_generic_event_t* e) {
  return e->response_type & 0x7f;
}

}  // namespace tqbx11
