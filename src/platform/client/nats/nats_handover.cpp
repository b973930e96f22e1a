// The NATS transport: Flush, and the hand-over when the client goes.
//
// Flush lets a host wait until the server has confirmed the subscriptions
// and everything published; one that gives up keeps how many broadcasts
// the server had not taken and why (FlushProblem). Disconnect and
// destroying the client hand over only what was published and is not yet
// confirmed (at most kHandOverMs), and not again what a Flush gave up on:
// with nothing waiting they return at once, the server reachable or not,
// and what they could not hand over is said on standard error.
// Destroying the client then stops the writer and lets go of the
// connection; a writer stuck in a publish, or a connect still under way, is
// bounded rather than waited for without end.
#include <nats/nats.h>

#include "platform/client/nats/nats_auth.h"
#include "platform/client/nats/nats_core.h"
#include "platform/diag/diagnostics.h"

namespace tqbnats {

int NatsCore::Flush(int timeoutMs) {
  const std::uint64_t published = m_published.load();
  std::string why;
  const int done = WaitConfirmed(timeoutMs, published, &why);
  std::lock_guard<std::mutex> lock(m_mutex);
  if (done == 1) {
    m_flushProblem.clear();
    return 1;
  }
  const std::uint64_t confirmed = m_confirmed.load();
  const std::uint64_t open = published > confirmed ? published - confirmed : 0;
  if (published > m_gaveUpAt) m_gaveUpAt = published;
  m_flushProblem = open == 0 ? why
                             : std::to_string(open) + (open == 1 ? " broadcast" : " broadcasts") +
                                   " not taken by the notification server: " + why;
  // The cause was traced when it happened; FlushProblem gives it to the host.
  DxdgTrace("tqb client: gave up waiting for the notification server after %d ms (%llu broadcasts not taken)\n",
            timeoutMs, static_cast<unsigned long long>(open));
  return 0;
}

std::string NatsCore::FlushProblem() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_flushProblem;
}

// Why what was published has not got through, from what the client saw
// last. REQUIRES: m_mutex held.
std::string NatsCore::Unconfirmed(bool written) const {
  if (m_closed) return "the tool is closing";
  if (m_refused) return "the server did not accept this tool (said when it refused)";
  if (!m_url) return m_serverProblem.empty() ? "no notification server is chosen" : m_serverProblem;
  if (!m_ready)
    return "no connection to " + *m_url +
           (!m_connectProblem.empty() ? " (" + m_connectProblem + ")"
            : m_connecting           ? " yet (its first connection attempt has had no answer)"
                                     : " yet");
  // A stream that is not there refuses the publishes too: the cause first.
  if (m_durable && !m_durableFallback && !m_durableReady)
    return "durable mode is not ready: " +
           (m_durableProblem.empty() ? std::string("the tool's consumer on the stream is not in place yet")
                                     : m_durableProblem);
  if (!written && !m_publishProblem.empty())
    return "the stream did not acknowledge them (" + m_publishProblem + ")";
  return "";
}

int NatsCore::WaitConfirmed(int timeoutMs, std::uint64_t published, std::string* why) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string unreached;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || m_refused || !m_url) {
      *why = Unconfirmed(true);
      return 0;
    }
    if (!m_ready) unreached = *m_url;
  }
  // What a host that flushes, disconnects or goes is held up by.
  if (!unreached.empty())
    DxdgTrace("tqb client: waiting up to %d ms for the notifier %s, not reached yet, to take this tool's "
              "broadcasts\n",
              timeoutMs, unreached.c_str());
  if (!WaitWritten(deadline)) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *why = Unconfirmed(false);
    if (why->empty()) *why = "they were still on their way to it";
    return 0;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    std::shared_ptr<Link> link;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_closed || m_refused || !m_url || left <= 0) {
        *why = Unconfirmed(true);
        if (why->empty()) *why = "it did not answer in time";
        return 0;
      }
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
        // Not every refusal is one of the broadcasts' (Refused).
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_refused) {
          *why = "the server refused a publish or subscription of this tool (its permissions)";
          return 0;
        }
      }
      if (s == NATS_OK) {
        std::uint64_t confirmed = m_confirmed.load();
        while (confirmed < published && !m_confirmed.compare_exchange_weak(confirmed, published)) {
        }
        return 1;
      }
      if (s == NATS_TIMEOUT) {
        *why = "it took the connection but did not answer within " + std::to_string(timeoutMs) +
               " ms (a stopped or overloaded server)";
        return 0;
      }
    }
    // Woken when the link becomes ready (or the client gives up), so a
    // tool that connects and flushes at once, as tqb send does, leaves as
    // soon as the server has answered; the short bound only covers a
    // change that is not signalled.
    std::unique_lock<std::mutex> lock(m_mutex);
    m_readyCv.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void NatsCore::HandOver(int timeoutMs) {
  // A client with nothing unconfirmed (or no server) goes at once: the
  // wait is for what it published, not for a server it may never reach.
  // What a Flush already gave up on is not waited for again.
  const std::uint64_t published = m_published.load();
  if (published == m_confirmed.load()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (published <= m_gaveUpAt) return;
  }
  if (Flush(timeoutMs) == 0) TQbNatsReport(FlushProblem() + " (the tool went on without them)");
}

void NatsCore::Shutdown() {
  // What the tool published goes to the server first, within a bound: a
  // host that broadcasts and exits at once must not lose the broadcast.
  HandOver(kHandOverMs);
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

}  // namespace tqbnats
