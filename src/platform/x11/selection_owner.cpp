// Design: one thread per owner does everything with the owner's X
// connection, so libxcb is never shared between threads and no lock is held
// across a call to the server. Other threads hand it commands (publish,
// withdraw, stop) through a queue and an eventfd that wakes its poll(); a
// command issued from the owner's own thread (from inside Render or Lost)
// runs at once instead of waiting for itself. Requests are served in the
// order they arrive; each asks the offer to render anew, since a delayed
// format must reflect its object at the time of the request and a cached one
// is only copied. A payload larger than one core request travels by INCR:
// the transfer keeps its own copy of the bytes and is driven by the
// requestor's property deletions, so a slow requestor costs one table entry
// and a timer, never a blocked thread, and a transfer outlives a change of
// owner. The table is bounded, and so is each client's share of it (a
// client is told by the high bits of its window's id), so a client that
// holds its transfers open shuts out only itself. The ownership time comes
// from the server (a property touched on our own window), as the selection
// protocol asks, so a request made before we owned the selection is told
// no, and TIMESTAMP can be answered.
#include "platform/x11/selection_owner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace tqbx11 {

namespace {

constexpr size_t kMaxTransfers = 16;
// So that one client, busy or hostile, that holds its transfers open
// cannot shut every other client out.
constexpr size_t kMaxTransfersPerClient = 4;
constexpr size_t kMaxMultiplePairs = 256;
constexpr auto kTransferTimeout = std::chrono::seconds(5);
constexpr auto kServerTimeout = std::chrono::seconds(2);

struct Transfer {
  xcb_window_t requestor;
  xcb_atom_t property;
  xcb_atom_t type;
  std::shared_ptr<const std::string> bytes;
  size_t offset = 0;
  Clock::time_point deadline;
};

struct Command {
  enum Kind { kPublish, kWithdraw, kStop } kind;
  std::shared_ptr<SelectionOffer> offer;
  const SelectionOffer* which = nullptr;
  std::promise<std::string> done;  // empty text: done; otherwise why not
};

}  // namespace

struct SelectionOwner::State {
  SelectionOwner* owner = nullptr;
  std::unique_ptr<Connection> conn;
  int wakeFd = -1;
  std::thread thread;
  std::thread::id threadId;

  std::mutex mutex;
  std::deque<std::unique_ptr<Command>> commands;

  // Owned by the thread from here on.
  xcb_atom_t clipboard = 0, targets = 0, timestamp = 0, multiple = 0, incr = 0, atomPair = 0;
  std::shared_ptr<SelectionOffer> offer;
  std::vector<xcb_atom_t> offerAtoms;
  xcb_timestamp_t acquired = 0;
  xcb_timestamp_t lastGiveUp = 0;
  std::vector<Transfer> transfers;
  bool stop = false;

  ~State() {
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void Post(std::unique_ptr<Command> command) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      commands.push_back(std::move(command));
    }
    const uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  void RunCommands() {
    uint64_t count = 0;
    (void)!::read(wakeFd, &count, sizeof count);
    for (;;) {
      std::unique_ptr<Command> c;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (commands.empty()) return;
        c = std::move(commands.front());
        commands.pop_front();
      }
      c->done.set_value(Run(*c));
    }
  }

  std::string Run(Command& c) {
    switch (c.kind) {
      case Command::kPublish:
        return Take(std::move(c.offer));
      case Command::kWithdraw:
        if (offer && (c.which == nullptr || c.which == offer.get())) GiveUp();
        return {};
      case Command::kStop:
        if (offer) GiveUp();
        stop = true;
        return {};
    }
    return {};
  }

  void SetOffer(std::shared_ptr<SelectionOffer> next) {
    owner->m_serving.store(next.get());
    // The old offer is released here, on the owner's thread, after the
    // pointer others see has moved on.
    std::shared_ptr<SelectionOffer> old = std::move(offer);
    offer = std::move(next);
    old.reset();
  }

  void GiveUp() {
    // The server answers this with a SelectionClear to ourselves, which may
    // be read only after the next Publish: it carries this time.
    lastGiveUp = acquired;
    xcb_set_selection_owner(conn->Raw(), XCB_NONE, clipboard, acquired);
    xcb_flush(conn->Raw());
    SetOffer(nullptr);
    offerAtoms.clear();
  }

  std::string Take(std::shared_ptr<SelectionOffer> next) {
    if (conn->Broken()) return "the connection to the X server broke";
    const auto deadline = Clock::now() + kServerTimeout;
    const std::vector<std::string> names = next->Targets();
    std::vector<xcb_atom_t> atoms = conn->Atoms(names, deadline);
    const xcb_timestamp_t t = conn->ServerTime(deadline);
    if (t == 0) return "the X server did not answer";
    xcb_set_selection_owner(conn->Raw(), conn->Window(), clipboard, t);
    auto* r = static_cast<xcb_get_selection_owner_reply_t*>(
        conn->Reply(xcb_get_selection_owner(conn->Raw(), clipboard).sequence, deadline));
    const bool owned = r != nullptr && r->owner == conn->Window();
    std::free(r);
    if (!owned) {
      SetOffer(nullptr);
      offerAtoms.clear();
      return "the X server did not give us the clipboard";
    }
    acquired = t;
    offerAtoms = std::move(atoms);
    SetOffer(std::move(next));
    return {};
  }

  void Notify(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_selection_notify_event_t n;
    std::memset(&n, 0, sizeof n);
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = property;
    xcb_send_event(conn->Raw(), 0, req.requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&n));
  }

  size_t Chunk() const {
    const size_t core = conn->CoreRequestBytes();
    return core > 1024 ? core - 64 : 1024;
  }

  // Writes one target into requestor's property; false when refused.
  bool ServeOne(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property) {
    xcb_connection_t* c = conn->Raw();
    if (target == targets) {
      std::vector<xcb_atom_t> list = {targets, timestamp, multiple};
      for (xcb_atom_t a : offerAtoms) {
        if (a != 0) list.push_back(a);
      }
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<uint32_t>(list.size()), list.data());
      return true;
    }
    if (target == timestamp) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1,
                          &acquired);
      return true;
    }
    size_t index = offerAtoms.size();
    for (size_t i = 0; i < offerAtoms.size(); ++i) {
      if (offerAtoms[i] == target && target != 0) {
        index = i;
        break;
      }
    }
    if (index == offerAtoms.size()) return false;
    auto bytes = std::make_shared<std::string>();
    if (!offer->Render(index, *bytes)) return false;
    if (bytes->size() <= Chunk()) {
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, target, 8,
                          static_cast<uint32_t>(bytes->size()), bytes->data());
      return true;
    }
    if (transfers.size() >= kMaxTransfers) return false;
    const uint32_t clientBits = ~conn->ResourceIdMask();
    size_t ofClient = 0;
    for (const Transfer& t : transfers) {
      if (t.requestor == requestor && t.property == property) return false;
      if ((t.requestor & clientBits) == (requestor & clientBits)) ++ofClient;
    }
    if (ofClient >= kMaxTransfersPerClient) return false;
    // Told of its destruction too, so that a requestor that goes frees its
    // slots at once rather than after the timeout.
    const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, requestor, XCB_CW_EVENT_MASK, &events);
    const uint32_t size =
        bytes->size() > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(bytes->size());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, requestor, property, incr, 32, 1, &size);
    transfers.push_back(Transfer{requestor, property, target, std::move(bytes), 0,
                                 Clock::now() + kTransferTimeout});
    return true;
  }

  void ServeMultiple(const xcb_selection_request_event_t& req) {
    // The pairs are in the requestor's property: read, convert, write back
    // with None for each pair refused.
    const auto deadline = Clock::now() + kServerTimeout;
    auto* r = static_cast<xcb_get_property_reply_t*>(
        conn->Reply(xcb_get_property(conn->Raw(), 0, req.requestor, req.property,
                                     XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxMultiplePairs * 2)
                        .sequence,
                    deadline));
    if (r == nullptr || r->format != 32 || r->bytes_after > 0 ||
        xcb_get_property_value_length(r) % 8 != 0) {
      std::free(r);
      Notify(req, XCB_NONE);
      return;
    }
    const size_t n = static_cast<size_t>(xcb_get_property_value_length(r)) / 4;
    std::vector<xcb_atom_t> pairs(n);
    if (n > 0) std::memcpy(pairs.data(), xcb_get_property_value(r), n * 4);
    std::free(r);
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
      if (pairs[i] == multiple || pairs[i + 1] == XCB_NONE ||
          !ServeOne(req.requestor, pairs[i], pairs[i + 1]))
        pairs[i + 1] = XCB_NONE;
    }
    xcb_change_property(conn->Raw(), XCB_PROP_MODE_REPLACE, req.requestor, req.property, atomPair,
                        32, static_cast<uint32_t>(pairs.size()), pairs.data());
    Notify(req, req.property);
  }

  void OnRequest(const xcb_selection_request_event_t& req) {
    const bool tooEarly = req.time != XCB_CURRENT_TIME && req.time < acquired;
    if (req.selection != clipboard || req.owner != conn->Window() || !offer || tooEarly) {
      Notify(req, XCB_NONE);
      return;
    }
    if (req.target == multiple) {
      if (req.property == XCB_NONE) {
        Notify(req, XCB_NONE);
      } else {
        ServeMultiple(req);
      }
      return;
    }
    // A requestor of the oldest kind names no property: use the target.
    const xcb_atom_t property = req.property != XCB_NONE ? req.property : req.target;
    Notify(req, ServeOne(req.requestor, req.target, property) ? property : XCB_NONE);
  }

  void OnClear(const xcb_selection_clear_event_t& ev) {
    if (ev.selection != clipboard || ev.owner != conn->Window() || !offer) return;
    // Our own giving up, or a change from before we took the selection.
    if (ev.time < acquired || ev.time <= lastGiveUp) return;
    std::shared_ptr<SelectionOffer> lost = offer;
    SetOffer(nullptr);
    offerAtoms.clear();
    lost->Lost();
  }

  void EndTransfer(size_t i) {
    const xcb_window_t w = transfers[i].requestor;
    transfers.erase(transfers.begin() + static_cast<long>(i));
    for (const Transfer& t : transfers) {
      if (t.requestor == w) return;
    }
    const uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(conn->Raw(), w, XCB_CW_EVENT_MASK, &none);
  }

  void OnDestroy(const xcb_destroy_notify_event_t& ev) {
    transfers.erase(std::remove_if(transfers.begin(), transfers.end(),
                                   [&](const Transfer& t) { return t.requestor == ev.window; }),
                    transfers.end());
  }

  void OnProperty(const xcb_property_notify_event_t& ev) {
    if (ev.state != XCB_PROPERTY_DELETE) return;
    for (size_t i = 0; i < transfers.size(); ++i) {
      Transfer& t = transfers[i];
      if (t.requestor != ev.window || t.property != ev.atom) continue;
      const size_t n = std::min(Chunk(), t.bytes->size() - t.offset);
      xcb_change_property(conn->Raw(), XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8,
                          static_cast<uint32_t>(n), t.bytes->data() + t.offset);
      t.offset += n;
      t.deadline = Clock::now() + kTransferTimeout;
      // The zero-length piece that ends the transfer has just been written.
      if (n == 0) EndTransfer(i);
      return;
    }
  }

  void Loop() {
    while (!stop) {
      Clock::time_point deadline = Clock::now() + std::chrono::seconds(1);
      for (const Transfer& t : transfers) deadline = std::min(deadline, t.deadline);
      xcb_generic_event_t* e = conn->NextEvent(deadline, wakeFd);
      if (e != nullptr) {
        switch (EventKind(e)) {
          case XCB_SELECTION_REQUEST:
            OnRequest(*reinterpret_cast<xcb_selection_request_event_t*>(e));
            break;
          case XCB_SELECTION_CLEAR:
            OnClear(*reinterpret_cast<xcb_selection_clear_event_t*>(e));
            break;
          case XCB_PROPERTY_NOTIFY:
            OnProperty(*reinterpret_cast<xcb_property_notify_event_t*>(e));
            break;
          case XCB_DESTROY_NOTIFY:
            OnDestroy(*reinterpret_cast<xcb_destroy_notify_event_t*>(e));
            break;
          default:  // errors about requestors that went away, and the rest
            break;
        }
        std::free(e);
        xcb_flush(conn->Raw());
      }
      const auto now = Clock::now();
      for (size_t i = transfers.size(); i-- > 0;) {
        if (transfers[i].deadline <= now) EndTransfer(i);
      }
      RunCommands();
      if (conn->Broken()) {
        owner->m_alive.store(false);
        SetOffer(nullptr);
        // Whoever waits on a command must still get an answer.
        while (!stop) {
          pollfd p = {wakeFd, POLLIN, 0};
          ::poll(&p, 1, -1);
          RunCommands();
        }
      }
    }
  }
};

std::unique_ptr<SelectionOwner> SelectionOwner::Start(const char* display, std::string* why) {
  std::unique_ptr<Connection> conn = Connection::Open(display, kServerTimeout, why);
  if (!conn) return nullptr;
  const auto deadline = Clock::now() + kServerTimeout;
  const std::vector<xcb_atom_t> atoms =
      conn->Atoms({"CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "INCR", "ATOM_PAIR"}, deadline);
  if (std::count(atoms.begin(), atoms.end(), xcb_atom_t{0}) != 0) {
    if (why != nullptr) *why = "the X server does not answer";
    return nullptr;
  }
  std::unique_ptr<SelectionOwner> owner(new SelectionOwner());
  auto state = std::make_shared<State>();
  state->owner = owner.get();
  state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wakeFd < 0) {
    if (why != nullptr) *why = "cannot make an eventfd";
    return nullptr;
  }
  state->clipboard = atoms[0];
  state->targets = atoms[1];
  state->timestamp = atoms[2];
  state->multiple = atoms[3];
  state->incr = atoms[4];
  state->atomPair = atoms[5];
  owner->m_window = conn->Window();
  state->conn = std::move(conn);
  try {
    state->thread = std::thread([s = state.get()] { s->Loop(); });
  } catch (const std::system_error&) {
    if (why != nullptr) *why = "cannot start the clipboard owner's thread";
    return nullptr;
  }
  state->threadId = state->thread.get_id();
  owner->m_state = std::move(state);
  return owner;
}

SelectionOwner::~SelectionOwner() {
  if (!m_state) return;
  auto c = std::make_unique<Command>();
  c->kind = Command::kStop;
  std::future<std::string> done = c->done.get_future();
  m_state->Post(std::move(c));
  if (m_state->thread.joinable()) m_state->thread.join();
}

namespace {

std::string AwaitDone(std::future<std::string>& done, const SelectionOwner::WaitHook& hook) {
  if (!hook) return done.get();
  while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) hook();
  return done.get();
}

}  // namespace

bool SelectionOwner::Publish(std::shared_ptr<SelectionOffer> offer, std::string* why,
                             const WaitHook& whileWaiting) {
  if (!offer) return false;
  auto c = std::make_unique<Command>();
  c->kind = Command::kPublish;
  c->offer = std::move(offer);
  std::string result;
  if (std::this_thread::get_id() == m_state->threadId) {
    result = m_state->Run(*c);
  } else {
    std::future<std::string> done = c->done.get_future();
    m_state->Post(std::move(c));
    // The owner's thread answers within its own server timeout, or from its
    // broken-connection loop at once.
    result = AwaitDone(done, whileWaiting);
  }
  if (!result.empty() && why != nullptr) *why = result;
  return result.empty();
}

void SelectionOwner::Withdraw(const SelectionOffer* offer, const WaitHook& whileWaiting) {
  auto c = std::make_unique<Command>();
  c->kind = Command::kWithdraw;
  c->which = offer;
  if (std::this_thread::get_id() == m_state->threadId) {
    m_state->Run(*c);
    return;
  }
  std::future<std::string> done = c->done.get_future();
  m_state->Post(std::move(c));
  AwaitDone(done, whileWaiting);
}

}  // namespace tqbx11
