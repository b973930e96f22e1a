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
// message without one is known by its sequence. And a new consumer starts
// kReplay positions back from the last one claimed (never before the first
// position this tool read): whatever the stream now holds there is read
// again, what was delivered already is known by its id and passed over, and
// a committed message at a position that was reused is delivered.
//
// Not thread-safe: the transport calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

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
  // Where the next consumer starts (its first sequence).
  std::uint64_t ResumeFrom() const;
  // true when the message at seq, with this id ("" for none), has not been
  // delivered yet and is not from before the tool's start; it is then
  // recorded as delivered (or passed over).
  bool Claim(std::uint64_t seq, std::string_view msgId);

 private:
  bool m_known = false;
  std::uint64_t m_first = 1;  // the first position this tool read from
  std::uint64_t m_last = 0;   // the highest position claimed or started after
  std::unordered_set<std::string> m_ids;
  std::deque<std::string> m_order;  // oldest first
};
