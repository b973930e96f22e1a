// The NATS transport: Flush, and the hand-over when the client goes.
//
// Flush lets a host wait until the server has confirmed the subscriptions
// and everything published. Disconnect and destroying the client hand over
// only what was published and is not yet confirmed (at most kHandOverMs):
// with nothing waiting they return at once, the server reachable or not.
// Destroying the client then stops the writer and lets go of the
// connection; a writer stuck in a publish, or a connect still under way, is
// bounded rather than waited for without end.
#include <nats/nats.h>

#include "platform/client/nats/nats_core.h"
#include "platform/diag/diagnostics.h"

namespace tqbnats {

int NatsCore::Flush(int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const std::uint64_t published = m_published.load();
  std::string unreached;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || m_refused || !m_url) return 0;
    if (!m_ready) unreached = *m_url;
  }
  // What a host that flushes, disconnects or goes is held up by.
  if (!unreached.empty())
    DxdgTrace("tqb client: waiting up to %d ms for the notifier %s, not reached yet, to take this tool's "
              "broadcasts\n",
              timeoutMs, unreached.c_str());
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
        // Not every refusal is one of the broadcasts' (Refused).
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_refused) return 0;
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

void NatsCore::HandOver(int timeoutMs) {
  // A client with nothing unconfirmed (or no server) goes at once: the
  // wait is for what it published, not for a server it may never reach.
  if (m_published.load() != m_confirmed.load()) Flush(timeoutMs);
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
