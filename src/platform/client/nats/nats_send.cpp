// The NATS transport: the send path and the writer thread.
//
// The host's thread never waits on the network. Send stamps the text and
// appends it to the client's outgoing queue; one writer thread per client
// publishes from that queue in order, so a server that throttles this tool
// (because another tool stopped reading) holds up the writer, not the host.
// Only when nothing waits in the queue, the text is small (WriteInline) and
// the connection's socket has room for the whole text (so the write cannot
// block) does Send write it itself: the hand-off to the writer thread would
// cost a small broadcast about a tenth of its latency. The queue is bounded (kMaxQueued bytes): a text that does not
// fit is dropped and traced, never waited for. The writer also waits for
// the first connection, since the server's maximum payload, which decides
// how a large text is cut into parts, is known only once connected; from
// then on the library buffers during a reconnect (its reconnect buffer) and
// retries for ever. The server does not echo a tool's own messages; the
// sender's copy is handed over in Send.
#include <dirent.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/client/nats/nats_core.h"
#include "platform/diag/diagnostics.h"

namespace tqbnats {

void NatsCore::Send(const CString& text, int kind, bool toAll) {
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

// Queues the texts, or, when nothing is waiting or being written and the
// connection's socket has room for them, returns the link to write them
// on at once (m_writing then set). Dropped, and traced, when the queue is
// full. REQUIRES: m_mutex held (m_outMutex is taken inside it).
// text moves into the queue when it is given (the caller gave it up);
// *queued is then the queue's copy.
std::shared_ptr<Link> NatsCore::Enqueue(std::vector<Outgoing>& items, const std::string& text, CString* given,
                                        std::shared_ptr<const std::string>* queued) {
  std::size_t bytes = 0;
  for (const auto& item : items) bytes += OutgoingBytes(item, text);
  std::size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(m_outMutex);
    m_published.fetch_add(1);
    // In durable mode a publish waits for the server's acknowledgement:
    // never on the host's thread.
    if (!m_durable && WriteInline(bytes) && m_out.empty() && !m_writing && m_writeLink &&
        InlineFits(*m_writeLink, bytes)) {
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

// true when a text that costs the socket this many bytes is small enough
// to be written on the sender's thread. A write to a local server runs the
// server's side of the connection too before it returns: written here, a
// text of 0.9 MB held the host's thread 0.25 ms and one of 1.6 MB (in
// parts) 1.4 ms. Beyond this size the writer's wake-up is a small share
// of the broadcast's time on the wire.
bool NatsCore::WriteInline(std::size_t bytes) { return bytes <= kLargestInline; }

// true when a write of bytes (and the protocol around them) fits into
// what the connection's socket can take now, so that it cannot block.
// Not knowing the socket (not found yet, or replaced by a reconnect) is a
// no. REQUIRES: m_outMutex held.
bool NatsCore::InlineFits(Link& link, std::size_t bytes) {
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
std::size_t NatsCore::OutgoingBytes(const Outgoing& item, const std::string& text) {
  return text.size() + item.subject.size() + item.stamp.size() + item.toHeader.size() + 64;
}

namespace {

int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return -1;
}

}  // namespace

// The library does not hand out its socket: it is the connected socket of
// this process whose local port is the connection's. Looked for at most
// once a second per connection.
bool NatsCore::FindSocket(Link& link) {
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

void NatsCore::DropQueued() {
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
bool NatsCore::WaitWritten(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_outMutex);
  ++m_waiting;
  const bool written =
      m_outCv.wait_until(lock, deadline, [this] { return (m_out.empty() && !m_writing) || m_outClosed; }) &&
      !m_outClosed;
  --m_waiting;
  return written;
}

// The writer: publishes the queue in order once a connection is ready.
void NatsCore::WriterLoop(std::shared_ptr<NatsCore> self) {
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
void NatsCore::Publish(natsConnection* nc, const Outgoing& item, const std::string& text) {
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
bool NatsCore::PublishDurable(natsConnection* nc, const Outgoing& item, const char* data, std::size_t length,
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
    if (s == NATS_OK) {
      if (attempt > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_publishProblem.clear();
      }
      return true;
    }
    if (attempt == 0) {
      // Kept for a Flush that gives up: the server's own words and code
      // (a store without room, for one).
      const char* last = nats_GetLastError(nullptr);
      std::string problem = last != nullptr && *last != '\0' ? last : natsStatus_GetText(s);
      if (code != 0) problem += " (JetStream error " + std::to_string(static_cast<int>(code)) + ")";
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_publishProblem = problem;
      }
      DxdgTrace("tqb client: the stream did not acknowledge a broadcast (%s); trying again\n", problem.c_str());
    }
    {
      std::unique_lock<std::mutex> lock(m_outMutex);
      if (m_outClosed || m_writeLink != link) return false;
      m_outCv.wait_for(lock, std::chrono::milliseconds(250), [&] { return m_outClosed || m_writeLink != link; });
      if (m_outClosed || m_writeLink != link) return false;
    }
  }
}

}  // namespace tqbnats
