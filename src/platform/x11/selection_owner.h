// Owning the CLIPBOARD selection of an X display and serving its targets
// to any client that asks (the selection side of the desktop clipboard).
//
// Contract the data source relies on:
//  - Start(display) connects (a connection of the owner's own) and starts
//    the owner's thread, which serves every request from then on. It fails
//    with a reason when the display cannot be reached.
//  - Publish(offer) takes the selection for offer: TARGETS then lists
//    TARGETS, TIMESTAMP, MULTIPLE and every name offer->Targets() gave (an
//    atom each, with the name's exact spelling), TIMESTAMP answers the time
//    the selection was taken, MULTIPLE converts each pair it lists, and a
//    request for one of the offer's targets answers the bytes that
//    offer->Render gives for it, exactly, in one property or by the INCR
//    protocol when they do not fit one core request. Render runs on the
//    owner's thread, once for every request. Publish returns once the
//    server has confirmed the ownership (false, with a reason, when it did
//    not within two seconds); the offer served before is dropped without a
//    call to Lost.
//  - When another client takes the selection, offer->Lost() is called once,
//    on the owner's thread, and the owner drops its reference to the offer.
//    Transfers already under way finish with the bytes they were given.
//  - Withdraw(offer) gives up the selection if it is still serving that
//    offer (null: whatever it serves), and drops the offer without Lost.
//  - Bounds: at most 16 INCR transfers at once, at most 4 of them for one
//    client (a request beyond either is refused); a requestor that does
//    not take a piece within five seconds, or whose window is destroyed,
//    loses its transfer; a MULTIPLE request lists at most 256 pairs.
//  - Publish and Withdraw may be called from any thread, from inside
//    Render and Lost too (they then run at once on the owner's thread).
//    The destructor gives up the selection and stops the thread; it must
//    not be called from inside Render or Lost.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/x11/x11_conn.h"

namespace tqbx11 {

class SelectionOffer {
 public:
  virtual ~SelectionOffer() = default;
  // The target names on offer, asked once, when the offer is published.
  virtual std::vector<std::string> Targets() = 0;
  // The bytes of Targets()[index]; false when there is no data.
  virtual bool Render(size_t index, std::string& bytes) = 0;
  // Another client took the selection.
  virtual void Lost() = 0;
};

class SelectionOwner {
 public:
  static std::unique_ptr<SelectionOwner> Start(const char* display, std::string* why);
  ~SelectionOwner();
  SelectionOwner(const SelectionOwner&) = delete;
  SelectionOwner& operator=(const SelectionOwner&) = delete;

  // whileWaiting (may be empty) is called every few milliseconds while the
  // caller waits for the owner's thread, which may itself be waiting for
  // the caller's thread inside Render (a delayed format that only the
  // publisher's thread renders): the caller answers such requests there.
  using WaitHook = std::function<void()>;
  bool Publish(std::shared_ptr<SelectionOffer> offer, std::string* why,
               const WaitHook& whileWaiting = {});
  void Withdraw(const SelectionOffer* offer, const WaitHook& whileWaiting = {});

  // The window that owns the selection while an offer is served.
  xcb_window_t Window() const { return m_window; }
  // The offer served now (null: none); a hint for other threads.
  const SelectionOffer* Serving() const { return m_serving.load(); }
  // False once the connection to the server has broken.
  bool Alive() const { return m_alive.load(); }

  struct State;

 private:
  SelectionOwner() = default;

  std::shared_ptr<State> m_state;
  xcb_window_t m_window = 0;
  std::atomic<const SelectionOffer*> m_serving{nullptr};
  std::atomic<bool> m_alive{true};
  friend struct State;
};

}  // namespace tqbx11
