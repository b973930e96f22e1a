// Which stream messages a tool has delivered in durable mode, and where its
// next consumer starts.
//
// A stream's sequence says where a server put a message, not what the
// message is: a member cut off while it led the stream can hand its tools a
// message at a position the cluster later discards, fill that position with
// another message, and commit the first one again (its sender publishes it
// again with the same message id) at a later position. A tool that counted
// by sequence (drop what is at or below the last delivered, start the next
// consumer right after it) skipped the committed message at the reused
// position and delivered the republished one twice. So a message is known
// by its message id (kTQbDurableMsgIdHeader: the sender's id and count, and
// the part's index), which stays with it wherever the stream puts it; only a
// message without one is known by its sequence. A new consumer starts
// kReplay positions back from the newest position at which the stream, as
// its leader now has it, still holds the message the tool read there
// (never before the first position this tool read): the transport asks the
// stream for the ids at a few of the positions read (Checkpoints, the
// newest first, then further and further back) and gives the newest that
// agrees to ResumeAt. Whatever the stream now holds from there is read
// again, what was delivered already is known by its id and passed over, and
// a committed message at a position that was reused is delivered, however
// far a cut-off leader ran ahead of the committed stream.
//
// Not thread-safe: the transport calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class TQbStreamLedger {
 public:
  // How far back a new consumer starts: more than a cut-off leader hands
  // out before it learns it lost the stream, fewer than the ids kept.
  static constexpr std::uint64_t kReplay = 256;
  // Message ids remembered (the oldest go first).
  static constexpr std::size_t kKept = 4096;

  // Forgets everything (another repository's stream).
  void Reset();
  // Whether a start was set (SetStart) since the last Reset.
  bool Known() const { return m_known; }
  // The tool's first consumer starts after the stream's last message then.
  void SetStart(std::uint64_t streamLast);
  // Where the next consumer starts (its first sequence), when the stream
  // is taken to agree with what the tool read up to the last position.
  std::uint64_t ResumeFrom() const;

  // A position the tool read and the id of the message it had there.
  struct Mark {
    std::uint64_t seq = 0;
    std::string id;
  };
  // The positions worth asking the stream about, the newest first: the last
  // one read, then 1, 3, 7, 15, ... messages further back, and the oldest
  // remembered. Empty when no message with an id was read.
  std::vector<Mark> Checkpoints() const;
  // Where the next consumer starts, given the newest checkpoint at which the
  // stream still holds what the tool read (0: at none of them, which starts
  // at the oldest remembered). Positions after agreed are no longer taken
  // for read: a message without an id there is delivered when it comes.
  std::uint64_t ResumeAt(std::uint64_t agreed);

  // The message with this id is not taken for delivered after all (an
  // earlier text of its sender is missing): read again, it is delivered.
  void Unclaim(std::string_view msgId);
  // The next consumer starts at seq or before (a text found missing is
  // looked for from there), until Started says one did.
  void Rewind(std::uint64_t seq);
  void Started(std::uint64_t start);
  bool Rewinding() const { return m_rewind != 0; }
  // true when the message at seq, with this id ("" for none), has not been
  // delivered yet and is not from before the tool's start; it is then
  // recorded as delivered (or passed over).
  bool Claim(std::uint64_t seq, std::string_view msgId);

 private:
  bool m_known = false;
  std::uint64_t m_first = 1;  // the first position this tool read from
  std::uint64_t m_last = 0;   // the highest position claimed or started after
  std::uint64_t m_rewind = 0;  // where the next consumer starts at the latest (0: anywhere)
  std::unordered_set<std::string> m_ids;
  std::deque<Mark> m_order;  // oldest first
};
