// Other X clients in plain xcb, as tests of the desktop clipboard need them.
//
// TransferHolder: a client that asks the CLIPBOARD's owner for one target many
// times over and then holds the transfers open, as a busy or hostile
// client does: it never takes the data, only a piece now and then so that
// the owner keeps each transfer alive.
//
//   tqbtest::TransferHolder holder(display, "VORKEL-ARB/5000:", 4);
//   holder.Granted()   // how many requests the owner answered with data
//
// The requests go out and their answers are read in the constructor; from
// then on a thread of the holder's own deletes each answered property every
// second (the owner then writes the next piece), until the holder goes.
// Each holder is one connection, which the X server counts as one client.
//
// ListingOwner: a foreign owner of CLIPBOARD that lists the names given,
// answers TARGETS and refuses everything else, on a thread of its own until
// it goes.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tqbtest {

class TransferHolder {
 public:
  TransferHolder(const std::string& display, const std::string& target, int count) {
    m_c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(m_c)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    m_window = xcb_generate_id(m_c);
    xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t clipboard = Intern("CLIPBOARD"), wanted = Intern(target);
    std::vector<xcb_atom_t> properties;
    for (int i = 0; i < count; ++i) {
      properties.push_back(Intern("TQB_TEST_HOLD_" + std::to_string(i)));
      xcb_convert_selection(m_c, m_window, clipboard, wanted, properties.back(), XCB_CURRENT_TIME);
    }
    xcb_flush(m_c);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int answers = 0;
    while (answers < count && std::chrono::steady_clock::now() < deadline) {
      xcb_generic_event_t* e = xcb_poll_for_event(m_c);
      if (e == nullptr) {
        if (xcb_connection_has_error(m_c)) break;
        pollfd p{xcb_get_file_descriptor(m_c), POLLIN, 0};
        ::poll(&p, 1, 100);
        continue;
      }
      if ((e->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        ++answers;
        if (n->property != XCB_NONE) m_held.push_back(n->property);
      }
      std::free(e);
    }
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { KeepAlive(); });
  }
  ~TransferHolder() {
    if (m_thread.joinable()) {
      const uint64_t one = 1;
      (void)!::write(m_stop, &one, sizeof one);
      m_thread.join();
    }
    if (m_stop >= 0) ::close(m_stop);
    if (m_c != nullptr) xcb_disconnect(m_c);
  }
  TransferHolder(const TransferHolder&) = delete;
  TransferHolder& operator=(const TransferHolder&) = delete;

  int Granted() const { return static_cast<int>(m_held.size()); }

 private:
  xcb_atom_t Intern(const std::string& name) {
    auto* r = xcb_intern_atom_reply(
        m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r != nullptr ? r->atom : 0;
    std::free(r);
    return a;
  }

  void KeepAlive() {
    for (;;) {
      pollfd p{m_stop, POLLIN, 0};
      if (::poll(&p, 1, 1000) != 0) return;
      for (xcb_atom_t property : m_held) xcb_delete_property(m_c, m_window, property);
      // What the owner writes back is never read; libxcb drops it unread.
      while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) std::free(e);
      xcb_flush(m_c);
    }
  }

  xcb_connection_t* m_c = nullptr;
  xcb_window_t m_window = 0;
  std::vector<xcb_atom_t> m_held;
  int m_stop = -1;
  std::thread m_thread;
};

// A foreign owner in plain xcb that lists the names given (TARGETS first)
// and answers nothing else.
class ListingOwner {
 public:
  ListingOwner(const std::string& display, const std::vector<std::string>& names) {
    m_c = xcb_connect(display.c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
    const xcb_window_t w = xcb_generate_id(m_c);
    xcb_create_window(m_c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    m_offered.push_back(Intern("TARGETS"));
    for (const std::string& n : names) m_offered.push_back(Intern(n));
    const xcb_atom_t clipboard = Intern("CLIPBOARD");
    xcb_set_selection_owner(m_c, w, clipboard, XCB_CURRENT_TIME);
    std::free(xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, clipboard), nullptr));
    m_thread = std::thread([this] { Serve(); });
  }
  ListingOwner(const ListingOwner&) = delete;
  ListingOwner& operator=(const ListingOwner&) = delete;
  ~ListingOwner() {
    m_stop = true;
    m_thread.join();
    xcb_disconnect(m_c);
  }

 private:
  xcb_atom_t Intern(const std::string& name) {
    auto* r = xcb_intern_atom_reply(
        m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }

  void Serve() {
    while (!m_stop) {
      xcb_generic_event_t* e = xcb_poll_for_event(m_c);
      if (e == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if ((e->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
        auto* req = reinterpret_cast<xcb_selection_request_event_t*>(e);
        xcb_selection_notify_event_t n{};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.requestor = req->requestor;
        n.selection = req->selection;
        n.target = req->target;
        n.time = req->time;
        n.property = XCB_NONE;
        if (req->target == m_offered[0]) {
          xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req->requestor, req->property,
                              XCB_ATOM_ATOM, 32, static_cast<uint32_t>(m_offered.size()),
                              m_offered.data());
          n.property = req->property;
        }
        xcb_send_event(m_c, 0, req->requestor, 0, reinterpret_cast<const char*>(&n));
        xcb_flush(m_c);
      }
      std::free(e);
    }
  }

  xcb_connection_t* m_c = nullptr;
  std::vector<xcb_atom_t> m_offered;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace tqbtest
