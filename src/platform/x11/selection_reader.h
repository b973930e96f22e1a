// Reading the CLIPBOARD selection of an X display: what its owner offers
// (TARGETS) and the bytes of one target, from whichever client owns it,
// in this process or another.
//
// Contract the data object relies on:
//  - Attach() connects (a connection of the reader's own), finds the owner
//    of CLIPBOARD and asks it for TARGETS. It fails when there is no
//    display, no owner, or the owner does not answer TARGETS properly
//    within the limits. The reader stays bound to that owner: once another
//    client has taken the selection (or the owner has gone), Read fails
//    with kOwnerChanged rather than hand over another owner's bytes.
//  - Offers(name) tells whether the owner listed a target of that name,
//    comparing ASCII letters without regard to case (as format names do
//    in this library); OfferedName gives the owner's own spelling.
//  - Read(name, bytes) converts one target and returns its bytes whole,
//    by the INCR protocol too. It fails with a status, and Error() says
//    why, when the owner refuses, stays silent for ReadLimits::idle, takes
//    longer than ReadLimits::total for this target, answers something that
//    is not a selection reply, or sends more than ReadLimits::maxBytes.
//  - One paste, one deadline: the conversions of one reader (TARGETS at
//    Attach and every Read) together take at most ReadLimits::paste;
//    once that is spent, every Read fails at once with kTimeout. Time
//    between reads does not count, so a data object may be kept attached. On failure
//    bytes is empty and nothing the conversion allocated is kept; a reader
//    whose conversion was left half-way opens a fresh connection for the
//    next one, so late answers of the old owner go to a window that no
//    longer exists.
//  - Memory: a hostile owner can make one Read hold at most maxBytes of
//    payload plus one property reply of at most the bytes still allowed;
//    a TARGETS list of more than maxTargets atoms is refused unread.
//  - A reader is used by one thread at a time; separate readers are
//    independent.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/x11/x11_conn.h"

namespace tqbx11 {

struct ReadLimits {
  size_t maxBytes = size_t{64} << 20;
  std::chrono::milliseconds idle{2000};
  std::chrono::milliseconds total{20000};
  std::chrono::milliseconds paste{30000};
  size_t maxTargets = 4096;
};

enum class ReadStatus {
  kOk,
  kNoDisplay,     // no display, or it does not answer
  kNoOwner,       // nobody owns the selection
  kRefused,       // the owner answered that it has no such data
  kTimeout,       // the owner did not answer in time
  kTooLarge,      // more than the limits allow
  kBadReply,      // an answer that is not a proper selection reply
  kOwnerChanged,  // another client owns the selection now
  kNotOffered,    // the owner did not list the target
  kSelf,          // the window given as self owns the selection
};

const char* ReadStatusText(ReadStatus status);

class SelectionReader {
 public:
  // display: null or empty for DISPLAY. status (may be null) receives why
  // a null reader was returned; why (may be null) a text for people. When
  // self (not 0) owns the selection, Attach stops there with kSelf: the
  // caller reads its own data without a round trip through the server.
  static std::unique_ptr<SelectionReader> Attach(const char* display, const ReadLimits& limits,
                                                 ReadStatus* status, std::string* why,
                                                 xcb_window_t self = 0);
  ~SelectionReader();

  xcb_window_t Owner() const { return m_owner; }
  // The target names the owner listed, in its order.
  const std::vector<std::string>& Targets() const { return m_targets; }
  bool Offers(const std::string& name) const;
  std::string OfferedName(const std::string& name) const;

  ReadStatus Read(const std::string& name, std::string& bytes);
  const std::string& Error() const { return m_error; }

 private:
  SelectionReader(std::string display, const ReadLimits& limits)
      : m_display(std::move(display)), m_limits(limits) {}
  // Opens the connection, interns the atoms and watches the owner.
  ReadStatus Connect();
  ReadStatus Convert(xcb_atom_t target, std::string& bytes, xcb_atom_t* type);
  ReadStatus TakeProperty(std::string& bytes, xcb_atom_t* type, Clock::time_point idle,
                          Clock::time_point end);
  ReadStatus ReadIncr(size_t hint, std::string& bytes, Clock::time_point end);
  ReadStatus ReadTargets();
  // Why a conversion that ran out of time failed: its own limit, or the
  // paste's, whichever ended it.
  std::string OutOfTime(const char* what) const;
  ReadStatus Fail(ReadStatus status, std::string text);
  // Whether e reports a change of CLIPBOARD's owner (m_changeWhy says which).
  bool OwnerChangedEvent(const xcb_generic_event_t* e);
  std::string ChangedText() const;

  std::string m_display;
  ReadLimits m_limits;
  std::unique_ptr<Connection> m_conn;
  xcb_window_t m_owner = 0;
  xcb_atom_t m_clipboard = 0, m_property = 0, m_targetsAtom = 0, m_incr = 0;
  uint8_t m_fixesEvent = 0;  // 0: no XFIXES; the owner is then checked after each read
  bool m_changed = false;
  std::string m_changeWhy;
  std::vector<std::string> m_targets;
  std::vector<xcb_atom_t> m_targetAtoms;
  std::string m_error;
  Clock::duration m_spent{};  // in conversions, against limits.paste
  bool m_pasteBinds = false;  // the conversion under way ends with the paste's time
};

}  // namespace tqbx11
