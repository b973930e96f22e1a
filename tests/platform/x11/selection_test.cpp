// The selection owner and reader against an Xvfb of the test's own, with
// xclip as the foreign client on the other side, and hostile owners written
// here in plain xcb.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/x11/selection_owner.h"
#include "platform/x11/selection_reader.h"
#include "support/xcb_clients.h"
#include "support/xvfb.h"

namespace {

using tqbx11::ReadLimits;
using tqbx11::ReadStatus;
using tqbx11::SelectionOffer;
using tqbx11::SelectionOwner;
using tqbx11::SelectionReader;
using Clock = std::chrono::steady_clock;

constexpr char kConnect[] = "VORKEL-ARB/5000:CONNECT";
constexpr char kTool[] = "VORKEL-ARB/5000:TOOL";

// The fixed seed gives the same bytes on every run. They cover the whole byte range, so zero bytes
// and invalid text turn up in long strings.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Serves fixed bytes per name; counts renders; a name mapped to nothing
// fails to render.
class MapOffer : public SelectionOffer {
 public:
  explicit MapOffer(std::vector<std::pair<std::string, std::optional<std::string>>> items)
      : m_items(std::move(items)) {}
  // The position of a name in this list is the index that Render takes, so both must walk m_items
  // in the same order.
  std::vector<std::string> Targets() override {
    std::vector<std::string> names;
    for (auto& [name, bytes] : m_items) names.push_back(name);
    return names;
  }
  bool Render(size_t index, std::string& bytes) override {
    // Counted before the check for missing bytes, so a render that fails counts as well.
    ++renders;
    if (!m_items[index].second) return false;
    bytes = *m_items[index].second;
    return true;
  }
  void Lost() override { lost = true; }

  // Atomic, so that a test can read both while another thread is calling Render or Lost.
  std::atomic<int> renders{0};
  std::atomic<bool> lost{false};

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> m_items;
};

// Gives each test its own X server and scratch directory, so no selection owner is left over from
// one test to the next. The helpers connect our reader or xclip to that display.
class X11Selection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(m_x.Start()) << m_x.Error(); }

  // Returns null on failure and keeps the reason in m_why for the caller's message. A success
  // leaves m_why alone, so it may still hold the reason of an earlier failed attempt.
  std::unique_ptr<SelectionReader> Attach(ReadStatus* status = nullptr,
                                          const ReadLimits& limits = ReadLimits()) {
    std::string why;
    auto r = SelectionReader::Attach(m_x.Display().c_str(), limits, status, &why);
    if (!r) m_why = why;
    return r;
  }

  // Waits until the selection's owner lists name (a foreign owner started).
  bool WaitForOffer(const std::string& name) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      // A fresh reader on each try, because a reader stays tied to the owner it attached to and
      // would not see the one that takes over later.
      auto r = Attach();
      if (r && r->Offers(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  tqbtest::RunOutput Xclip(const std::vector<std::string>& args, const std::string& input = {}) {
    std::vector<std::string> argv = {"xclip", "-selection", "clipboard"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tqbtest::Run(argv, m_x.DisplayEnv(), input);
  }

  // xclip offering bytes under target, in the foreground until killed.
  void StartXclipOwner(tqbtest::Child& child, const std::string& target, const std::string& bytes) {
    // The file is named by what follows the colon, since the slash in the target would be taken
    // for a directory: "VORKEL-ARB/5000:TOOL" gives "TOOL". Without a colon, npos + 1 wraps to 0
    // and the whole name is used.
    tqbtest::WriteFileBytes(m_dir.File(target.substr(target.find(':') + 1)), bytes);
    ASSERT_TRUE(child.Start({"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                             m_dir.File(target.substr(target.find(':') + 1))},
                            m_x.DisplayEnv(), "", m_dir.File("xclip.out"),
                            m_dir.File("xclip.err")));
    // Starting the process is not enough: until xclip owns the selection, a reader would find the
    // previous owner or none.
    ASSERT_TRUE(WaitForOffer(target)) << child.Err();
  }

  tqbtest::Xvfb m_x;
  tqbtest::ScratchDir m_dir;
  std::string m_why;
};

TEST_F(X11Selection, XclipReadsOurTargetsAndExactBytesSmallAndByIncr) {
  // The length is given because the bytes contain a zero, at which a plain C string would end. The
  // literal is split after \x05, since a and b are hex digits and would become part of the escape.
  const std::string small = std::string(
      "\x05"
      "ab\0\xff",
      5);
  // 3 << 20 is 3145728 bytes, while a core request ends at 65535 units of four bytes, which is
  // 262140. The transfer therefore has to go in pieces.
  const std::string big = RandomBytes(3 << 20, 1);  // far above one core request
  std::string why;
  auto owner = SelectionOwner::Start(m_x.Display().c_str(), &why);
  ASSERT_TRUE(owner) << why;
  auto offer =
      std::make_shared<MapOffer>(std::vector<std::pair<std::string, std::optional<std::string>>>{
          {kConnect, small}, {kTool, big}});
  ASSERT_TRUE(owner->Publish(offer, &why)) << why;

  tqbtest::RunOutput targets = Xclip({"-t", "TARGETS", "-o"});
  ASSERT_EQ(targets.status, 0) << targets.err;
  // The three protocol targets come first, then the offered names in the order of the offer.
  EXPECT_EQ(targets.out,
            std::string("TARGETS\nTIMESTAMP\nMULTIPLE\n") + kConnect + "\n" + kTool + "\n");
  tqbtest::RunOutput a = Xclip({"-t", kConnect, "-o"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, small);
  tqbtest::RunOutput b = Xclip({"-t", kTool, "-o"});
  ASSERT_EQ(b.status, 0) << b.err;
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not megabytes of binary
  // data.
  EXPECT_TRUE(b.out == big) << "got " << b.out.size() << " bytes of " << big.size();
  EXPECT_FALSE(offer->lost);
}

TEST_F(X11Selection, WeReadWhatXclipOffersSmallAndByIncr) {
  for (size_t size : {size_t{7}, size_t{3} << 20}) {
    // The size is also the seed, so the two rounds offer unrelated bytes.
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    tqbtest::Child xclip;
    StartXclipOwner(xclip, kTool, bytes);
    auto r = Attach();
    ASSERT_TRUE(r) << m_why;
    std::string got;
    ASSERT_EQ(r->Read(kTool, got), ReadStatus::kOk) << r->Error();
    EXPECT_TRUE(got == bytes) << size << ": got " << got.size() << " bytes";
    // Names compare without regard to case, as format names do here.
    EXPECT_EQ(r->OfferedName("vorkel-arb/5000:tool"), kTool);
  }
}

TEST_F(X11Selection, OwnerRendersOnEveryRequestAndRefusesWhatItCannotGive) {
  std::string why;
  auto owner = SelectionOwner::Start(m_x.Display().c_str(), &why);
  ASSERT_TRUE(owner) << why;
  const std::string big = RandomBytes(2'600'000, 2);  // a 65535-element list is about this size
  auto offer =
      std::make_shared<MapOffer>(std::vector<std::pair<std::string, std::optional<std::string>>>{
          {kConnect, std::string("\x00", 1)}, {kTool, big}, {"VORKEL-ARB/5000:ELEMLIST", {}}});
  ASSERT_TRUE(owner->Publish(offer, &why)) << why;

  auto r = Attach();
  ASSERT_TRUE(r) << m_why;
  EXPECT_EQ(r->Owner(), owner->Window());
  std::string got;
  // Reading the same target twice shows that the bytes are rendered anew and not kept from the
  // first request.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(r->Read(kTool, got), ReadStatus::kOk) << r->Error();
    EXPECT_TRUE(got == big);
  }
  ASSERT_EQ(r->Read(kConnect, got), ReadStatus::kOk) << r->Error();
  EXPECT_EQ(got, std::string("\x00", 1));
  // Two reads of kTool and one of kConnect make 3. The check stands before the refused read, which
  // would raise the count to 4.
  EXPECT_EQ(offer->renders, 3);
  // This name is in the target list but fails to render, so the owner refuses it. The next one is
  // not in the list at all and gets a different status.
  EXPECT_EQ(r->Read("VORKEL-ARB/5000:ELEMLIST", got), ReadStatus::kRefused);
  EXPECT_EQ(r->Read("VORKEL-ARB/5000:CONTAINER", got), ReadStatus::kNotOffered);
  EXPECT_TRUE(got.empty());
  // A refusal leaves the reader usable.
  ASSERT_EQ(r->Read(kConnect, got), ReadStatus::kOk) << r->Error();

  // Withdrawn: nobody owns the clipboard, and a reader attached before
  // cannot read any more.
  owner->Withdraw(offer.get());
  EXPECT_EQ(owner->Serving(), nullptr);
  EXPECT_NE(r->Read(kConnect, got), ReadStatus::kOk);
  ReadStatus status = ReadStatus::kOk;
  EXPECT_FALSE(Attach(&status));
  EXPECT_EQ(status, ReadStatus::kNoOwner);
  // Lost is for a selection taken by someone else; giving it up with Withdraw must not call it.
  EXPECT_FALSE(offer->lost);
}

// Giving the selection up makes the server tell us we lost it; when that
// notice is read only after the next publication, it must not end it.
TEST_F(X11Selection, PublishingRightAfterWithdrawingKeepsTheNewOffer) {
  std::string why;
  auto owner = SelectionOwner::Start(m_x.Display().c_str(), &why);
  ASSERT_TRUE(owner) << why;
  // The outcome depends on when the notice arrives, so the sequence is repeated. Each round offers
  // its own number, so data from round 3 would show up as "3" in round 4.
  for (int i = 0; i < 20; ++i) {
    auto offer =
        std::make_shared<MapOffer>(std::vector<std::pair<std::string, std::optional<std::string>>>{
            {kTool, std::to_string(i)}});
    ASSERT_TRUE(owner->Publish(offer, &why)) << why;
    auto r = Attach();
    ASSERT_TRUE(r) << i << ": " << m_why;
    std::string got;
    ASSERT_EQ(r->Read(kTool, got), ReadStatus::kOk) << i << ": " << r->Error();
    EXPECT_EQ(got, std::to_string(i));
    EXPECT_FALSE(offer->lost) << i;
    owner->Withdraw(offer.get());
  }
}

TEST_F(X11Selection, ASecondOwnerTakesOverAndNoReaderGetsTheOldData) {
  std::string why;
  auto owner = SelectionOwner::Start(m_x.Display().c_str(), &why);
  ASSERT_TRUE(owner) << why;
  auto offer = std::make_shared<MapOffer>(
      std::vector<std::pair<std::string, std::optional<std::string>>>{{kTool, "old"}});
  ASSERT_TRUE(owner->Publish(offer, &why)) << why;
  // Attached while our owner still holds the selection; the read further down shows what this
  // reader gets after the takeover.
  auto before = Attach();
  ASSERT_TRUE(before) << m_why;
  // Watches the offer without keeping it alive, so expired() below tells whether the owner has let
  // go of it.
  std::weak_ptr<MapOffer> weak = offer;
  offer.reset();  // the owner holds the only reference now

  tqbtest::Child xclip;
  StartXclipOwner(xclip, kTool, "new");
  // The owner learns of the takeover through an event, some time after xclip is already serving,
  // so the test polls for up to 5 seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (owner->Serving() != nullptr && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(owner->Serving(), nullptr);
  EXPECT_TRUE(weak.expired()) << "the lost offer is released";

  std::string got;
  // The reader must report the change rather than return "old", or hand over "new" as if it came
  // from the owner it attached to.
  EXPECT_EQ(before->Read(kTool, got), ReadStatus::kOwnerChanged);
  EXPECT_TRUE(got.empty());
  auto after = Attach();
  ASSERT_TRUE(after) << m_why;
  ASSERT_EQ(after->Read(kTool, got), ReadStatus::kOk) << after->Error();
  EXPECT_EQ(got, "new");

  // The foreign owner exits: a reader attached to it fails cleanly and at
  // once, and a new attach finds no owner.
  xclip.Kill();
  const auto start = Clock::now();
  EXPECT_NE(after->Read(kTool, got), ReadStatus::kOk);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(got.empty());
  ReadStatus status = ReadStatus::kOk;
  EXPECT_FALSE(Attach(&status));
  EXPECT_EQ(status, ReadStatus::kNoOwner);
}

// MULTIPLE, as a requestor in plain xcb asks it: each pair converted into
// its own property, a refused one answered with None in the list.
TEST_F(X11Selection, MultipleConvertsEachPairAndMarksTheRefusedOnes) {
  std::string why;
  auto owner = SelectionOwner::Start(m_x.Display().c_str(), &why);
  ASSERT_TRUE(owner) << why;
  auto offer = std::make_shared<MapOffer>(
      std::vector<std::pair<std::string, std::optional<std::string>>>{{kConnect, "abc"}});
  ASSERT_TRUE(owner->Publish(offer, &why)) << why;

  xcb_connection_t* c = xcb_connect(m_x.Display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t w = xcb_generate_id(c);
  // A window that is never mapped is enough here: it holds the properties and receives the notify
  // event.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  auto atom = [c](const std::string& name) {
    auto* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  };
  const xcb_atom_t pairsProp = atom("PAIRS"), p1 = atom("P1"), p2 = atom("P2"), p3 = atom("P3");
  const xcb_atom_t connect = atom(kConnect), unknown = atom("VORKEL-ARB/5000:NOT-OFFERED");
  // Target and property alternate: an offered target, one that is not offered, and one the owner
  // answers by itself.
  const xcb_atom_t pairs[] = {connect, p1, unknown, p2, atom("TIMESTAMP"), p3};
  // Six items of 32 bits, 24 bytes in all. The list must be on the window before the conversion is
  // requested, because the owner reads the pairs from there.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pairsProp, atom("ATOM_PAIR"), 32, 6, pairs);
  xcb_convert_selection(c, w, atom("CLIPBOARD"), atom("MULTIPLE"), pairsProp, XCB_CURRENT_TIME);
  xcb_flush(c);
  xcb_selection_notify_event_t notify{};
  for (;;) {
    xcb_generic_event_t* e = xcb_wait_for_event(c);
    ASSERT_NE(e, nullptr);
    // The top bit of response_type marks an event sent by a client, as SelectionNotify is. Masking
    // it off turns 159 into 31, the value of XCB_SELECTION_NOTIFY.
    const bool done = (e->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
    // Copied out, because the event is freed on the next line.
    if (done) notify = *reinterpret_cast<xcb_selection_notify_event_t*>(e);
    std::free(e);
    if (done) break;
  }
  EXPECT_EQ(notify.property, pairsProp);
  auto property = [c, w](xcb_atom_t p) {
    auto* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, w, p, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    std::string bytes(static_cast<const char*>(xcb_get_property_value(r)),
                      static_cast<size_t>(xcb_get_property_value_length(r)));
    std::free(r);
    return bytes;
  };
  const std::string answered = property(pairsProp);
  // Checked before the memcpy, which would run past the six atoms of back if the answer were
  // longer.
  ASSERT_EQ(answered.size(), sizeof pairs);
  std::vector<xcb_atom_t> back(6);
  std::memcpy(back.data(), answered.data(), answered.size());
  // In the second pair the property p2 has become None, the mark of a refused conversion; the
  // pairs around it are unchanged.
  EXPECT_EQ(back, (std::vector<xcb_atom_t>{connect, p1, unknown, XCB_NONE, pairs[4], p3}));
  EXPECT_EQ(property(p1), "abc");
  EXPECT_EQ(property(p3).size(), 4u);  // the time the selection was taken
  xcb_disconnect(c);
}

TEST_F(X11Selection, WithoutADisplayBothSidesFailAtOnce) {
  const auto start = Clock::now();
  std::string why;
  EXPECT_FALSE(SelectionOwner::Start(":65001", &why));
  EXPECT_FALSE(why.empty());
  ReadStatus status = ReadStatus::kOk;
  EXPECT_FALSE(SelectionReader::Attach(":65001", ReadLimits(), &status, &why));
  EXPECT_EQ(status, ReadStatus::kNoDisplay);
  // The bound covers both attempts together, so neither may sit waiting for a server to appear.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// ---- Hostile owners ---------------------------------------------------------

enum class Hostile {
  kSilent,          // lists the target, never answers for it
  kHugeIncr,        // announces an INCR of 4 GB
  kEndlessIncr,     // sends INCR pieces for ever
  kTrickle,         // an INCR piece of one byte every 300 ms
  kGarbageTargets,  // answers TARGETS with text
  kMissingData,     // says the data is in the property, and puts none there
  kOtherProperty,   // answers in a property that was not asked for
  kFlood,           // buries the reader's window in forged events, then answers
};

constexpr int kFloodEvents = 1'000'000;

// The peak resident size of this process so far, in kB.
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// An owner in plain xcb, on a thread of its own, that misbehaves as told
// for the data target (TARGETS is answered properly except for
// kGarbageTargets).
class HostileOwner {
 public:
  // Everything the thread uses is set up before it starts, including the eventfd that Loop puts in
  // its poll set. After that, m_requestor and m_property are touched only on that thread, so they
  // need no lock.
  HostileOwner(const std::string& display, Hostile how) : m_how(how) {
    m_c = xcb_connect(display.c_str(), nullptr);
    const xcb_setup_t* setup = xcb_get_setup(m_c);
    xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
    m_window = xcb_generate_id(m_c);
    xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    m_clipboard = Intern("CLIPBOARD");
    m_targets = Intern("TARGETS");
    m_incr = Intern("INCR");
    m_data = Intern(kTool);
    xcb_set_selection_owner(m_c, m_window, m_clipboard, XCB_CURRENT_TIME);
    // A round trip, so the server has made us the owner before a reader asks.
    auto* o =
        xcb_get_selection_owner_reply(m_c, xcb_get_selection_owner(m_c, m_clipboard), nullptr);
    std::free(o);
    m_stop = ::eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { Loop(); });
  }
  ~HostileOwner() {
    // An eventfd takes writes of eight bytes. This wakes the poll in Loop; the join must then come
    // before the descriptor and the connection are closed, since the thread uses both.
    const uint64_t one = 1;
    (void)!::write(m_stop, &one, sizeof one);
    m_thread.join();
    ::close(m_stop);
    xcb_disconnect(m_c);
  }

 private:
  xcb_atom_t Intern(const char* name) {
    auto* r = xcb_intern_atom_reply(
        m_c, xcb_intern_atom(m_c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    xcb_atom_t a = r != nullptr ? r->atom : 0;
    std::free(r);
    return a;
  }

  // Selection, target and time are repeated from the request, so the requestor can match the
  // answer to what it asked. The property is passed separately because kOtherProperty names one
  // that was not requested.
  void Notify(const xcb_selection_request_event_t& req, xcb_atom_t property) {
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = req.time;
    n.requestor = req.requestor;
    n.selection = req.selection;
    n.target = req.target;
    n.property = property;
    xcb_send_event(m_c, 0, req.requestor, 0, reinterpret_cast<const char*>(&n));
  }

  // Writes the next INCR piece after the reader has deleted the one before. An empty piece would
  // end the transfer and none is ever sent, so the reader has to stop by itself. For kHugeIncr
  // nothing is written.
  void Piece() {
    if (m_how == Hostile::kEndlessIncr) {
      // 64 KiB a piece, so sixteen pieces add up to the 1 MiB limit the test sets.
      std::string chunk(64 * 1024, 'x');
      xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_requestor, m_property, m_data, 8,
                          static_cast<uint32_t>(chunk.size()), chunk.data());
    } else if (m_how == Hostile::kTrickle) {
      // Shorter than the idle limit of 2000 ms, so every piece counts as progress and the total of
      // 2500 ms has to end the read, after about eight pieces.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_requestor, m_property, m_data, 8, 1, "x");
    }
  }

  void OnRequest(const xcb_selection_request_event_t& req) {
    if (req.target == m_targets) {
      if (m_how == Hostile::kGarbageTargets) {
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req.requestor, req.property,
                            XCB_ATOM_STRING, 8, 7, "garbage");
      } else {
        const xcb_atom_t list[] = {m_targets, m_data};
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req.requestor, req.property, XCB_ATOM_ATOM,
                            32, 2, list);
      }
      Notify(req, req.property);
      return;
    }
    switch (m_how) {
      case Hostile::kSilent:
      case Hostile::kGarbageTargets:
        return;
      case Hostile::kMissingData:
        Notify(req, req.property);
        return;
      case Hostile::kFlood: {
        // Forged notices of new data in the reader's property, answers to
        // conversions it never asked for, and noise; then the real answer.
        for (int i = 0; i < kFloodEvents; ++i) {
          char raw[32] = {};
          if (i % 3 == 0) {
            auto* p = reinterpret_cast<xcb_property_notify_event_t*>(raw);
            p->response_type = XCB_PROPERTY_NOTIFY;
            p->window = req.requestor;
            p->atom = req.property;
            p->state = XCB_PROPERTY_NEW_VALUE;
          } else if (i % 3 == 1) {
            auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(raw);
            n->response_type = XCB_SELECTION_NOTIFY;
            n->requestor = req.requestor;
            n->selection = req.selection;
            n->target = m_targets;
            n->property = req.property;
          } else {
            auto* m = reinterpret_cast<xcb_client_message_event_t*>(raw);
            m->response_type = XCB_CLIENT_MESSAGE;
            m->window = req.requestor;
            m->format = 32;
            m->type = m_data;
          }
          xcb_send_event(m_c, 0, req.requestor, 0, raw);
        }
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req.requestor, req.property, m_data, 8, 4,
                            "real");
        Notify(req, req.property);
        return;
      }
      case Hostile::kOtherProperty:
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req.requestor, XCB_ATOM_WM_NAME,
                            XCB_ATOM_STRING, 8, 3, "abc");
        Notify(req, XCB_ATOM_WM_NAME);
        return;
      case Hostile::kHugeIncr:
      case Hostile::kEndlessIncr:
      case Hostile::kTrickle: {
        const uint32_t size = m_how == Hostile::kHugeIncr ? 0xfffffff0u : 1000;
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(m_c, req.requestor, XCB_CW_EVENT_MASK, &events);
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, req.requestor, req.property, m_incr, 32, 1,
                            &size);
        m_requestor = req.requestor;
        m_property = req.property;
        Notify(req, req.property);
        return;
      }
    }
  }

  void Loop() {
    pollfd fds[2] = {{xcb_get_file_descriptor(m_c), POLLIN, 0}, {m_stop, POLLIN, 0}};
    for (;;) {
      // Takes everything xcb has queued before polling: events already read from the socket would
      // not make the descriptor readable, and the poll could sleep on them.
      while (xcb_generic_event_t* e = xcb_poll_for_event(m_c)) {
        const uint8_t kind = e->response_type & 0x7f;
        if (kind == XCB_SELECTION_REQUEST) {
          OnRequest(*reinterpret_cast<xcb_selection_request_event_t*>(e));
        } else if (kind == XCB_PROPERTY_NOTIFY) {
          auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
          // Our own writes raise this event too, with state NewValue. Without the test for a
          // deletion, each piece would trigger the next one without waiting for the reader.
          if (p->window == m_requestor && p->atom == m_property && p->state == XCB_PROPERTY_DELETE)
            Piece();
        }
        std::free(e);
        // Requests stay in xcb's buffer until flushed, so the answers must go out before the
        // thread sleeps in poll.
        xcb_flush(m_c);
      }
      // A broken connection stays readable, so without this exit the poll would return at once,
      // over and over.
      if (xcb_connection_has_error(m_c)) return;
      // Waits without a time limit. Activity on the connection leads back to draining events, and
      // only the eventfd ends the thread here.
      if (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN) != 0) return;
    }
  }

  Hostile m_how;
  xcb_connection_t* m_c = nullptr;
  xcb_window_t m_window = 0, m_requestor = 0;
  xcb_atom_t m_clipboard = 0, m_targets = 0, m_incr = 0, m_data = 0, m_property = 0;
  int m_stop = -1;
  std::thread m_thread;
};

TEST_F(X11Selection, HostileOwnersMakeTheReaderFailWithinItsBounds) {
  struct Case {
    Hostile how;
    ReadStatus expected;
    // Set where the target list itself is bad: it is read while attaching, so no reader comes back
    // to call Read on.
    bool failsAtAttach;
  };
  const Case cases[] = {
      {Hostile::kSilent, ReadStatus::kTimeout, false},
      {Hostile::kHugeIncr, ReadStatus::kTooLarge, false},
      {Hostile::kEndlessIncr, ReadStatus::kTooLarge, false},
      {Hostile::kTrickle, ReadStatus::kTimeout, false},
      {Hostile::kGarbageTargets, ReadStatus::kBadReply, true},
      {Hostile::kMissingData, ReadStatus::kBadReply, false},
      {Hostile::kOtherProperty, ReadStatus::kBadReply, false},
  };
  ReadLimits limits;
  limits.maxBytes = 1 << 20;
  // The two limits differ so that each stalling owner meets its own: kSilent ends at the idle
  // limit of 2000 ms, kTrickle at the total of 2500 ms. Both leave room below the 4000 ms checked
  // at the end.
  limits.idle = std::chrono::milliseconds(2000);
  limits.total = std::chrono::milliseconds(2500);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    // Built inside the loop, so each round, also one that ends with continue, stops its thread and
    // gives up the selection before the next owner starts.
    HostileOwner hostile(m_x.Display(), c.how);
    ReadStatus status = ReadStatus::kOk;
    // Taken after the owner is set up, so the measured time covers the attach and the read
    // together.
    const auto start = Clock::now();
    auto r = Attach(&status, limits);
    if (c.failsAtAttach) {
      EXPECT_FALSE(r);
      EXPECT_EQ(status, c.expected) << m_why;
      continue;
    }
    ASSERT_TRUE(r) << m_why;
    std::string got;
    EXPECT_EQ(r->Read(kTool, got), c.expected) << r->Error();
    EXPECT_TRUE(got.empty());
    // About two seconds for the owners that stall, at once for the others;
    // never unbounded.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(4000));
  }
}

// A paste reads many targets; an owner that trickles each of them must not
// hold it for the sum of their limits: once the paste's own time is spent,
// every further read fails at once, saying so.
TEST_F(X11Selection, AllTheReadsOfOneReaderShareOneDeadline) {
  HostileOwner hostile(m_x.Display(), Hostile::kTrickle);
  ReadLimits limits;
  limits.total = std::chrono::milliseconds(1000);
  limits.paste = std::chrono::milliseconds(2500);
  auto r = Attach(nullptr, limits);
  ASSERT_TRUE(r) << m_why;
  const auto start = Clock::now();
  std::vector<std::string> errors;
  for (int i = 0; i < 8; ++i) {
    std::string got;
    EXPECT_EQ(r->Read(kTool, got), ReadStatus::kTimeout);
    EXPECT_TRUE(got.empty());
    errors.push_back(r->Error());
  }
  const auto took = Clock::now() - start;
  // The first reads end on their own limit, the later ones on the paste's.
  EXPECT_EQ(errors.front().find("the paste"), std::string::npos) << errors.front();
  EXPECT_NE(errors.back().find("the paste took longer than 2500 ms in all"), std::string::npos)
      << errors.back();
  // Eight reads of one second each would take eight.
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

// Forged events cost the reader neither its answer nor memory: a million
// of them (about 50 MB if they were kept) leave its peak size nearly where
// it was.
TEST_F(X11Selection, AFloodOfForgedEventsIsNotKept) {
  HostileOwner hostile(m_x.Display(), Hostile::kFlood);
  ReadLimits limits;
  limits.idle = std::chrono::milliseconds(30000);
  limits.total = std::chrono::milliseconds(60000);
  limits.paste = std::chrono::milliseconds(60000);
  auto r = Attach(nullptr, limits);
  ASSERT_TRUE(r) << m_why;
  const long before = PeakRssKb();
  std::string got;
  ASSERT_EQ(r->Read(kTool, got), ReadStatus::kOk) << r->Error();
  EXPECT_EQ(got, "real");
  const long after = PeakRssKb();
  ASSERT_GT(before, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed blocks back (ASan's quarantine):
  // the peak tells nothing of what the reader kept.
  (void)after;
#else
  EXPECT_LT(after - before, 16 * 1024) << "peak grew from " << before << " kB to " << after;
#endif
}

// Transfers by INCR are bounded in all and for each client: one client that
// holds its transfers open shuts out only itself, and a paste refused by an
// owner at its bound fails, never reads as no data.
TEST_F(X11Selection, ClientsThatHoldTransfersShutOutOnlyThemselvesUpToTheBound) {
  std::string why;
  auto owner = SelectionOwner::Start(m_x.Display().c_str(), &why);
  ASSERT_TRUE(owner) << why;
  const std::string big = RandomBytes(4 << 20, 3);
  auto offer = std::make_shared<MapOffer>(
      std::vector<std::pair<std::string, std::optional<std::string>>>{{kTool, big}});
  ASSERT_TRUE(owner->Publish(offer, &why)) << why;

  tqbtest::TransferHolder greedy(m_x.Display(), kTool, 6);
  EXPECT_EQ(greedy.Granted(), 4);
  {
    auto r = Attach();
    ASSERT_TRUE(r) << m_why;
    std::string got;
    ASSERT_EQ(r->Read(kTool, got), ReadStatus::kOk) << r->Error();
    EXPECT_TRUE(got == big);
  }
  std::vector<std::unique_ptr<tqbtest::TransferHolder>> others;
  for (int i = 0; i < 3; ++i)
    others.push_back(std::make_unique<tqbtest::TransferHolder>(m_x.Display(), kTool, 4));
  for (const auto& h : others) EXPECT_EQ(h->Granted(), 4);
  auto r = Attach();
  ASSERT_TRUE(r) << m_why;
  std::string got;
  EXPECT_EQ(r->Read(kTool, got), ReadStatus::kRefused);
  EXPECT_TRUE(got.empty());
  EXPECT_NE(r->Error().find("busy"), std::string::npos) << r->Error();
}

}  // namespace
