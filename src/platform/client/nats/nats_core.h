// The NATS transport's client, shared by the files that make it up.
//
// One NatsCore per live client, held by its TQbTransport (nats_transport.cpp)
// and by every thread that works for it: the writer, the connect and
// consumer threads. Each file holds one concern, and each member below is
// defined in the file its group names:
//  - nats_transport.cpp: the registry callbacks find their client by, the
//    library's callbacks, the client's configuration (name, targets,
//    repository) and the transport the client layer calls;
//  - nats_connection.cpp: the connection's life (connect, refusal, loss and
//    reconnect, the subscriptions made on it);
//  - nats_send.cpp: the send path, the outgoing queue and its writer thread;
//  - nats_receive.cpp: the receive path, plain and from the stream;
//  - nats_handover.cpp: Flush, and the hand-over when the client goes.
//
// Threads: the host calls the public members in its own order (transport.h);
// the library calls back on its threads through the registry (by number,
// never by a pointer it keeps) or, for a subscription's messages, through a
// SubscriptionRef. Locks, when more than one is taken: m_mutex before
// m_outMutex; m_seqMutex, m_partsMutex, m_connectMutex and g_registryMutex
// are taken alone or last.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/client/nats/nats_durable.h"
#include "platform/client/nats/nats_ledger.h"
#include "platform/client/nats/nats_order.h"
#include "platform/client/nats/nats_parts.h"
#include "platform/client/nats/nats_subjects.h"
#include "platform/client/notifier_credentials.h"
#include "platform/client/transport.h"

namespace tqbnats {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxQueued = 64u << 20;
constexpr int kReconnectBufSize = 64 << 20;
constexpr int64_t kReconnectWaitMs = 250;
constexpr int64_t kConnectTimeoutMs = 2000;
// Durable mode: how often the stream is read again for a text found
// missing before the tool goes on without it, a second more apart each time.
constexpr int kRewinds = 4;
constexpr int kHandOverMs = 2000;
// From this size on a received message is freed before its text is
// delivered (HandleMessage).
constexpr int kFreeFirstBytes = 64 << 10;
// The largest message a text goes out as, whatever more the server allows;
// a longer text goes in parts (nats_parts.h). Received whole, a text of
// megabytes sits in the library's read buffer and again in its message
// before the client copies it (a receiver peaked at six texts for 9999
// records through an 8 MB server, under three in parts); in parts the
// receiver also starts on the first while the others are on their way.
constexpr int64_t kLargestMessage = 1 << 20;
// The largest text (with its protocol) that Send writes on the host's own
// thread; a larger one goes to the writer (WriteInline).
constexpr std::size_t kLargestInline = 256u << 10;
// The longest stamp sent as a reply subject: the protocol line that carries
// it must stay far below the server's limit (4096 bytes).
constexpr std::size_t kMaxReplyStamp = 1024;

class NatsCore;

// Every live client by number (nats_transport.cpp).
extern std::mutex g_registryMutex;
std::unordered_map<std::uintptr_t, std::weak_ptr<NatsCore>>& Registry();
std::shared_ptr<NatsCore> FindCore(void* closure);

// The library's callbacks (nats_transport.cpp).
void OnSubscriptionMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);

// What a subscription's messages find their client by, without the
// registry's lock and lookup on every message: it never changes, and it
// lives until the library says the subscription has delivered its last
// message (natsSubscription_SetOnCompleteCB).
struct SubscriptionRef {
  const std::weak_ptr<NatsCore> core;
};

void OnSubscriptionComplete(void* closure);

// What a durable consumer's messages find their client by, and which of
// the client's consumers brought them (numbered as made): once a later one
// is in place, an earlier one's messages are passed over (the later one
// starts no later than where the earlier one was). Freed when the library
// says the subscription has delivered its last message.
struct ConsumerRef {
  const std::weak_ptr<NatsCore> core;
  const std::uint64_t number;
};
void OnConsumerMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
void OnConsumerComplete(void* closure);
void OnDisconnected(natsConnection* nc, void* closure);
void OnReconnected(natsConnection* nc, void* closure);
void OnClosed(natsConnection* nc, void* closure);
void OnError(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure);

natsStatus LastStatus(natsConnection* nc);
// 16 random hex digits.
std::string RandomId();

// The options of every connection a client makes (nats_connection.cpp).
// *refused: why the credentials or TLS settings cannot be used (no
// connection is then made); *security: what the connection authenticates
// with, for messages.
natsOptions* MakeOptions(const std::string& url, const TQbNotifierCredentials& credentials, void* closure,
                         std::string* refused, std::string* security);

// A connection and the subscriptions made on it. Whoever lets go of the
// last reference destroys them: the writer may still be publishing on a
// connection that SelectServer has already replaced.
struct Link {
  natsConnection* nc = nullptr;
  std::vector<natsSubscription*> subs;
  // The connection's socket, once found (InlineFits); guarded by the
  // client's m_outMutex.
  // Forgotten when the connection is lost (Disconnected): a reconnect
  // brings another socket, and meanwhile the library only buffers.
  int fd = -1;
  int capacity = 0;
  unsigned checks = 0;
  // What the socket held at the last look, and what was written to it
  // since: the kernel's queue only shrinks but for what is written, so
  // their sum bounds it without asking the kernel on every broadcast.
  std::size_t queuedAtCheck = 0;
  std::size_t writtenSinceCheck = 0;
  Clock::time_point nextSearch{};
  // The writer's JetStream context in durable mode (the writer's only).
  jsCtx* js = nullptr;
  ~Link() {
    if (js != nullptr) jsCtx_Destroy(js);
    for (natsSubscription* sub : subs) {
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    }
    if (nc != nullptr) natsConnection_Destroy(nc);
  }
};

// The subjects of one destination, one per kind; those of the two kinds
// the service sends are worked out once, not on every broadcast.
class KindSubjects {
 public:
  // subject0: the destination's subject for kind 0.
  void Set(const std::string& subject0) {
    m_prefix = subject0.substr(0, subject0.size() - TQbNatsKindToken(0).size());
    m_known[0] = subject0;
    m_known[1] = m_prefix + TQbNatsKindToken(1);
  }
  std::string For(int kind) const {
    return kind == 0 || kind == 1 ? m_known[kind] : m_prefix + TQbNatsKindToken(kind);
  }

 private:
  std::string m_prefix;  // the subject but for its kind
  std::string m_known[2];
};

// One text waiting to go out.
struct Outgoing {
  std::string subject;
  // Null while the text is written by the thread that sends it: only a
  // text that waits in the queue needs a copy of its own.
  std::shared_ptr<const std::string> text;
  // The order stamp as it travels in the reply subject (TQbSeqStampAsReply);
  // one too long for that goes as kTQbSeqHeader instead.
  std::string stamp;
  std::string toHeader;  // kTQbNatsToHeader, for a digest-token name
  std::string msgId;     // durable mode: the stream keeps one text per id
};

class NatsCore : public std::enable_shared_from_this<NatsCore> {
 public:
  NatsCore(CTQbClientCustomer* customer, int port)
      : m_customer(customer), m_port(port), m_gate(true), m_senderId(RandomId()), m_sequencer(m_senderId) {
    m_reposToken = TQbNatsReposToken("");
    m_allSubjects.Set(TQbNatsAllSubject(m_reposToken, 0));
  }

  // Configuration (nats_transport.cpp).
  void Register();
  void Start();
  void* Closure() const { return reinterpret_cast<void*>(m_id); }
  void Attach(const std::string& appName);
  void AddTarget(const std::string& name);
  void DelTarget(const std::string& name);
  void SetRepos(const std::string& repos);
  void SetState(int state);
  void SetCredentials(const TQbNotifierCredentials& credentials);
  // The presence beside the client (nats_presence.h) uses its connection:
  // listener is called, with m_mutex held, when a connection becomes ready
  // and when one is let go. Set before the first SelectServer.
  void SetLinkListener(std::function<void()> listener) { m_linkListener = std::move(listener); }
  // The connection once ready; null before and once let go.
  std::shared_ptr<Link> ReadyLink();

  // The connection's life (nats_connection.cpp).
  void SelectServer(const std::string& server);
  void Closed(natsConnection* nc);
  void Refused(natsConnection* nc, natsStatus status);
  void Reconnected(natsConnection* nc);
  void Disconnected(natsConnection* nc);
  // The server's heartbeats on subscription sub stopped.
  void HeartbeatsMissed(natsConnection* nc, natsSubscription* sub);

  // The send path (nats_send.cpp).
  void Send(const CString& text, int kind, bool toAll);

  // Flush and the hand-over (nats_handover.cpp).
  int Flush(int timeoutMs);
  // Why the last Flush returned 0 and how many broadcasts the server had
  // not taken; "" after one that returned 1.
  std::string FlushProblem();
  // Flush, only when something published is not yet confirmed.
  void HandOver(int timeoutMs);
  // REQUIRES: m_mutex held.
  std::string Unconfirmed(bool written) const;
  int WaitConfirmed(int timeoutMs, std::uint64_t published, std::string* why);
  void Shutdown();

  // The receive path (nats_receive.cpp).
  void HandleMessage(natsMsg* msg);
  bool TakeText(std::unique_ptr<natsMsg, void (*)(natsMsg*)>& held, CString* text);
  void HandleStreamMessage(natsMsg* msg, std::uint64_t seq, std::uint64_t consumer);
  // A stream text whose sender's earlier text is missing: true to deliver
  // it all the same (the stream was read again for it already), false when
  // the stream is read again from before it (the text is then delivered
  // when it comes again).
  bool GoOnWithout(const TQbSeqStamp& stamp, const char* msgId, std::uint64_t seq);

 private:
  // The connection's life (nats_connection.cpp).
  static void Connect(std::shared_ptr<NatsCore> self, std::string url, std::uint64_t generation,
                      std::shared_ptr<Link> late);
  // REQUIRES: m_mutex held.
  void MarkReady();
  // REQUIRES: m_mutex held.
  std::shared_ptr<Link> Resubscribe();
  // REQUIRES: m_mutex held, m_link set.
  void Subscribe(natsSubscription** sub, std::string* current, const std::string& subject, Link* old);
  // REQUIRES: m_mutex held (m_outMutex is taken inside it).
  std::shared_ptr<Link> Unlink();
  void Dispose(std::shared_ptr<Link> link);

  // The durable consumer (nats_receive.cpp).
  // REQUIRES: m_mutex held.
  void StartDurableSubscribe();
  static void DurableSubscribe(std::shared_ptr<NatsCore> self, std::shared_ptr<Link> link, std::uint64_t generation);
  // Where the next consumer starts (*start): kReplay back from the newest
  // checkpoint at which the stream still holds what this tool read
  // (TQbStreamLedger). "" on success, else why the stream could not say.
  static std::string ResumePosition(const std::shared_ptr<NatsCore>& self, jsCtx* js, const std::string& token,
                                    const std::vector<TQbStreamLedger::Mark>& checkpoints, std::uint64_t* start);

  // The outgoing queue and its writer (nats_send.cpp).
  // REQUIRES: m_mutex held (m_outMutex is taken inside it).
  std::shared_ptr<Link> Enqueue(std::vector<Outgoing>& items, const std::string& text, CString* given,
                                std::shared_ptr<const std::string>* queued);
  static bool WriteInline(std::size_t bytes);
  // REQUIRES: m_outMutex held.
  static bool InlineFits(Link& link, std::size_t bytes);
  static std::size_t OutgoingBytes(const Outgoing& item, const std::string& text);
  static bool FindSocket(Link& link);
  void DropQueued();
  bool WaitWritten(Clock::time_point deadline);
  static void WriterLoop(std::shared_ptr<NatsCore> self);
  void Publish(natsConnection* nc, const Outgoing& item, const std::string& text);
  bool PublishDurable(natsConnection* nc, const Outgoing& item, const char* data, std::size_t length,
                      const TQbPartHeader* part);

  CTQbClientCustomer* const m_customer;
  const int m_port;
  TQbDeliveryGate m_gate;
  TQbOrderGate m_order;
  std::atomic<int> m_state{1};
  std::uintptr_t m_id = 0;

  std::mutex m_mutex;  // everything below up to the queue, but the parts
  std::string m_senderId;
  TQbSequencer m_sequencer;
  bool m_closed = false;
  bool m_attached = false;
  // The tool's name as subjects carry it: replaced whole by Attach, so that
  // a delivery thread takes a reference rather than copies of the strings.
  struct Identity {
    std::string token;
    std::string header;  // the name's hex when its token is a digest
  };
  std::shared_ptr<const Identity> m_identity = std::make_shared<const Identity>();
  std::string m_reposToken;
  // The targets with their subject tokens, worked out once rather than on
  // every broadcast.
  struct Route {
    std::string name;
    std::string token;
    std::string header;  // kTQbNatsToHeader, for a digest-token name
    KindSubjects subjects;
  };
  std::vector<Route> m_routes;
  KindSubjects m_allSubjects;  // of the texts to all
  bool m_serverChosen = false;
  std::optional<std::string> m_url;
  std::string m_serverProblem;  // why the chosen server text has no URL
  std::uint64_t m_serverGeneration = 0;
  bool m_connecting = false;
  bool m_refused = false;  // the server refused us, or our credentials are unusable: no connection
  // Durable mode (nats_durable.h).
  const bool m_durable = TQbDurableChosen();
  bool m_durableFallback = false;  // the server has no JetStream: core delivery
  bool m_durableReady = false;     // the consumer of the current link is in place
  std::uint64_t m_durableGeneration = 0;
  std::string m_durableToken;      // the repository the consumer reads
  natsSubscription* m_subDurable = nullptr;
  std::uint64_t m_msgCount = 0;
  std::atomic<bool> m_everDurable{false};  // a consumer was made once
  std::atomic<bool> m_streamAskRefused{false};  // the server does not let the tool ask what its stream holds
  std::string m_security;  // what the connection authenticates with, for messages
  TQbNotifierCredentials m_credentials;  // what the next connection authenticates with
  // Why broadcasts do not get through, for a Flush that gives up
  // (nats_handover.cpp): the last failed connect attempt, why the stream's
  // consumer is not in place, the stream's last refusal of a publish.
  std::string m_connectProblem;
  std::string m_durableProblem;
  std::string m_publishProblem;
  std::string m_flushProblem;  // the last Flush that gave up: how many and why
  // m_published when a Flush last gave up: the hand-over does not wait
  // again for what a host has waited for already.
  std::uint64_t m_gaveUpAt = 0;
  std::shared_ptr<Link> m_link;
  std::function<void()> m_linkListener;  // see SetLinkListener
  bool m_ready = false;  // connected once: the maximum payload is known
  std::condition_variable m_readyCv;  // m_ready, m_durableReady, m_durableFallback, m_refused or m_closed set
  natsSubscription* m_subAll = nullptr;
  natsSubscription* m_subTo = nullptr;
  std::string m_subAllSubject;
  std::string m_subToSubject;

  // The outgoing queue and its writer.
  std::mutex m_outMutex;
  std::condition_variable m_outCv;
  std::deque<Outgoing> m_out;
  std::size_t m_outBytes = 0;
  // Texts queued, and of those how many a Flush saw the server confirm.
  std::atomic<std::uint64_t> m_published{0};
  std::atomic<std::uint64_t> m_confirmed{0};
  bool m_writing = false;
  int m_waiting = 0;  // threads in WaitWritten
  bool m_outClosed = false;
  bool m_writerDone = false;
  std::thread m_writer;
  // The link the queue goes out on; null until the first connection.
  std::shared_ptr<Link> m_writeLink;
  // Whoever holds m_writing.
  const std::string m_partIdPrefix = RandomId() + "-";
  std::uint64_t m_partSequence = 0;

  std::mutex m_partsMutex;
  TQbReassembler m_parts;

  // Durable mode: the stream messages delivered, and where the tool's
  // consumers start (nats_ledger.h), and the sequences being delivered (a
  // later one waits for the earlier ones).
  TQbRecentIds m_recentIds;  // of durable publishes received on plain delivery
  std::mutex m_seqMutex;
  std::condition_variable m_seqCv;
  TQbStreamLedger m_ledger;
  std::set<std::uint64_t> m_inProgress;
  // Each sender's texts in order on the stream's path too: a consumer that
  // skipped a committed text (a cut-off member's consumer going on after
  // the member lost positions it had handed out) shows as a text whose
  // predecessor is missing, and the stream is read again from before it.
  TQbOrderGate m_streamOrder;
  // Where each sender's last text from the stream was, and from which of
  // those positions the stream was last read again for that sender, and
  // how often: kRewinds times before the text is taken for gone.
  std::unordered_map<std::string, std::uint64_t> m_senderSeq;
  struct Rewound {
    std::uint64_t from = 0;  // the sender's last position then
    int times = 0;           // how often the stream was read again from there
  };
  std::unordered_map<std::string, Rewound> m_rewoundFrom;
  // A member catching up after a partition may serve a consumer made at
  // once from what it held before: a rewind made again waits a little.
  Clock::time_point m_rewindNotBefore{};
  std::uint64_t m_consumersMade = 0;   // numbers given to consumers
  std::uint64_t m_currentConsumer = 0;  // the number of the one in place

  // Connect threads still running (they hold a reference to this core).
  std::mutex m_connectMutex;
  std::condition_variable m_connectDone;
  int m_connectThreads = 0;
};

}  // namespace tqbnats
