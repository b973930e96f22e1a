// Keeping one sender's texts in order at each receiver, across subjects.
//
// A tool receives on two subscriptions (its repository's "all" subjects and
// its own name's), and the NATS library delivers each subscription on a
// thread of its own: a text to all and a text to the tool by name, sent in
// that order over one connection, reach the receiver's process in that order
// but may reach OnReceive the other way round. One thread for both
// subscriptions would need a process-wide delivery thread (every tool of a
// process behind the slowest window), so each text carries a stamp instead
// from which the receiver tells what the same sender
// sent it before (the stamp travels as the message's reply subject, or in
// the "Tqb-Seq" header when it is too long for one):
//  - a text to all: "<sender> a <n> [<name token>=<count> ...]": the
//    sender's n-th text to all, and for each name it sent texts to since
//    its previous text to all, how many it had sent to that name by then;
//  - a text to a name: "<sender> t <count> <n>": the sender's count-th text
//    to that name, sent after its n-th text to all.
// The receiver delivers a text once every earlier text of the same sender
// meant for it has been delivered: a text to all waits for the texts to its
// name that the stamp counts, a text to its name for the texts to all
// before it. Both sides of a wait came in over the same connection before
// the waiting text, so the wait ends as soon as the other subscription's
// thread has delivered them; a text that never comes (the receiver
// subscribed after it was sent, or the server dropped it) is waited for a
// bounded time only: kHoldKnown for a sender already heard from,
// kHoldFirst for the first text of a sender (whose earlier texts the
// receiver may never have been sent: a tool that joins late waits that
// long once for the first text by name from a sender that broadcast to all
// before it joined). Then the text goes on and the wait is traced; of a
// sender's texts that wait for one another's missing predecessors, the one
// sent first gives up first.
// A text older than one already delivered or on its way to the window (its
// predecessor that went on without it, or one a notifier restart brings
// late), and a second copy of a text, is never delivered after it or beside
// it: TakeTurn says so, and the receiver drops it and traces that.
//
// Sender ids are random per client (and renewed with its repository); the
// receiver forgets senders it has not heard from for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

inline constexpr const char* kTQbSeqHeader = "Tqb-Seq";

// The sender's side: one per client. Not thread-safe (the transport calls it
// under its own lock).
class TQbSequencer {
 public:
  explicit TQbSequencer(std::string senderId) : m_senderId(std::move(senderId)) {}
  // Starts again with a new id and no texts sent.
  void Reset(std::string senderId);
  // The stamp of the next text to all / to the name with this token; with
  // asReply, in the form it travels in as a reply subject
  // (TQbSeqStampAsReply of the stamp), made at once rather than converted.
  std::string NextToAll(bool asReply = false);
  std::string NextToName(const std::string& token, bool asReply = false);

 private:
  std::string m_senderId;
  std::uint64_t m_all = 0;
  std::unordered_map<std::string, std::uint64_t> m_toName;
  std::vector<std::string> m_sinceAll;  // names sent to since the last text to all
  std::unordered_set<std::string> m_sinceAllSet;
};

struct TQbSeqStamp {
  std::string sender;
  bool toAll = false;
  std::uint64_t count = 0;    // a: n; t: the count of texts to the name
  std::uint64_t allSeen = 0;  // t: the texts to all before it
  std::vector<std::pair<std::string, std::uint64_t>> names;  // a: the counts it names
};

// false when the value is not a stamp (the text is then delivered as it
// comes).
bool TQbParseSeqStamp(std::string_view value, TQbSeqStamp* stamp);

// A stamp also travels as the reply subject of its message: "_TQB." and
// the stamp's words joined by dots (no word of a stamp holds a dot, a
// blank or a wildcard). Nothing ever answers it.
inline constexpr std::string_view kTQbSeqReplyPrefix = "_TQB.";
std::string TQbSeqStampAsReply(const std::string& stamp);
// The stamp of a reply subject made by TQbSeqStampAsReply (the reverse), for
// a stamp that goes in a header after all.
std::string TQbSeqReplyAsStamp(std::string_view reply);
bool TQbParseSeqReply(std::string_view reply, TQbSeqStamp* stamp);

// The message ids a receiver has had lately (durable publishes carry one,
// kTQbDurableMsgIdHeader): a durable publish whose acknowledgement did not
// come is made again with the same id, which the stream keeps once but a
// tool on plain delivery receives again. Bounded: the oldest ids go first.
// Thread-safe.
class TQbRecentIds {
 public:
  static constexpr std::size_t kKept = 4096;
  // true when id came before (within the last kKept ids); else remembers it.
  bool SeenBefore(std::string_view id);

 private:
  std::mutex m_mutex;
  std::unordered_set<std::string> m_ids;
  std::deque<std::string> m_order;  // oldest first
};

// What TQbOrderGate::TakeTurn found.
enum class TQbTurn {
  kInOrder,  // every earlier text of the sender meant for this tool came first
  kGaveUp,   // an earlier one did not come within the hold (or the gate closed)
  kStale,    // a later text of the sender was delivered already: drop this one
};

// The receiver's side: one per client, used by every delivery thread.
class TQbOrderGate {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough for a delivery thread that a loaded machine keeps waiting:
  // only a text whose predecessor never comes pays it.
  static constexpr std::chrono::milliseconds kHoldKnown{1000};
  static constexpr std::chrono::milliseconds kHoldFirst{500};

  // Waits until every text that the stamp's sender sent ownToken before this
  // one has been delivered (Done). It gives up once nothing of that sender
  // has moved for the hold: no text of it delivered, and none being
  // delivered (a window that takes its time over an earlier text holds the
  // later ones back however long it takes, rather than letting them pass).
  // true when it came to that, false when it gave up waiting or the gate
  // closed. Every WaitTurn is followed by the Done of the same stamp.
  // A stale text (below) does not wait and gives false.
  bool WaitTurn(const TQbSeqStamp& stamp, const std::string& ownToken);
  // WaitTurn, telling a text that came too late (kStale: a text the sender
  // sent after it was delivered already) from one whose wait ended. Every
  // TakeTurn is followed by the Done of the same stamp.
  TQbTurn TakeTurn(const TQbSeqStamp& stamp, const std::string& ownToken);
  // Without waiting (the stream's path, which finds a missing text by
  // reading the stream again rather than by waiting): kInOrder when every
  // earlier text of the sender meant for this tool was delivered (or the
  // sender is new), kStale as TakeTurn, kGaveUp when an earlier one is
  // missing. Changes nothing.
  TQbTurn Peek(const TQbSeqStamp& stamp, const std::string& ownToken);
  // Lets the text through whatever Peek said (followed by its Done).
  void Pass(const TQbSeqStamp& stamp, const std::string& ownToken);
  // Records the text as delivered, or with delivered false as dropped (a
  // stale text: its counts are then not taken for delivered ones, since a
  // second copy of a text still being delivered would otherwise let the
  // texts after it go), and wakes the waiting ones.
  void Done(const TQbSeqStamp& stamp, const std::string& ownToken, bool delivered = true);
  // Ends every wait at once; later waits do not wait.
  void Close();

  // For tests: how long the holds are.
  void SetHoldsForTesting(std::chrono::milliseconds known, std::chrono::milliseconds first);
  // For tests: how many texts are waiting in TakeTurn.
  int WaitingForTesting();

 private:
  // Two sets of counts: those of the texts delivered (Done), which a text
  // waits for, and those of the texts let through (TakeTurn), by which a
  // text is stale: one that comes while a later one is still being
  // delivered, or a second copy of one being delivered, must not pass.
  struct Counts {
    std::uint64_t all = 0;   // texts to all, by the sender's count
    std::uint64_t toMe = 0;  // texts to this tool's name
    // Adds what stamp says the sender had sent by then.
    void Add(const TQbSeqStamp& stamp, const std::string& ownToken);
  };
  struct Peer {
    Counts done;              // delivered
    Counts passed;            // let through (at or above done)
    int delivering = 0;       // between WaitTurn and Done
    int waiting = 0;          // in WaitTurn (the entry must stay)
    Clock::time_point touched;  // the last delivery that started or ended
    std::vector<const TQbSeqStamp*> waitingStamps;  // of the texts in WaitTurn
  };
  bool Ready(const Peer& peer, const TQbSeqStamp& stamp, const std::string& ownToken) const;
  // A text the sender sent before one delivered or being delivered already.
  static bool Stale(const Peer& peer, const TQbSeqStamp& stamp);
  // Whether a text still waiting was sent before stamp.
  static bool EarlierWaiting(const Peer& peer, const TQbSeqStamp& stamp, const std::string& ownToken);
  void Forget(Clock::time_point now);

  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::unordered_map<std::string, Peer> m_peers;
  bool m_closed = false;
  std::chrono::milliseconds m_holdKnown = kHoldKnown;
  std::chrono::milliseconds m_holdFirst = kHoldFirst;
};
