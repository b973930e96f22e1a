// The NATS transport: the connection's life.
//
// Connecting happens on a short-lived thread of its own, so a host thread
// never waits for a name lookup or an unreachable host. A server text that
// is not a usable host and port leaves the client without a server: it
// sends and receives nothing, and says so in a trace. Once connected, the
// library reconnects for ever and buffers what is published meanwhile (its
// reconnect buffer). Only a server's own refusal (an authorization error
// for the credentials, a permissions violation for the repository's
// subjects), or credentials and TLS settings that cannot be used at all,
// leave the client inactive, with one message, until its server is selected
// again; a server that is down, hung, breaks off or closes a connection
// before it is ready, or fails the TLS check, is tried again, and what
// happened is traced (or, for TLS, said on standard error) once per cause. The subscriptions live on the
// connection (a Link): a new repository or name replaces them, and a new
// server replaces the connection with them. Whoever lets go of a link's last
// reference takes it down, never on the delivery thread it would wait for.
#include <nats/nats.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/client/nats/nats_auth.h"
#include "platform/client/nats/nats_core.h"
#include "platform/client/nats/nats_presence.h"
#include "platform/diag/diagnostics.h"

namespace tqbnats {

namespace {

// The server's own word for credentials it does not take: nats-server
// answers "-ERR 'Authorization Violation'" (also for an unknown NKey or
// JWT), which libnats reports as an authentication failure.
bool IsAuthorizationError(natsStatus s, const std::string& last) {
  if (s == NATS_CONNECTION_AUTH_FAILED) return true;
  std::string lower(last);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("authorization violation") != std::string::npos ||
         lower.find("authentication") != std::string::npos;
}

// What a failed connect attempt met, in words a person can act on.
std::string ConnectFailure(natsStatus s, const std::string& last) {
  std::string what;
  switch (s) {
    case NATS_NO_SERVER:
      what = "it does not take connections";
      break;
    case NATS_TIMEOUT:
      what = "it did not answer within " + std::to_string(kConnectTimeoutMs) + " ms";
      break;
    case NATS_IO_ERROR:
      what = "it broke off the connection";
      break;
    case NATS_CONNECTION_CLOSED:
      what = "it closed the connection before it was ready";
      break;
    case NATS_SSL_ERROR:
      what = "its certificate failed the TLS check (not signed by the CA given, or not naming the server's host)";
      break;
    case NATS_SECURE_CONNECTION_REQUIRED:
      what = "it demands TLS (TQB_NOTIFIER_CA)";
      break;
    case NATS_SECURE_CONNECTION_WANTED:
      what = "it does not offer the TLS this tool asks for";
      break;
    case NATS_PROTOCOL_ERROR:
      // A handshake whose answer was an end of stream: libnats reads it as
      // an empty line where it expected its PONG.
      if (last.find("got ''") != std::string::npos) return "it broke off the connection";
      what = natsStatus_GetText(s);
      break;
    default:
      what = natsStatus_GetText(s);
  }
  // libnats puts where in its sources the error arose before its text.
  std::string detail = last;
  if (detail.size() > 1 && detail[0] == '(') {
    const auto end = detail.find("): ");
    if (end != std::string::npos) detail.erase(0, end + 3);
  }
  if (!detail.empty() && detail != natsStatus_GetText(s)) what += ": " + detail;
  return what;
}

// The one refusal: the server's authorization error (cause says it).
std::string RefusalText(const std::string& url, const std::string& security, const std::string& cause) {
  return "the notifier " + url + " did not accept this tool (" + security + "): it refused the credentials (" +
         cause + "); no broadcast goes out or comes in until the server is selected again";
}

}  // namespace

// The options of every connection a client makes, in one place. *refused:
// why the credentials or TLS settings cannot be used (no connection is then
// made); *security: what the connection authenticates with, for messages.
natsOptions* MakeOptions(const std::string& url, const TQbNotifierCredentials& credentials, void* closure,
                         std::string* refused, std::string* security) {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return nullptr;
  natsOptions_SetURL(opts, url.c_str());
  *refused = TQbNatsSecureOptions(opts, url, credentials, security);
  natsOptions_SetClosedCB(opts, OnClosed, closure);
  natsOptions_SetErrorHandler(opts, OnError, closure);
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

void NatsCore::SelectServer(const std::string& server) {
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

// Runs on its own thread; nothing of the host waits for it.
// late: a connection libnats closed without a refusal (Closed); it goes
// here, and the new one follows the reconnect wait.
void NatsCore::Connect(std::shared_ptr<NatsCore> self, std::string url, std::uint64_t generation,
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
  std::string refused, security, said;
  // Until the first connection the attempts are made here, one at a time,
  // so that each failure's cause is known: libnats's own retry of a first
  // connect gives up for good on a server that broke off the handshake (a
  // hung server killed meanwhile) as on one that refused the credentials,
  // and says only that no server is left. Only an authorization error ends
  // the attempts; once connected, libnats reconnects for ever.
  const TQbNotifierCredentials credentials = [&] {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    return self->m_credentials;
  }();
  natsOptions* opts = MakeOptions(url, credentials, self->Closure(), &refused, &security);
  if (!refused.empty()) {
    // The credentials or TLS settings cannot be used: no attempt mends that.
    refused = "cannot connect to the notifier " + url + ": " + refused;
  }
  for (bool first = true; opts != nullptr && refused.empty(); first = false) {
    if (!first) {
      std::unique_lock<std::mutex> lock(self->m_mutex);
      if (self->m_readyCv.wait_for(lock, std::chrono::milliseconds(kReconnectWaitMs), [&] {
            return self->m_closed || generation != self->m_serverGeneration;
          })) {
        lock.unlock();
        natsOptions_Destroy(opts);
        return;
      }
    }
    const natsStatus s = natsConnection_Connect(&nc, opts);
    if (s == NATS_OK) break;
    nc = nullptr;
    const char* last = nats_GetLastError(nullptr);
    const std::string cause = ConnectFailure(s, last != nullptr ? last : "");
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_connectProblem = cause;
    }
    if (IsAuthorizationError(s, last != nullptr ? last : "")) {
      refused = RefusalText(url, security, cause);
      break;
    }
    if (cause == said) continue;
    said = cause;
    // Said once per cause. A server not up yet is usual at a desktop's
    // start: only traced; what a person has to mend goes to standard error.
    const std::string text = "the notifier " + url + " cannot be used yet (" + cause + "); trying again";
    if (s == NATS_NO_SERVER || s == NATS_TIMEOUT || s == NATS_IO_ERROR || s == NATS_CONNECTION_CLOSED) {
      DxdgTrace("tqb client: %s\n", text.c_str());
    } else {
      TQbNatsReport(text);
    }
  }
  if (opts != nullptr) natsOptions_Destroy(opts);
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
    if (!refused.empty()) TQbNatsReport(refused);
    if (closed) self->Closed(nc);
    return;
  }
  // Superseded by a later SelectServer, or the client has gone: link
  // still holds the connection and takes it down here.
}

// REQUIRES: m_mutex held.
void NatsCore::MarkReady() {
  if (m_ready || !m_link) return;
  if (natsConnection_GetMaxPayload(m_link->nc) <= 0) return;
  m_ready = true;
  m_readyCv.notify_all();
  if (m_linkListener) m_linkListener();
  std::lock_guard<std::mutex> lock(m_outMutex);
  m_writeLink = m_link;
}

// Closed by the library, not by us. Once connected, with reconnects for
// ever, libnats closes a connection when a server answers with an
// authorization error (its credentials no longer taken); that alone is a
// refusal: the client then stays inactive, with one message naming the
// server's answer, until its server is selected again. Any other close (a
// connection the library gave up for a reason of its own, with no answer
// from the server that refuses anything) is no refusal: it is traced with
// its cause and a new connection is made after the reconnect wait.
// Before the first connection Connect makes the attempts itself.
void NatsCore::Closed(natsConnection* nc) {
  std::string url, security;
  std::shared_ptr<Link> late;
  std::uint64_t generation = 0;
  const char* lastText = nullptr;
  const natsStatus status = natsConnection_GetLastError(nc, &lastText);
  const std::string last = lastText != nullptr ? lastText : "";
  const bool refusal = IsAuthorizationError(status, last);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_link || nc != m_link->nc || m_closed || m_refused) return;
    url = m_url.value_or("");
    if (!refusal && m_url) {
      late = Unlink();
      m_connecting = true;
      generation = m_serverGeneration;
    } else {
      m_refused = true;
      m_readyCv.notify_all();
      security = m_security;
    }
  }
  const std::string cause = status == NATS_OK && last.empty() ? "no reason given" : ConnectFailure(status, last);
  if (late) {
    DxdgTrace("tqb client: the notifier %s: the connection was closed (%s); connecting again\n", url.c_str(),
              cause.c_str());
    {
      std::lock_guard<std::mutex> lock(m_connectMutex);
      ++m_connectThreads;
    }
    std::thread(&NatsCore::Connect, shared_from_this(), url, generation, std::move(late)).detach();
    return;
  }
  TQbNatsReport(RefusalText(url, security, cause));
}

// The server refused a subscription or a publish: credentials of another
// repository. Going on would report broadcasts as sent that no one gets.
void NatsCore::Refused(natsConnection* nc, natsStatus status) {
  if (status != NATS_NOT_PERMITTED) return;
  // The look at the stream before a durable consumer is made (nats_receive.cpp)
  // is optional: a notifier that does not allow it leaves the tool as it was.
  // The connection's error text is read once: libnats may be writing the
  // next one on its reader thread.
  const char* text = nullptr;
  const std::string last =
      natsConnection_GetLastError(nc, &text) != NATS_OK && text != nullptr ? std::string(text) : std::string();
  if (last.find(kTQbDurableMsgGetPrefix) != std::string::npos) {
    m_streamAskRefused = true;
    return;
  }
  // Nor is presence (nats_presence.h): a notifier that does not allow its
  // subjects leaves the broadcasts as they were, and only presence is mute.
  if (last.find(kTQbPresencePrefix) != std::string::npos) return;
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

void NatsCore::Reconnected(natsConnection* nc) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_durable || m_durableFallback || m_closed || !m_link || m_link->nc != nc) return;
  // The server may have lost the consumer (a restart): a new one starts
  // right after the last text delivered.
  m_durableReady = false;
  StartDurableSubscribe();
}

// The durable consumer went silent while the connection stayed up: in a
// cluster, the member that held it died. The library makes it anew under
// the same name, which a key's consumers have (nats_durable.h), and the
// cluster refuses that name for as long as it still assigns it to the
// member that is gone. So a new consumer is made under another of the
// key's names, from right after the last text delivered; the silent one is
// let go once the new one is in place, and what both deliver comes once.
void NatsCore::HeartbeatsMissed(natsConnection* nc, natsSubscription* sub) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_durable || m_durableFallback || m_closed || !m_link || m_link->nc != nc || sub == nullptr ||
      sub != m_subDurable || natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED)
    return;  // not the consumer in use, or Reconnected makes it anew
  StartDurableSubscribe();
}

void NatsCore::Disconnected(natsConnection* nc) {
  std::lock_guard<std::mutex> lock(m_outMutex);
  if (m_writeLink && m_writeLink->nc == nc) m_writeLink->fd = -1;
}

// Subscribes to the subjects of the current repository and name. Returns
// the subscriptions it replaced, in a link of their own, for the caller
// to destroy once it has let go of m_mutex (a delivery thread may be
// waiting for that mutex).
// REQUIRES: m_mutex held.
std::shared_ptr<Link> NatsCore::Resubscribe() {
  auto old = std::make_shared<Link>();
  if (!m_link) return old;
  if (m_durable && !m_durableFallback) {
    // The consumer is made on a thread of its own: making it asks the
    // server, and m_mutex is one a host's Send takes.
    if (m_durableToken != m_reposToken || !m_subDurable) {
      if (m_durableToken != m_reposToken) {
        std::lock_guard<std::mutex> lock(m_seqMutex);
        m_ledger.Reset();
        m_senderSeq.clear();
        m_rewoundFrom.clear();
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
void NatsCore::Subscribe(natsSubscription** sub, std::string* current, const std::string& subject, Link* old) {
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
std::shared_ptr<Link> NatsCore::Unlink() {
  std::shared_ptr<Link> old = std::move(m_link);
  if (old && m_linkListener) m_linkListener();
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

void NatsCore::Dispose(std::shared_ptr<Link> link) {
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

}  // namespace tqbnats
