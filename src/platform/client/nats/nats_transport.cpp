// The NATS transport: the production default.
//
// Each live client has one connection. It subscribes to its repository's
// "all" subjects and to its own name's (nats_subjects.h); received texts are
// delivered on the subscriptions' delivery threads, straight from the
// library's callback, so the only further hand-off on the way to a window is
// the window's own (SendMessageTimeoutA). The two subscriptions' threads
// are kept in one sender's order by the stamps of nats_order.h. The server
// does not echo a tool's own messages; the sender's copy is handed over in
// Send.
//
// The host's thread never waits on the network. Send stamps the text and
// appends it to the client's outgoing queue; one writer thread per client
// publishes from that queue in order, so a server that throttles this tool
// (because another tool stopped reading) holds up the writer, not the host.
// Only when nothing waits in the queue and the connection's socket has room
// for the whole text (so the write cannot block) does Send write it itself:
// the hand-off to the writer thread would cost the broadcast about a tenth
// of its latency. The queue is bounded (kMaxQueued bytes): a text that does not
// fit is dropped and traced, never waited for. The writer also waits for
// the first connection, since the server's maximum payload, which decides
// how a large text is cut into parts, is known only once connected; from
// then on the library buffers during a reconnect (its reconnect buffer) and
// retries for ever. Destroying the client first hands over what is queued
// (at most kHandOverMs), and Flush lets a host wait until the server has
// confirmed the subscriptions and everything published.
//
// Connecting happens on a short-lived thread of its own, so a host thread
// never waits for a name lookup or an unreachable host. A server text that
// is not a usable host and port leaves the client without a server: it
// sends and receives nothing, and says so in a trace.
//
// Callbacks find their client through a registry by number, never by a
// pointer the library keeps: a callback that comes late after the client has
// gone finds nothing. A subscription's messages, the only frequent ones, go
// through a weak reference of their own that the library frees after the
// subscription's last delivery.
#include <dirent.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "platform/client/nats/nats_auth.h"
#include "platform/client/nats/nats_durable.h"
#include "platform/client/nats/nats_library.h"
#include "platform/client/nats/nats_order.h"
#include "platform/client/nats/nats_parts.h"
#include "platform/client/nats/nats_subjects.h"
#include "platform/client/transport.h"
#include "platform/diag/diagnostics.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxQueued = 64u << 20;
constexpr int kReconnectBufSize = 64 << 20;
constexpr int64_t kReconnectWaitMs = 250;
constexpr int64_t kConnectTimeoutMs = 2000;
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
// The longest stamp sent as a reply subject: the protocol line that carries
// it must stay far below the server's limit (4096 bytes).
constexpr std::size_t kMaxReplyStamp = 1024;

class NatsCore;

std::mutex g_registryMutex;
std::unordered_map<std::uintptr_t, std::weak_ptr<NatsCore>>& Registry() {
  // Never destroyed: libnats calls a connection's closed handler on its own
  // thread after the connection is gone, also while the process exits.
  static auto* registry = new std::unordered_map<std::uintptr_t, std::weak_ptr<NatsCore>>;
  return *registry;
}
std::uintptr_t g_nextId = 1;  // guarded by g_registryMutex

std::shared_ptr<NatsCore> FindCore(void* closure) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  auto it = Registry().find(reinterpret_cast<std::uintptr_t>(closure));
  return it == Registry().end() ? nullptr : it->second.lock();
}

void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
void OnSubscriptionMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);

// What a subscription's messages find their client by, without the
// registry's lock and lookup on every message: it never changes, and it
// lives until the library says the subscription has delivered its last
// message (natsSubscription_SetOnCompleteCB).
struct SubscriptionRef {
  const std::weak_ptr<NatsCore> core;
};

void OnSubscriptionComplete(void* closure) { delete static_cast<SubscriptionRef*>(closure); }
void OnConnected(natsConnection* nc, void* closure);
void OnDisconnected(natsConnection* nc, void* closure);
void OnReconnected(natsConnection* nc, void* closure);
void OnClosed(natsConnection* nc, void* closure);
void OnError(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure);

natsStatus LastStatus(natsConnection* nc) {
  const char* text = nullptr;
  return natsConnection_GetLastError(nc, &text);
}

std::string RandomId() {
  std::random_device rd;
  std::uniform_int_distribution<std::uint64_t> dist;
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(dist(rd)));
  return buf;
}

// The options of every connection a client makes, in one place. *refused:
// why the credentials or TLS settings cannot be used (no connection is then
// made); *security: what the connection authenticates with, for messages.
natsOptions* MakeOptions(const std::string& url, void* closure, std::string* refused, std::string* security) {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
  natsOptions_SetURL(opts, url.c_str());
  *refused = TQbNatsSecureOptions(opts, url, security);
  natsOptions_SetClosedCB(opts, OnClosed, closure);
  natsOptions_SetErrorHandler(opts, OnError, closure);
  natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, closure);
  natsOptions_SetDisconnectedCB(opts, OnDisconnected, closure);
  natsOptions_SetReconnectedCB(opts, OnReconnected, closure);
  natsOptions_SetAllowReconnect(opts, true);
  natsOptions_SetMaxReconnect(opts, -1);
  natsOptions_SetReconnectWait(opts, kReconnectWaitMs);
  natsOptions_SetReconnectJitter(opts, 100, 1000);
  natsOptions_SetReconnectBufSize(opts, kReconnectBufSize);
  natsOptions_SetTimeout(opts, kConnectTimeoutMs);
  // Without this the library holds a publish back for about a
  // millisecond to gather more; a broadcast is one message.
  natsOptions_SetSendAsap(opts, true);
  natsOptions_SetNoEcho(opts, true);
  return opts;
}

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

  void Register() {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    m_id = g_nextId++;
    Registry()[m_id] = weak_from_this();
  }

  void Start() { m_writer = std::thread(&NatsCore::WriterLoop, shared_from_this()); }

  void* Closure() const { return reinterpret_cast<void*>(m_id); }

  void Attach(const std::string& appName) {
    std::shared_ptr<Link> old;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_identity = std::make_shared<const Identity>(Identity{
          TQbNatsNameToken(appName), TQbNatsNameIsDigest(appName) ? TQbNatsToHeaderValue(appName) : std::string()});
      m_attached = true;
      old = Resubscribe();
    }
    Dispose(std::move(old));
  }

  void AddTarget(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::any_of(m_routes.begin(), m_routes.end(), [&](const Route& r) { return r.name == name; })) return;
    m_routes.push_back({name, TQbNatsNameToken(name),
                        TQbNatsNameIsDigest(name) ? TQbNatsToHeaderValue(name) : std::string(), {}});
    m_routes.back().subjects.Set(TQbNatsToSubject(m_reposToken, m_routes.back().token, 0));
  }

  void DelTarget(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes.erase(std::remove_if(m_routes.begin(), m_routes.end(), [&](const Route& r) { return r.name == name; }),
                   m_routes.end());
  }

  void SetRepos(const std::string& repos) {
    std::shared_ptr<Link> old;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const std::string token = TQbNatsReposToken(repos);
      if (token != m_reposToken) {
        // Another repository's tools never heard of this sender's earlier
        // texts: they must not wait for them.
        m_senderId = RandomId();
        m_sequencer.Reset(m_senderId);
      }
      m_reposToken = token;
      m_allSubjects.Set(TQbNatsAllSubject(m_reposToken, 0));
      for (Route& route : m_routes) route.subjects.Set(TQbNatsToSubject(m_reposToken, route.token, 0));
      old = Resubscribe();
    }
    Dispose(std::move(old));
  }

  void SetState(int state) { m_state.store(state); }

  void SelectServer(const std::string& server) {
    std::string why;
    auto url = TQbNatsServerUrl(server, m_port, &why);
    std::shared_ptr<Link> old;
    std::uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closed) return;
      m_serverChosen = true;
      if (url && url == m_url && (m_link || m_connecting) && !m_refused) return;
      m_refused = false;
      old = Unlink();
      m_url = url;
      m_serverProblem = url ? std::string() : why;
      generation = ++m_serverGeneration;
      m_connecting = url.has_value();
    }
    if (!url) {
      DxdgTrace("tqb client: %s; the client stays inactive (no broadcast goes out or comes in)\n", why.c_str());
      DropQueued();
    }
    Dispose(std::move(old));
    if (!url) return;
    {
      std::lock_guard<std::mutex> lock(m_connectMutex);
      ++m_connectThreads;
    }
    std::thread(&NatsCore::Connect, shared_from_this(), *url, generation, nullptr).detach();
  }

  void Send(const CString& text, int kind, bool toAll) {
    if (m_state.load() != 0) return;
    // A text the caller gave up goes into the queue as it is, not copied.
    CString* given = TQbClientTakeGivenText(text);
    std::shared_ptr<const std::string> queued;
    bool toSelf = toAll;
    std::vector<Outgoing> out;
    std::shared_ptr<Link> inlineLink;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closed || m_refused) return;
      if (m_serverChosen && !m_url) {
        DxdgTrace("tqb client: a broadcast of %zu bytes was dropped: %s\n", text.str().size(),
                  m_serverProblem.c_str());
        return;
      }
      if (toAll) {
        out.push_back({m_allSubjects.For(kind), nullptr, m_sequencer.NextToAll(true), {}, {}});
      } else {
        out.reserve(m_routes.size());
        for (const Route& route : m_routes) {
          out.push_back({route.subjects.For(kind), nullptr, m_sequencer.NextToName(route.token, true),
                         route.header, {}});
          if (m_attached && route.token == m_identity->token) toSelf = true;
        }
      }
      if (m_durable)
        for (Outgoing& item : out) item.msgId = m_senderId + "-" + std::to_string(++m_msgCount);
      // Stamped and queued under one lock, so that the stamps go out in
      // the order they were given, whichever thread sends.
      if (!out.empty()) inlineLink = Enqueue(out, text.str(), given, &queued);
    }
    if (inlineLink) {
      // Nothing waits before these and the socket has room for them: written
      // here, they spare the host the hand-off to the writer, and the write
      // cannot block. m_writing holds everything else back meanwhile.
      for (const Outgoing& item : out) Publish(inlineLink->nc, item, text.str());
      inlineLink.reset();
      bool wake;
      {
        std::lock_guard<std::mutex> lock(m_outMutex);
        m_writing = false;
        // Waking the writer for nothing would cost the host a system call
        // and often its processor.
        wake = !m_out.empty() || m_waiting > 0;
      }
      if (wake) m_outCv.notify_all();
    }
    // The server does not echo a connection's own messages (NoEcho): the
    // sender's copy is handed over here, after the others' copies are on
    // their way. That spares the server a second delivery per broadcast,
    // which cost the receivers latency.
    if (toSelf) {
      if (given != nullptr && queued) {
        m_gate.Deliver(m_customer, CString(std::string_view(*queued)), kind, false);
      } else {
        m_gate.Deliver(m_customer, text, kind, false);
      }
    }
  }

  int Flush(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::uint64_t published = m_published.load();
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closed || m_refused || !m_url) return 0;
    }
    if (!WaitWritten(deadline)) return 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return 0;
      std::shared_ptr<Link> link;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closed || m_refused || !m_url) return 0;
        // In durable mode the subscription is the consumer on the stream.
        if (m_ready && (!m_durable || m_durableFallback || m_durableReady)) link = m_link;
      }
      if (link) {
        // A PING after the SUBs and PUBs: its PONG means the server has
        // handled all of them.
        natsStatus s = natsConnection_FlushTimeout(link->nc, left);
        // A refused publish or subscription is answered before the PONG,
        // but reported to OnError only later, on another thread: a tool
        // that leaves now would never say why.
        if (s == NATS_OK && LastStatus(link->nc) == NATS_NOT_PERMITTED) {
          Refused(link->nc, NATS_NOT_PERMITTED);
          return 0;
        }
        if (s == NATS_OK) {
          std::uint64_t confirmed = m_confirmed.load();
          while (confirmed < published && !m_confirmed.compare_exchange_weak(confirmed, published)) {
          }
          return 1;
        }
        if (s == NATS_TIMEOUT) return 0;
      }
      // Woken when the link becomes ready (or the client gives up), so a
      // tool that connects and flushes at once, as tqb send does, leaves as
      // soon as the server has answered; the short bound only covers a
      // change that is not signalled.
      std::unique_lock<std::mutex> lock(m_mutex);
      m_readyCv.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  void Shutdown() {
    // What the tool published goes to the server first, within a bound: a
    // host that broadcasts and exits at once must not lose the broadcast.
    // A client with nothing unconfirmed (or no server) goes at once.
    if (m_published.load() != m_confirmed.load()) Flush(kHandOverMs);
    m_gate.Close();
    m_order.Close();
    {
      std::lock_guard<std::mutex> lock(m_seqMutex);
      m_inProgress.clear();
    }
    m_seqCv.notify_all();
    std::shared_ptr<Link> link;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_closed = true;
      m_readyCv.notify_all();
      link = std::move(m_link);
      m_subAll = m_subTo = nullptr;
      m_subDurable = nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(m_outMutex);
      m_outClosed = true;
      m_writeLink.reset();
    }
    m_outCv.notify_all();
    {
      std::lock_guard<std::mutex> lock(g_registryMutex);
      Registry().erase(m_id);
    }
    // A writer stuck in a publish (a server throttling it) is left to
    // finish on its own; it holds its own reference to this core and the
    // connection.
    {
      std::unique_lock<std::mutex> lock(m_outMutex);
      const bool done =
          m_outCv.wait_for(lock, std::chrono::milliseconds(500), [this] { return m_writerDone; });
      lock.unlock();
      if (done && m_writer.joinable() && m_writer.get_id() != std::this_thread::get_id()) {
        m_writer.join();
      } else if (m_writer.joinable()) {
        m_writer.detach();
      }
    }
    Dispose(std::move(link));
    // A connect still under way would otherwise outlive the client, and a
    // host that returns from main right after destroying its service would
    // tear the process down under that thread. Connecting with retry returns
    // at once when the server is not up, so this waits long only for a host
    // that is slow to answer, and never longer than one connect attempt.
    std::unique_lock<std::mutex> lock(m_connectMutex);
    m_connectDone.wait_for(lock, std::chrono::milliseconds(kConnectTimeoutMs + 500),
                           [this] { return m_connectThreads == 0; });
  }

  void HandleMessage(natsMsg* msg) {
    if (m_durable) {
      if (const std::uint64_t seq = TQbDurableSequence(msg)) {
        HandleStreamMessage(msg, seq);
        return;
      }
    }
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
    if (stamped && !m_order.WaitTurn(stamp, ownToken))
      DxdgTrace("tqb client: a text of sender %s came before an earlier one that did not follow in time\n",
                stamp.sender.c_str());
    if (m_state.load() == 0) m_gate.Deliver(m_customer, std::move(text), kind);
    if (stamped) m_order.Done(stamp, ownToken);
  }

  // Closed by the library, not by us: with reconnects for ever, that is
  // every server refusing this tool (libnats gives up on a server after an
  // authorization violation or a failed TLS handshake). The client then stays
  // inactive, with one message, until its server is selected again.
  // libnats (3.4) also gives up for good on a first connect that got past the
  // TCP connect and then ran into the connect timeout (a loaded machine, a
  // server that answers late), without saying why: that is no refusal, and a
  // new connection is made after the reconnect wait.
  void Closed(natsConnection* nc) {
    std::string url, security;
    std::shared_ptr<Link> late;
    std::uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_link || nc != m_link->nc || m_closed || m_refused) return;
      url = m_url.value_or("");
      if (!m_ready && m_firstConnectTimedOut && m_url) {
        late = Unlink();
        m_connecting = true;
        generation = m_serverGeneration;
      } else {
        m_refused = true;
        m_readyCv.notify_all();
        security = m_security;
      }
    }
    if (late) {
      DxdgTrace("tqb client: the notifier %s did not answer within %lld ms; connecting again\n", url.c_str(),
                static_cast<long long>(kConnectTimeoutMs));
      {
        std::lock_guard<std::mutex> lock(m_connectMutex);
        ++m_connectThreads;
      }
      std::thread(&NatsCore::Connect, shared_from_this(), url, generation, std::move(late)).detach();
      return;
    }
    TQbNatsReport(TQbNatsRefusedText(url, security));
  }

  // The server refused a subscription or a publish: credentials of another
  // repository. Going on would report broadcasts as sent that no one gets.
  void Refused(natsConnection* nc, natsStatus status) {
    if (status != NATS_NOT_PERMITTED) return;
    std::string url;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_link || nc != m_link->nc || m_closed || m_refused) return;
      m_refused = true;
      m_readyCv.notify_all();
      url = m_url.value_or("");
    }
    // Not the connection's error text: libnats keeps writing it on its
    // reader thread, and a second refusal may be arriving meanwhile.
    TQbNatsReport("the notifier " + url +
                  " does not let this tool's credentials use its repository's subjects (permissions violation): "
                  "they belong to another repository; no broadcast goes out or comes in until the server is "
                  "selected again");
  }

  void Reconnected(natsConnection* nc) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_durable || m_durableFallback || m_closed || !m_link || m_link->nc != nc) return;
    // The server may have lost the consumer (a restart): a new one starts
    // right after the last text delivered.
    m_durableReady = false;
    StartDurableSubscribe();
  }

  void Disconnected(natsConnection* nc) {
    std::lock_guard<std::mutex> lock(m_outMutex);
    if (m_writeLink && m_writeLink->nc == nc) m_writeLink->fd = -1;
  }

  // The text a message carries, whole: its own bytes, or, for the last part
  // of a text sent in parts, the reassembled text (false for a part that
  // does not complete one). held lets go of the message as soon as it is no
  // longer needed.
  bool TakeText(std::unique_ptr<natsMsg, void (*)(natsMsg*)>& held, CString* text) {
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

  // A text from the stream (durable mode): each sequence once, in order;
  // texts to other names and the tool's own are passed over.
  void HandleStreamMessage(natsMsg* msg, std::uint64_t seq) {
    std::unique_ptr<natsMsg, void (*)(natsMsg*)> held(msg, natsMsg_Destroy);
    {
      std::unique_lock<std::mutex> lock(m_seqMutex);
      if (seq <= m_lastSeq) return;  // delivered already (an older consumer, a repeat)
      m_lastSeq = seq;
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
    const char* value = nullptr;
    if (natsMsgHeader_Get(msg, kTQbDurableMsgIdHeader, &value) == NATS_OK && value != nullptr &&
        std::strncmp(value, senderPrefix.c_str(), senderPrefix.size()) == 0)
      return;  // this tool's own: its window had it inside the broadcast
    if (natsMsgHeader_Get(msg, kTQbNatsToHeader, &value) == NATS_OK && value != nullptr && own->header != value)
      return;
    const int kind = TQbNatsKindOfSubject(subject);
    CString text;
    if (!TakeText(held, &text)) return;
    if (m_state.load() == 0) m_gate.Deliver(m_customer, std::move(text), kind);
  }

  void Connected(natsConnection* nc) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!m_link || m_link->nc != nc) return;
      MarkReady();
    }
    m_outCv.notify_all();
  }

 private:
  // Runs on its own thread; nothing of the host waits for it.
  // late: the connection libnats gave up after the server did not answer in
  // time (Closed); it goes here, and the new one follows the reconnect wait.
  static void Connect(std::shared_ptr<NatsCore> self, std::string url, std::uint64_t generation,
                      std::shared_ptr<Link> late) {
    struct Done {
      NatsCore* core;
      ~Done() {
        std::lock_guard<std::mutex> lock(core->m_connectMutex);
        if (--core->m_connectThreads == 0) core->m_connectDone.notify_all();
      }
    } done{self.get()};
    if (late) {
      late.reset();
      std::unique_lock<std::mutex> lock(self->m_mutex);
      if (self->m_readyCv.wait_for(lock, std::chrono::milliseconds(kReconnectWaitMs), [&] {
            return self->m_closed || generation != self->m_serverGeneration;
          }))
        return;
    }
    natsConnection* nc = nullptr;
    std::string refused, security;
    bool timedOut = false;
    if (natsOptions* opts = MakeOptions(url, self->Closure(), &refused, &security)) {
      const auto started = Clock::now();
      natsStatus s = refused.empty() ? natsConnection_Connect(&nc, opts) : NATS_ERR;
      // The first attempt is made in the call; one that ended only at the
      // connect timeout had no answer from the server, refusal or other.
      timedOut = Clock::now() - started >= std::chrono::milliseconds(kConnectTimeoutMs);
      if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
        nc = nullptr;
        // Retrying for ever, only what no retry can mend ends here.
        if (refused.empty()) {
          const char* last = nats_GetLastError(nullptr);
          refused = std::string(natsStatus_GetText(s)) + (last != nullptr && *last != '\0' ? std::string(" (") + last + ")" : "");
        }
      }
      natsOptions_Destroy(opts);
    }
    auto link = std::make_shared<Link>();
    link->nc = nc;
    bool ready = false, stale = false, closed = false;
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      stale = self->m_closed || generation != self->m_serverGeneration;
      if (!stale) {
        self->m_connecting = false;
        self->m_refused = !refused.empty();
        self->m_security = security;
        self->m_firstConnectTimedOut = timedOut;
        if (nc != nullptr) {
          self->m_link = link;
          // No subscription is left from an earlier connection: SelectServer
          // took them.
          self->Resubscribe();
          if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) self->MarkReady();
          ready = self->m_ready;
          // Refused before OnClosed could find it ours.
          closed = natsConnection_IsClosed(nc);
          link.reset();
        }
      }
    }
    if (ready) self->m_outCv.notify_all();
    if (!stale) {
      if (!refused.empty()) TQbNatsReport("cannot connect to the notifier " + url + ": " + refused);
      if (closed) self->Closed(nc);
      return;
    }
    // Superseded by a later SelectServer, or the client has gone: link
    // still holds the connection and takes it down here.
  }

  // REQUIRES: m_mutex held.
  void StartDurableSubscribe() {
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
  static void DurableSubscribe(std::shared_ptr<NatsCore> self, std::shared_ptr<Link> link, std::uint64_t generation) {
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
    auto giveUp = Clock::now() + std::chrono::seconds(3);
    auto pause = std::chrono::milliseconds(250);
    bool waitSaid = false;
    for (;;) {
      if (!current()) break;
      std::uint64_t start;
      bool known;
      {
        std::lock_guard<std::mutex> lock(self->m_seqMutex);
        known = self->m_seqKnown;
        start = self->m_lastSeq + 1;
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
          if (!self->m_seqKnown) {
            self->m_lastSeq = std::max(self->m_lastSeq, last);
            self->m_seqKnown = true;
          }
          start = self->m_lastSeq + 1;
        }
      }
      if (why.empty()) why = TQbDurableSubscribe(&sub, js, token, start, OnMessage, self->Closure());
      if (why.empty()) break;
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

  // REQUIRES: m_mutex held.
  void MarkReady() {
    if (m_ready || !m_link) return;
    if (natsConnection_GetMaxPayload(m_link->nc) <= 0) return;
    m_ready = true;
    m_readyCv.notify_all();
    std::lock_guard<std::mutex> lock(m_outMutex);
    m_writeLink = m_link;
  }

  // Queues the texts, or, when nothing is waiting or being written and the
  // connection's socket has room for them, returns the link to write them
  // on at once (m_writing then set). Dropped, and traced, when the queue is
  // full. REQUIRES: m_mutex held (m_outMutex is taken inside it).
  // text moves into the queue when it is given (the caller gave it up);
  // *queued is then the queue's copy.
  std::shared_ptr<Link> Enqueue(std::vector<Outgoing>& items, const std::string& text, CString* given,
                                std::shared_ptr<const std::string>* queued) {
    std::size_t bytes = 0;
    for (const auto& item : items) bytes += OutgoingBytes(item, text);
    std::size_t waiting = 0;
    {
      std::lock_guard<std::mutex> lock(m_outMutex);
      m_published.fetch_add(1);
      // In durable mode a publish waits for the server's acknowledgement:
      // never on the host's thread.
      if (!m_durable && m_out.empty() && !m_writing && m_writeLink && InlineFits(*m_writeLink, bytes)) {
        m_writing = true;
        return m_writeLink;
      }
      waiting = m_outBytes;
      if (m_outBytes + bytes <= kMaxQueued) {
        // The caller's text is theirs again once Send returns.
        auto copy = given != nullptr ? std::make_shared<const std::string>(given->Release())
                                     : std::make_shared<const std::string>(text);
        *queued = copy;
        m_outBytes += bytes;
        for (auto& item : items) {
          item.text = copy;
          m_out.push_back(std::move(item));
        }
        items.clear();
      }
    }
    if (items.empty()) {
      m_outCv.notify_all();
      return nullptr;
    }
    // Never waited for: the host's thread goes on, and the trace says what
    // was lost.
    DxdgTrace("tqb client: a broadcast of %zu bytes could not go out: %zu bytes are still waiting for the "
              "notification server\n",
              text.size(), waiting);
    items.clear();
    return nullptr;
  }

  // true when a write of bytes (and the protocol around them) fits into
  // what the connection's socket can take now, so that it cannot block.
  // Not knowing the socket (not found yet, or replaced by a reconnect) is a
  // no. REQUIRES: m_outMutex held.
  static bool InlineFits(Link& link, std::size_t bytes) {
    // The kernel counts its own overhead against the buffer (it reports
    // twice what it grants the data): half of it, less what is queued,
    // with room for what the library writes besides (pings, subscriptions).
    const std::size_t need = bytes + 4096;
    // A system call per broadcast costs it about a microsecond: while the
    // bound from the last look leaves room, it is taken as the answer, and
    // the kernel is asked again every 16th time all the same.
    ++link.checks;
    if (link.fd >= 0 && link.capacity > 0 && link.checks % 16 != 0 &&
        link.queuedAtCheck + link.writtenSinceCheck + need <= static_cast<std::size_t>(link.capacity) / 2) {
      link.writtenSinceCheck += bytes;
      return true;
    }
    if (link.fd < 0 && !FindSocket(link)) return false;
    int queued = 0;
    if (::ioctl(link.fd, SIOCOUTQ, &queued) != 0 || queued < 0) return false;
    link.queuedAtCheck = static_cast<std::size_t>(queued);
    link.writtenSinceCheck = 0;
    // The buffer's size changes only as the kernel tunes it: read again now
    // and then, not on every broadcast.
    if (link.capacity == 0 || link.checks % 128 == 0) {
      socklen_t length = sizeof link.capacity;
      if (::getsockopt(link.fd, SOL_SOCKET, SO_SNDBUF, &link.capacity, &length) != 0) link.capacity = 0;
    }
    if (link.queuedAtCheck + need > static_cast<std::size_t>(link.capacity) / 2) return false;
    link.writtenSinceCheck = bytes;
    return true;
  }

  // What a text costs the socket: its bytes, and the protocol line and
  // headers that carry it.
  static std::size_t OutgoingBytes(const Outgoing& item, const std::string& text) {
    return text.size() + item.subject.size() + item.stamp.size() + item.toHeader.size() + 64;
  }

  static int PortOf(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
    return -1;
  }

  // The library does not hand out its socket: it is the connected socket of
  // this process whose local port is the connection's. Looked for at most
  // once a second per connection.
  static bool FindSocket(Link& link) {
    link.fd = -1;
    const auto now = Clock::now();
    if (now < link.nextSearch) return false;
    link.nextSearch = now + std::chrono::seconds(1);
    char* ip = nullptr;
    int port = 0;
    if (natsConnection_GetLocalIPAndPort(link.nc, &ip, &port) != NATS_OK) return false;
    std::free(ip);
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
      struct stat st {};
      if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      sockaddr_storage addr{};
      socklen_t length = sizeof addr;
      if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
          PortOf(addr) != port)
        continue;
      sockaddr_storage peer{};
      length = sizeof peer;
      if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
      link.fd = static_cast<int>(fd);
      link.capacity = 0;
      break;
    }
    ::closedir(dir);
    return link.fd >= 0;
  }

  void DropQueued() {
    std::size_t dropped = 0;
    {
      std::lock_guard<std::mutex> lock(m_outMutex);
      dropped = m_out.size();
      m_out.clear();
      m_outBytes = 0;
    }
    m_outCv.notify_all();
    if (dropped != 0) DxdgTrace("tqb client: %zu broadcasts waiting for a server were dropped\n", dropped);
  }

  // Until the queue is empty and the writer has handed its last batch to
  // the library, or the deadline.
  bool WaitWritten(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_outMutex);
    ++m_waiting;
    const bool written =
        m_outCv.wait_until(lock, deadline, [this] { return (m_out.empty() && !m_writing) || m_outClosed; }) &&
        !m_outClosed;
    --m_waiting;
    return written;
  }

  // The writer: publishes the queue in order once a connection is ready.
  static void WriterLoop(std::shared_ptr<NatsCore> self) {
    std::deque<Outgoing> batch;
    std::unique_lock<std::mutex> lock(self->m_outMutex);
    for (;;) {
      self->m_outCv.wait(lock, [&] {
        return self->m_outClosed || (!self->m_out.empty() && !self->m_writing && self->m_writeLink);
      });
      if (self->m_outClosed) break;
      std::shared_ptr<Link> link = self->m_writeLink;
      batch.swap(self->m_out);
      self->m_writing = true;
      lock.unlock();
      std::size_t bytes = 0;
      for (const Outgoing& item : batch) {
        bytes += OutgoingBytes(item, *item.text);
        self->Publish(link->nc, item, *item.text);
      }
      batch.clear();
      lock.lock();
      link->writtenSinceCheck += bytes;
      link.reset();
      self->m_outBytes -= bytes;
      self->m_writing = false;
      self->m_outCv.notify_all();
    }
    self->m_writerDone = true;
    self->m_outCv.notify_all();
  }

  // On the writer thread, or on a sender's while it holds m_writing.
  void Publish(natsConnection* nc, const Outgoing& item, const std::string& text) {
    const int64_t maxPayload = std::min(natsConnection_GetMaxPayload(nc), kLargestMessage);
    // The stamp travels as the reply subject, which costs nothing to write
    // or read; a header (about three times the cost of a plain publish in
    // the library) only when it is too long for one, or another header
    // goes along anyway.
    const char* reply =
        item.stamp.size() <= kTQbSeqReplyPrefix.size() + kMaxReplyStamp ? item.stamp.c_str() : nullptr;
    bool durable = false;
    if (m_durable) {
      std::lock_guard<std::mutex> lock(m_mutex);
      durable = !m_durableFallback;
    }
    auto publish = [&](const char* data, std::size_t length, const TQbPartHeader* part) {
      if (durable) return PublishDurable(nc, item, data, length, part);
      natsStatus s;
      if (part == nullptr && item.toHeader.empty() && reply != nullptr) {
        s = natsConnection_PublishRequest(nc, item.subject.c_str(), reply, data, static_cast<int>(length));
      } else {
        natsMsg* msg = nullptr;
        if (natsMsg_Create(&msg, item.subject.c_str(), reply, data, static_cast<int>(length)) != NATS_OK)
          return false;
        if (reply == nullptr) natsMsgHeader_Set(msg, kTQbSeqHeader, TQbSeqReplyAsStamp(item.stamp).c_str());
        if (!item.toHeader.empty()) natsMsgHeader_Set(msg, kTQbNatsToHeader, item.toHeader.c_str());
        if (part != nullptr) natsMsgHeader_Set(msg, kTQbPartHeader, TQbFormatPartHeader(*part).c_str());
        s = natsConnection_PublishMsg(nc, msg);
        natsMsg_Destroy(msg);
      }
      if (s != NATS_OK)
        DxdgTrace("tqb client: a broadcast of %zu bytes could not go out: %s\n", text.size(), natsStatus_GetText(s));
      return s == NATS_OK;
    };
    // Headers count against the maximum payload; room for them is kept.
    const std::size_t headerRoom = 256 + item.stamp.size() + item.toHeader.size();
    if (maxPayload > 0 && text.size() + headerRoom <= static_cast<std::size_t>(maxPayload)) {
      publish(text.data(), text.size(), nullptr);
      return;
    }
    TQbPartHeader h;
    h.id = m_partIdPrefix + std::to_string(++m_partSequence);
    h.total = text.size();
    const int64_t room = maxPayload - static_cast<int64_t>(item.stamp.size() + item.toHeader.size());
    h.partSize = TQbPartSizeFor(room > 1024 ? room : 1024);
    h.count = (h.total + h.partSize - 1) / h.partSize;
    for (h.index = 0; h.index < h.count; ++h.index) {
      const std::size_t offset = static_cast<std::size_t>(h.index * h.partSize);
      const std::size_t length = std::min<std::size_t>(h.partSize, text.size() - offset);
      if (!publish(text.data() + offset, length, &h)) return;  // the rest could not complete the text
    }
  }

  // Durable mode, on the writer thread: a publish the stream acknowledged,
  // tried again (with the same message id) until it is, the client goes, or
  // its server is replaced.
  bool PublishDurable(natsConnection* nc, const Outgoing& item, const char* data, std::size_t length,
                      const TQbPartHeader* part) {
    std::shared_ptr<Link> link;
    {
      std::lock_guard<std::mutex> lock(m_outMutex);
      link = m_writeLink;
    }
    if (!link || link->nc != nc) return false;
    if (link->js == nullptr && natsConnection_JetStream(&link->js, nc, nullptr) != NATS_OK) return false;
    const std::string msgId = part != nullptr ? item.msgId + "-" + std::to_string(part->index) : item.msgId;
    // The stream's consumers read the stamp from its header.
    const std::string header = TQbSeqReplyAsStamp(item.stamp);
    for (int attempt = 0;; ++attempt) {
      natsMsg* msg = nullptr;
      if (natsMsg_Create(&msg, item.subject.c_str(), nullptr, data, static_cast<int>(length)) != NATS_OK) return false;
      natsMsgHeader_Set(msg, kTQbSeqHeader, header.c_str());
      if (!item.toHeader.empty()) natsMsgHeader_Set(msg, kTQbNatsToHeader, item.toHeader.c_str());
      if (part != nullptr) natsMsgHeader_Set(msg, kTQbPartHeader, TQbFormatPartHeader(*part).c_str());
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MsgId = msgId.c_str();
      po.MaxWait = 2000;
      jsPubAck* ack = nullptr;
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus s = js_PublishMsg(&ack, link->js, msg, &po, &code);
      natsMsg_Destroy(msg);
      if (ack != nullptr) jsPubAck_Destroy(ack);
      if (s == NATS_OK) return true;
      if (attempt == 0)
        DxdgTrace("tqb client: the stream did not acknowledge a broadcast (%s); trying again\n", natsStatus_GetText(s));
      {
        std::unique_lock<std::mutex> lock(m_outMutex);
        if (m_outClosed || m_writeLink != link) return false;
        m_outCv.wait_for(lock, std::chrono::milliseconds(250), [&] { return m_outClosed || m_writeLink != link; });
        if (m_outClosed || m_writeLink != link) return false;
      }
    }
  }

  // Subscribes to the subjects of the current repository and name. Returns
  // the subscriptions it replaced, in a link of their own, for the caller
  // to destroy once it has let go of m_mutex (a delivery thread may be
  // waiting for that mutex).
  // REQUIRES: m_mutex held.
  std::shared_ptr<Link> Resubscribe() {
    auto old = std::make_shared<Link>();
    if (!m_link) return old;
    if (m_durable && !m_durableFallback) {
      // The consumer is made on a thread of its own: making it asks the
      // server, and m_mutex is one a host's Send takes.
      if (m_durableToken != m_reposToken || !m_subDurable) {
        if (m_durableToken != m_reposToken) {
          std::lock_guard<std::mutex> lock(m_seqMutex);
          m_lastSeq = 0;
          m_seqKnown = false;
        }
        m_durableToken = m_reposToken;
        StartDurableSubscribe();
      }
      return old;
    }
    const std::string all = TQbNatsAllWildcard(m_reposToken);
    const std::string to = m_attached ? TQbNatsToWildcard(m_reposToken, m_identity->token) : std::string();
    Subscribe(&m_subAll, &m_subAllSubject, all, old.get());
    Subscribe(&m_subTo, &m_subToSubject, to, old.get());
    return old;
  }

  // REQUIRES: m_mutex held, m_link set.
  void Subscribe(natsSubscription** sub, std::string* current, const std::string& subject, Link* old) {
    if (*sub != nullptr && *current == subject) return;
    if (*sub != nullptr) {
      auto& subs = m_link->subs;
      subs.erase(std::remove(subs.begin(), subs.end(), *sub), subs.end());
      old->subs.push_back(*sub);
    }
    *sub = nullptr;
    current->clear();
    if (subject.empty()) return;
    auto* ref = new SubscriptionRef{weak_from_this()};
    if (natsConnection_Subscribe(sub, m_link->nc, subject.c_str(), OnSubscriptionMessage, ref) == NATS_OK) {
      // Set before anything can close the subscription: m_mutex is held,
      // and only this client unsubscribes. Should it fail, ref is left to
      // the process rather than freed under a delivery.
      natsSubscription_SetOnCompleteCB(*sub, OnSubscriptionComplete, ref);
      *current = subject;
      m_link->subs.push_back(*sub);
    } else {
      delete ref;
      *sub = nullptr;
    }
  }

  // The connection and what was subscribed on it, taken off the client.
  // REQUIRES: m_mutex held (m_outMutex is taken inside it).
  std::shared_ptr<Link> Unlink() {
    std::shared_ptr<Link> old = std::move(m_link);
    m_subAll = m_subTo = nullptr;
    m_subAllSubject.clear();
    m_subToSubject.clear();
    m_ready = false;
    m_subDurable = nullptr;
    m_durableReady = false;
    ++m_durableGeneration;
    std::lock_guard<std::mutex> outLock(m_outMutex);
    m_writeLink.reset();
    return old;
  }

  void Dispose(std::shared_ptr<Link> link) {
    if (!link || (link->nc == nullptr && link->subs.empty())) return;
    // On a delivery thread (OnReceive destroying its own client) the
    // connection is taken down elsewhere: its delivery thread is the one
    // running here.
    if (m_gate.OnDeliveryThread()) {
      std::thread([l = std::move(link)]() mutable { l.reset(); }).detach();
    } else {
      link.reset();
    }
  }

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
  std::string m_security;  // what the connection authenticates with, for messages
  std::shared_ptr<Link> m_link;
  bool m_ready = false;  // connected once: the maximum payload is known
  bool m_firstConnectTimedOut = false;  // the link's first attempt: no answer within the connect timeout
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

  // Stream sequences in durable mode: the last one claimed for delivery,
  // and those being delivered (a later one waits for the earlier ones).
  TQbRecentIds m_recentIds;  // of durable publishes received on plain delivery
  std::mutex m_seqMutex;
  std::condition_variable m_seqCv;
  std::uint64_t m_lastSeq = 0;
  // m_lastSeq is where the tool's consumers start from (after it), once the
  // first consumer was made: the stream's last sequence then, or the last
  // text delivered.
  bool m_seqKnown = false;
  std::set<std::uint64_t> m_inProgress;

  // Connect threads still running (they hold a reference to this core).
  std::mutex m_connectMutex;
  std::condition_variable m_connectDone;
  int m_connectThreads = 0;
};

void OnMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  if (auto core = FindCore(closure)) {
    core->HandleMessage(msg);
  } else {
    natsMsg_Destroy(msg);
  }
}

void OnSubscriptionMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  if (auto core = static_cast<const SubscriptionRef*>(closure)->core.lock()) {
    core->HandleMessage(msg);
  } else {
    natsMsg_Destroy(msg);
  }
}

void OnConnected(natsConnection* nc, void* closure) {
  if (auto core = FindCore(closure)) core->Connected(nc);
}

void OnDisconnected(natsConnection* nc, void* closure) {
  if (auto core = FindCore(closure)) core->Disconnected(nc);
}

void OnReconnected(natsConnection* nc, void* closure) {
  if (auto core = FindCore(closure)) core->Reconnected(nc);
}

void OnClosed(natsConnection* nc, void* closure) {
  if (auto core = FindCore(closure)) core->Closed(nc);
}

void OnError(natsConnection* nc, natsSubscription*, natsStatus status, void* closure) {
  if (auto core = FindCore(closure)) core->Refused(nc, status);
}

class NatsTransport final : public TQbTransport {
 public:
  explicit NatsTransport(std::shared_ptr<NatsCore> core) : m_core(std::move(core)) {}

  void Attach(const std::string&, const std::string& appName) override { m_core->Attach(appName); }
  void AddTarget(const std::string& name) override { m_core->AddTarget(name); }
  void DelTarget(const std::string& name) override { m_core->DelTarget(name); }
  void SetRepos(const std::string& repos) override { m_core->SetRepos(repos); }
  void SelectServer(const std::string& server) override { m_core->SelectServer(server); }
  void SetState(int state) override { m_core->SetState(state); }
  void Notify(const CString& text, int kind) override { m_core->Send(text, kind, false); }
  void NotifyAll(const CString& text, int kind) override { m_core->Send(text, kind, true); }
  int Flush(int timeoutMs) override { return m_core->Flush(timeoutMs); }
  void Shutdown() override { m_core->Shutdown(); }

 private:
  std::shared_ptr<NatsCore> m_core;
};

}  // namespace

std::unique_ptr<TQbTransport> TQbMakeNatsTransport(CTQbClientCustomer* customer, int port) {
  // Opened on the host's thread before any connect starts, and closed at
  // exit once every client has gone (nats_library.h).
  const natsStatus opened = TQbNatsOpenLibrary([] {
    std::lock_guard<std::mutex> lock(g_registryMutex);
    return Registry().empty();
  });
  if (opened != NATS_OK) return nullptr;
  auto core = std::make_shared<NatsCore>(customer, port);
  core->Register();
  core->Start();
  return std::make_unique<NatsTransport>(std::move(core));
}
