// The NATS transport: the receive path.
//
// Received texts are delivered on the subscriptions' delivery threads,
// straight from the library's callback, so the only further hand-off on the
// way to a window is the window's own (SendMessageTimeoutA). The two
// subscriptions' threads are kept in one sender's order by the stamps of
// nats_order.h; a text sent in parts is delivered once its last part is in
// (nats_parts.h). In durable mode (nats_durable.h) the tool reads its
// repository's stream through a consumer made on a thread of its own; each
// stream message is delivered once (known by its message id, not its
// sequence) and in the stream's order, whichever consumer brings it, and a
// new consumer starts a window back from the newest position at which the
// stream still holds what the tool read there (nats_ledger.h). The stream's
// texts carry their senders' order stamps too: a text whose sender's
// earlier text never came (a consumer that went on past a committed text)
// makes the tool read the stream again from before it, and a text older
// than one delivered is dropped, so each sender's order holds in durable
// mode as in core mode.
#include <nats/nats.h>

#include <algorithm>
#include <cstring>

#include "platform/client/nats/nats_auth.h"
#include "platform/client/nats/nats_core.h"
#include "platform/diag/diagnostics.h"

namespace tqbnats {

void NatsCore::HandleMessage(natsMsg* msg) {
  std::unique_ptr<natsMsg, void (*)(natsMsg*)> held(msg, natsMsg_Destroy);
  // A durable publish made again (its acknowledgement did not come)
  // reaches a tool on plain delivery twice; the stream's consumers never
  // repeat one.
  const char* msgId = nullptr;
  if (natsMsgHeader_Get(msg, kTQbDurableMsgIdHeader, &msgId) == NATS_OK && msgId != nullptr &&
      m_recentIds.SeenBefore(msgId))
    return;
  TQbSeqStamp stamp;
  const char* stampValue = nullptr;
  const char* reply = natsMsg_GetReply(msg);
  const bool stamped = (reply != nullptr && TQbParseSeqReply(reply, &stamp)) ||
                       (natsMsgHeader_Get(msg, kTQbSeqHeader, &stampValue) == NATS_OK && stampValue != nullptr &&
                        TQbParseSeqStamp(stampValue, &stamp));
  std::shared_ptr<const Identity> own;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    own = m_identity;
  }
  const std::string& ownToken = own->token;
  const std::string& ownHeader = own->header;
  // A text to a digest-token name carries the name: a digest that two
  // names share still reaches only the named one.
  const char* toValue = nullptr;
  if (natsMsgHeader_Get(msg, kTQbNatsToHeader, &toValue) == NATS_OK && toValue != nullptr &&
      ownHeader != toValue)
    return;

  const int kind = TQbNatsKindOfSubject(natsMsg_GetSubject(msg));
  CString text;
  if (!TakeText(held, &text)) return;
  const TQbTurn turn = stamped ? m_order.TakeTurn(stamp, ownToken) : TQbTurn::kInOrder;
  if (turn == TQbTurn::kGaveUp)
    DxdgTrace("tqb client: a text of sender %s came before an earlier one that did not follow in time\n",
              stamp.sender.c_str());
  // Late (a notifier restart brings it after the sender's later texts
  // went on without it): delivered now it would break the sender's order.
  if (turn == TQbTurn::kStale)
    DxdgTrace("tqb client: a text of sender %s came after a later one was delivered; it was dropped to keep "
              "the sender's order\n",
              stamp.sender.c_str());
  if (turn != TQbTurn::kStale && m_state.load() == 0) m_gate.Deliver(m_customer, std::move(text), kind);
  if (stamped) m_order.Done(stamp, ownToken, turn != TQbTurn::kStale);
}

// The text a message carries, whole: its own bytes, or, for the last part
// of a text sent in parts, the reassembled text (false for a part that
// does not complete one). held lets go of the message as soon as it is no
// longer needed.
bool NatsCore::TakeText(std::unique_ptr<natsMsg, void (*)(natsMsg*)>& held, CString* text) {
  natsMsg* msg = held.get();
  const char* data = natsMsg_GetData(msg);
  const int length = natsMsg_GetDataLength(msg);
  const char* partValue = nullptr;
  if (natsMsgHeader_Get(msg, kTQbPartHeader, &partValue) == NATS_OK && partValue != nullptr) {
    std::string whole;
    bool complete;
    {
      std::lock_guard<std::mutex> lock(m_partsMutex);
      complete = m_parts.Add(partValue, data, static_cast<std::size_t>(length), &whole);
    }
    held.reset();
    if (!complete) return false;
    // The reassembled text becomes the delivered one, not a copy of it:
    // a large text is then held once while the window reads it.
    *text = CString(std::move(whole));
    return true;
  }
  *text = CString(data != nullptr ? data : "", length);
  // A small message is freed once delivered (held): natsMsg_Destroy
  // hands it to libnats's collector thread and wakes it, which, done
  // first, cost a receiver about a tenth of its latency. A large one
  // goes at once, so that it is not held twice while delivered.
  if (length >= kFreeFirstBytes) held.reset();
  return true;
}

// A text from the stream (durable mode): each message once, known by its
// message id wherever the stream put it (nats_ledger.h), in the stream's
// order; texts to other names and the tool's own are passed over.
void NatsCore::HandleStreamMessage(natsMsg* msg, std::uint64_t seq, std::uint64_t consumer) {
  std::unique_ptr<natsMsg, void (*)(natsMsg*)> held(msg, natsMsg_Destroy);
  const char* msgId = nullptr;
  if (natsMsgHeader_Get(msg, kTQbDurableMsgIdHeader, &msgId) != NATS_OK || msgId == nullptr) msgId = "";
  {
    std::unique_lock<std::mutex> lock(m_seqMutex);
    // A consumer replaced already: the one in place reads from no later.
    if (consumer < m_currentConsumer) return;
    // Delivered already: by an older consumer, or read again from the
    // position a new consumer starts at.
    if (!m_ledger.Claim(seq, msgId)) return;
    m_inProgress.insert(seq);
    // Another consumer's thread may still be delivering an earlier one.
    m_seqCv.wait_for(lock, std::chrono::milliseconds(2500),
                     [&] { return m_inProgress.empty() || *m_inProgress.begin() >= seq; });
  }
  struct Release {
    NatsCore* core;
    std::uint64_t seq;
    ~Release() {
      {
        std::lock_guard<std::mutex> lock(core->m_seqMutex);
        core->m_inProgress.erase(seq);
      }
      core->m_seqCv.notify_all();
    }
  } release{this, seq};
  std::shared_ptr<const Identity> own;
  std::string senderPrefix, reposToken;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    own = m_identity;
    senderPrefix = m_senderId + "-";
    reposToken = m_reposToken;
  }
  const char* subject = natsMsg_GetSubject(msg);
  const std::string toPrefix = "tqb." + reposToken + ".to.";
  if (subject != nullptr && std::strncmp(subject, toPrefix.c_str(), toPrefix.size()) == 0) {
    const char* token = subject + toPrefix.size();
    const char* dot = std::strchr(token, '.');
    if (dot == nullptr || std::string(token, static_cast<std::size_t>(dot - token)) != own->token) return;
  }
  if (std::strncmp(msgId, senderPrefix.c_str(), senderPrefix.size()) == 0)
    return;  // this tool's own: its window had it inside the broadcast
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, kTQbNatsToHeader, &value) == NATS_OK && value != nullptr && own->header != value)
    return;
  TQbSeqStamp stamp;
  const char* stampValue = nullptr;
  const bool stamped = natsMsgHeader_Get(msg, kTQbSeqHeader, &stampValue) == NATS_OK && stampValue != nullptr &&
                       TQbParseSeqStamp(stampValue, &stamp);
  if (stamped) {
    const TQbTurn turn = m_streamOrder.Peek(stamp, own->token);
    if (turn == TQbTurn::kStale) {
      DxdgTrace("tqb client: a stream text of sender %s came after a later one was delivered; it was dropped to "
                "keep the sender's order\n",
                stamp.sender.c_str());
      return;
    }
    if (turn == TQbTurn::kGaveUp && !GoOnWithout(stamp, msgId, seq)) return;
  }
  const int kind = TQbNatsKindOfSubject(subject);
  CString text;
  if (!TakeText(held, &text)) return;
  if (stamped) {
    m_streamOrder.Pass(stamp, own->token);
    std::lock_guard<std::mutex> lock(m_seqMutex);
    if (m_senderSeq.size() >= TQbStreamLedger::kKept && m_senderSeq.count(stamp.sender) == 0) {
      m_senderSeq.clear();
      m_rewoundFrom.clear();
    }
    m_senderSeq[stamp.sender] = seq;
  }
  if (m_state.load() == 0) m_gate.Deliver(m_customer, std::move(text), kind);
  if (stamped) m_streamOrder.Done(stamp, own->token);
}

bool NatsCore::GoOnWithout(const TQbSeqStamp& stamp, const char* msgId, std::uint64_t seq) {
  std::uint64_t from = 0, lastSeq = 0;
  {
    std::lock_guard<std::mutex> lock(m_seqMutex);
    // Being read again already: this text comes again with the rest.
    if (m_ledger.Rewinding()) {
      m_ledger.Unclaim(msgId);
      return false;
    }
    const auto last = m_senderSeq.find(stamp.sender);
    lastSeq = last != m_senderSeq.end() ? last->second : 0;
    Rewound& rewound = m_rewoundFrom[stamp.sender];
    if (rewound.from != lastSeq) rewound = Rewound{lastSeq, 0};
    if (rewound.times < kRewinds) {
      from = lastSeq + 1 > TQbStreamLedger::kReplay ? lastSeq + 1 - TQbStreamLedger::kReplay : 1;
      m_rewindNotBefore = Clock::now() + std::chrono::seconds(rewound.times);
      ++rewound.times;
      m_ledger.Unclaim(msgId);
      m_ledger.Rewind(from);
    }
  }
  if (from == 0) {
    // Read again from the sender's last text, and still missing: gone from
    // the stream (its age), or never in it.
    DxdgTrace("tqb client: an earlier stream text of sender %s than %s (at %llu) is not in the stream after %llu; "
              "going on without it\n",
              stamp.sender.c_str(), msgId, static_cast<unsigned long long>(seq),
              static_cast<unsigned long long>(lastSeq));
    return true;
  }
  DxdgTrace("tqb client: an earlier stream text of sender %s than %s (at %llu) did not come; reading the stream "
            "again from %llu\n",
            stamp.sender.c_str(), msgId, static_cast<unsigned long long>(seq), static_cast<unsigned long long>(from));
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_closed && m_link && !m_durableFallback) StartDurableSubscribe();
  return false;
}

// The newest checkpoint at which the stream holds what the tool read there
// (nats_ledger.h), and from it where the next consumer starts, into *start.
// "" on success, else why the stream could not say.
std::string NatsCore::ResumePosition(const std::shared_ptr<NatsCore>& self, jsCtx* js, const std::string& token,
                                     const std::vector<TQbStreamLedger::Mark>& checkpoints, std::uint64_t* start) {
  std::uint64_t agreed = 0;
  for (const TQbStreamLedger::Mark& mark : checkpoints) {
    bool agrees = false;
    if (std::string why = TQbDurableHoldsAt(js, token, mark.seq, mark.id, &agrees); !why.empty()) {
      // A stream that cannot be asked (its leader gone, or not answering)
      // is asked again; a notifier that does not let tools ask (its
      // permissions predate the question: Refused saw it) leaves the
      // window back from the last position read.
      if (!self->m_streamAskRefused.load()) return why;
      DxdgTrace("tqb client: the stream cannot be asked what it holds (%s); reading again from %llu\n", why.c_str(),
                static_cast<unsigned long long>(*start));
      return "";
    }
    if (agrees) {
      agreed = mark.seq;
      break;
    }
  }
  if (agreed != checkpoints.front().seq)
    DxdgTrace("tqb client: the stream no longer holds what this tool read at %llu; reading again from %s\n",
              static_cast<unsigned long long>(checkpoints.front().seq),
              agreed != 0 ? std::to_string(agreed).c_str() : "the oldest position it remembers");
  {
    std::lock_guard<std::mutex> lock(self->m_seqMutex);
    *start = self->m_ledger.ResumeAt(agreed);
  }
  return "";
}

namespace {

// A consumer's reference whose subscription failed: libnats took the
// subscription down itself, and a delivery it had started by then (a
// request that timed out may still have made the consumer) can still be
// running with the reference, while nothing says when it ends. It is
// never freed, but held here rather than lost, one small object per
// failed attempt.
void KeepForTheProcess(ConsumerRef* ref) {
  static std::mutex mutex;
  static auto* kept = new std::vector<ConsumerRef*>;
  std::lock_guard<std::mutex> lock(mutex);
  kept->push_back(ref);
}

}  // namespace

// REQUIRES: m_mutex held.
void NatsCore::StartDurableSubscribe() {
  const std::uint64_t generation = ++m_durableGeneration;
  {
    std::lock_guard<std::mutex> lock(m_connectMutex);
    ++m_connectThreads;
  }
  std::thread(&NatsCore::DurableSubscribe, shared_from_this(), m_link, generation).detach();
}

// Runs on its own thread: the stream, then a consumer from right after
// the last text delivered. Tried again while the server is not ready
// (JetStream comes up a moment after a restart).
void NatsCore::DurableSubscribe(std::shared_ptr<NatsCore> self, std::shared_ptr<Link> link,
                                std::uint64_t generation) {
  struct Done {
    NatsCore* core;
    ~Done() {
      std::lock_guard<std::mutex> lock(core->m_connectMutex);
      if (--core->m_connectThreads == 0) core->m_connectDone.notify_all();
    }
  } done{self.get()};
  auto current = [&] {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    return !self->m_closed && self->m_link == link && self->m_durableGeneration == generation;
  };
  std::string token;
  {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    token = self->m_durableToken;
  }
  jsCtx* js = nullptr;
  if (natsConnection_JetStream(&js, link->nc, nullptr) != NATS_OK) return;
  std::string why;
  natsSubscription* sub = nullptr;
  // A rewind made again waits a little (m_rewindNotBefore).
  for (;;) {
    Clock::time_point notBefore;
    {
      std::lock_guard<std::mutex> lock(self->m_seqMutex);
      notBefore = self->m_rewindNotBefore;
    }
    if (Clock::now() >= notBefore || !current()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto giveUp = Clock::now() + std::chrono::seconds(3);
  auto pause = std::chrono::milliseconds(250);
  bool waitSaid = false;
  std::uint64_t startedAt = 0;  // where the consumer made starts
  std::uint64_t consumer = 0;   // and its number
  for (;;) {
    if (!current()) break;
    std::uint64_t start;
    bool known;
    std::vector<TQbStreamLedger::Mark> checkpoints;
    {
      std::lock_guard<std::mutex> lock(self->m_seqMutex);
      known = self->m_ledger.Known();
      start = self->m_ledger.ResumeFrom();
      checkpoints = self->m_ledger.Checkpoints();
    }
    // Not connected (yet, or again): nothing to ask until it is.
    if (natsConnection_Status(link->nc) != NATS_CONN_STATUS_CONNECTED) {
      giveUp = Clock::now() + std::chrono::seconds(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    why = TQbDurableEnsureStream(js, token);
    // The tool's first consumer starts after the stream's last text, and
    // every later one from there until something was delivered: one made
    // "from now on" after a reconnect would skip what was sent while the
    // tool was away before its first text came (or while that text was
    // still on its way to it).
    if (why.empty() && !known) {
      std::uint64_t last = 0;
      why = TQbDurableLastSequence(js, token, &last);
      if (why.empty()) {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (self->m_closed || self->m_link != link || self->m_durableGeneration != generation) break;
        std::lock_guard<std::mutex> seqLock(self->m_seqMutex);
        self->m_ledger.SetStart(last);
        start = self->m_ledger.ResumeFrom();
      }
    }
    // Where the stream still holds what the tool read: a member that led
    // the stream while cut off may have handed out positions the cluster
    // then filled with other messages.
    if (why.empty() && known && !checkpoints.empty()) why = ResumePosition(self, js, token, checkpoints, &start);
    if (why.empty()) {
      const std::string publicKey = TQbDurableOwnPublicKey([&] {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        return self->m_credentials;
      }());
      ConsumerRef* ref;
      {
        std::lock_guard<std::mutex> lock(self->m_seqMutex);
        ref = new ConsumerRef{self, ++self->m_consumersMade};
      }
      why = TQbDurableSubscribe(&sub, js, token, start, OnConsumerMessage, ref, publicKey);
      if (why.empty()) {
        consumer = ref->number;
        natsSubscription_SetOnCompleteCB(sub, OnConsumerComplete, ref);
      } else {
        KeepForTheProcess(ref);
      }
    }
    if (why.empty()) {
      startedAt = start;
      break;
    }
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_durableProblem = why;
    }
    // No room for the stream: the notifier's administrator has to act, so
    // it is said plainly (once), not only traced.
    if (TQbDurableIsNoRoom(why) && !waitSaid) {
      waitSaid = true;
      TQbNatsReport("durable mode is not ready: " + why);
    }
    // A stream someone else shaped is never used: said once, and the tool
    // goes on at most once (nats_durable.h).
    if (TQbDurableIsForeignStream(why)) break;
    // Connected, and still no consumer: when the server has no JetStream
    // (after a few seconds: after a restart, JetStream comes a moment
    // after the connection), a tool that never had a consumer goes on
    // without (said in a trace). Any other cause passes (a cluster
    // electing its leader, a stream not yet placed): asked again, less
    // often the longer it lasts, and said once.
    if (Clock::now() > giveUp) {
      if (!self->m_everDurable.load() && TQbDurableIsNoJetStream(why)) break;
      if (!waitSaid) {
        waitSaid = true;
        DxdgTrace("tqb client: durable mode is not ready yet (%s); trying again\n", why.c_str());
      }
      pause = std::min(pause * 2, std::chrono::milliseconds(2000));
    }
    std::this_thread::sleep_for(pause);
  }
  jsCtx_Destroy(js);
  std::shared_ptr<Link> old = std::make_shared<Link>();
  bool fallback = false;
  {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    const bool stillCurrent = !self->m_closed && self->m_link == link && self->m_durableGeneration == generation;
    if (stillCurrent && sub != nullptr) {
      if (self->m_subDurable != nullptr) {
        auto& subs = link->subs;
        subs.erase(std::remove(subs.begin(), subs.end(), self->m_subDurable), subs.end());
        old->subs.push_back(self->m_subDurable);
      }
      self->m_subDurable = sub;
      link->subs.push_back(sub);
      {
        std::lock_guard<std::mutex> seqLock(self->m_seqMutex);
        self->m_ledger.Started(startedAt);
        self->m_currentConsumer = std::max(self->m_currentConsumer, consumer);
      }
      DxdgTrace("tqb client: reading the stream from %llu\n", static_cast<unsigned long long>(startedAt));
      self->m_durableReady = true;
      self->m_everDurable = true;
      self->m_readyCv.notify_all();
      sub = nullptr;
    } else if (stillCurrent && !why.empty()) {
      self->m_durableFallback = true;
      self->m_readyCv.notify_all();
      fallback = true;
      old = self->Resubscribe();
    }
  }
  if (sub != nullptr) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  if (fallback)
    DxdgTrace("tqb client: durable mode is not available (%s); broadcasts are delivered at most once\n",
              why.c_str());
  self->Dispose(std::move(old));
}

}  // namespace tqbnats
