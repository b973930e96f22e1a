// What CTQbClient forwards to: one transport per live client.
//
// Contract for a transport:
//  - It is created by the factory with the customer and the local port and
//    receives every call of the client, in the caller's order, on the
//    caller's thread.
//  - Shutdown() is called once, when the last copy of the client goes; once
//    it returns the transport calls OnReceive no more. It does not wait for a
//    delivery running on the calling thread itself.
//  - Texts are passed byte for byte (CString may hold zero bytes).
//  - A transport never holds a lock of its own while it calls OnReceive,
//    except the delivery gate's serialisation (which OnReceive never needs).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/afx/cstring.h"
#include "platform/client/notifier_credentials.h"
#include "platform/client/tqbclient.h"

enum TQbTransportKind { kTQbNoTransport = 0, kTQbNats = 1, kTQbInproc = 2, kTQbRecord = 3, kTQbCustom = 4 };

class TQbNatsPresence;

class TQbTransport {
 public:
  virtual ~TQbTransport() = default;

  virtual void Attach(const std::string& appUuidText, const std::string& appName) = 0;
  virtual void AddTarget(const std::string& name) = 0;
  virtual void DelTarget(const std::string& name) = 0;
  virtual void SetRepos(const std::string& reposUuidText) = 0;
  virtual void SelectServer(const std::string& server) = 0;
  // What the connections made from the next SelectServer on authenticate
  // with (notifier_credentials.h); a transport without a server ignores it.
  // A transport that wraps another hands it on.
  virtual void SetCredentials(const TQbNotifierCredentials& credentials) = 0;
  virtual void SetState(int state) = 0;
  virtual void Notify(const CString& text, int kind) = 0;
  virtual void NotifyAll(const CString& text, int kind) = 0;
  // See TQbClientFlush.
  virtual int Flush(int timeoutMs) = 0;
  // See TQbClientHandOver. A transport that holds nothing back on its way
  // to a server has nothing to hand over.
  virtual void HandOver(int timeoutMs) { (void)timeoutMs; }
  // See TQbClientFlushProblem.
  virtual std::string FlushProblem() { return ""; }
  // Who else is bound to the repository (nats_presence.h); null for a
  // transport that cannot tell. A transport that wraps another hands it on.
  virtual std::shared_ptr<TQbNatsPresence> Presence() { return nullptr; }
  virtual void Shutdown() = 0;
};

// Makes the transport of a new client; null means it cannot be created
// (the client is then in state 3).
using TQbTransportFactory =
    std::function<std::unique_ptr<TQbTransport>(CTQbClientCustomer* customer, int port)>;

// Replaces the factory for clients constructed from now on (tests, hosts that
// bring their own transport). An empty function goes back to the default
// (TQbClientUseTransport, else TQB_TRANSPORT, else NATS).
void TQbClientSetTransportFactory(TQbTransportFactory factory);

// Creates a transport as the current factory says; kind tells which one.
std::unique_ptr<TQbTransport> TQbMakeTransport(CTQbClientCustomer* customer, int port,
                                               TQbTransportKind* kind);

// The built-in transports.
std::unique_ptr<TQbTransport> TQbMakeInprocTransport(CTQbClientCustomer* customer, int port);
std::unique_ptr<TQbTransport> TQbMakeRecordTransport(CTQbClientCustomer* customer, int port);
std::unique_ptr<TQbTransport> TQbMakeNatsTransport(CTQbClientCustomer* customer, int port);

// A set of target names, kept in the order they were added.
class TQbTargetSet {
 public:
  void Add(const std::string& name);
  void Del(const std::string& name);
  const std::vector<std::string>& Names() const { return m_names; }

 private:
  std::vector<std::string> m_names;
};

// Guards a customer's OnReceive against destruction: Close() stops new
// deliveries and waits for the ones running on other threads.
class TQbDeliveryGate {
 public:
  // serialize: one delivery at a time (re-entry on the delivering thread
  // itself is allowed, so OnReceive may broadcast to its own tool).
  explicit TQbDeliveryGate(bool serialize) : m_serialize(serialize) {}

  // false once closed; a true result must be matched by Leave(). queue:
  // wait for a delivery on another thread to finish first (on a serialising
  // gate).
  bool Enter(bool queue = true);
  void Leave();
  void Close();
  // true when the calling thread is inside a delivery of this gate.
  bool OnDeliveryThread();

  // Calls customer->OnReceive(text) through the gate with the delivery's
  // kind visible to TQbClientCurrentKind. Returns false when closed. text is
  // taken by value: each receiver gets a string of its own to modify.
  // queue false: do not wait for a delivery on another thread (a sender
  // handing its own text back must not wait for a delivery that may itself
  // be waiting for the sender's thread).
  bool Deliver(CTQbClientCustomer* customer, CString text, int kind, bool queue = true);

 private:
  bool OnlyThisThreadActive() const;

  const bool m_serialize;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_closed = false;
  std::vector<std::thread::id> m_active;
};

// Repository texts compare without regard to letter case: the key of a
// repository is its text in lower case (the empty text: no repository).
std::string TQbReposKey(const std::string& reposUuidText);
