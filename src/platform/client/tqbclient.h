// The broadcast client library: carries broadcast messages between the tools
// of a desktop.
//
// Contract the service relies on:
//  - CTQbClientCustomer has one pure virtual operation, OnReceive. The client
//    calls it with the whole text of one broadcast message, byte for byte as
//    the sender passed it (texts may hold any bytes, zero bytes included).
//  - CTQbClient has a virtual destructor (its only virtual operation) and
//    exactly five 32-bit data members; the first, m_nState, is the state
//    value, which the service reads directly. It is readable as soon as the
//    constructor returns.
//  - State values: 0 is active ("connected"): the tool's broadcasts go out and
//    texts sent to it are delivered. Any other value a host sets (1 after a
//    binding without activation, or the host's own number) is inactive: the
//    tool neither sends nor receives, its subscriptions stay in place so that
//    SetState(0) resumes at once. A new client starts at 1: it is not active
//    until it is told so. 3 right after construction means the client cannot
//    be used (its transport could not be created); such a client ignores
//    every call.
//  - Attach names the tool (application UUID text and application name).
//    AddTarget / DelTarget keep a set of target names (adding a name twice
//    keeps it once; names are compared byte for byte and may be empty).
//    Notify sends to every tool of the same repository whose application name
//    is a target; NotifyAll sends to every tool of the same repository,
//    the sender included (the sender's own customer receives it once more,
//    which the service drops as the echo of its broadcast).
//  - SetRepos names the repository; repository UUID texts compare without
//    regard to letter case. Before SetRepos, a tool belongs to the group of
//    tools with no repository.
//  - SelectServer takes "host,port" (the port in decimal) or "0,0" for the
//    desktop-local notifier at 127.0.0.1 on the port given to the
//    constructor. A text that is neither (no comma, a port outside 1..65535,
//    a host with characters no host name has, such as a user and password
//    or a scheme) selects no server at all: the client then sends and
//    receives nothing and says why in a trace (TQbClientServerUsable tells
//    beforehand). Selecting never blocks: the client connects in the
//    background, retries a server that is not up yet, reconnects forever
//    after a loss, and buffers what is published meanwhile.
//  - Notify / NotifyAll never wait on the network: the text is queued and
//    goes out on the client's own thread, in the order of the calls. What
//    cannot be queued (the queue is bounded) is dropped and traced.
//    Destroying the last copy first hands what is queued over to the
//    server, for up to about 2 seconds.
//  - The kind argument of Notify / NotifyAll: 0 the change log, 1 the
//    selection list; any other number is carried as its own kind.
//  - Copies: copy construction and assignment copy the five members; copies
//    share one live client (its transport, targets and state), held in a
//    process table and released when the last copy goes. SetState on one
//    copy sets the shared state and this copy's m_nState; another copy's
//    m_nState catches up with the shared state at that copy's next call.
//  - Threads: every call may be made on any thread. OnReceive runs on the
//    transport's thread (NATS: its delivery thread; in-process hub: the
//    sender's thread, inside Notify / NotifyAll; recording transport: the
//    thread that injects). The sender's own copy of its broadcast (and of a
//    text to a target that is its own name) is handed to its customer on
//    the sender's thread, inside NotifyAll / Notify, after the other tools'
//    copies are on their way, with every transport. No lock of the client is held while OnReceive
//    runs, so OnReceive may call back into the client. One client's
//    OnReceive is not entered by two NATS deliveries at once. The texts of
//    one sender reach each receiver in the order sent, whatever the mix of
//    broadcasts to all and texts to targets.
//  - Names of any length work; over NATS a name too long for a subject
//    travels as a digest there (and whole in the message).
//  - Once the destructor of the last copy has returned, OnReceive is not
//    called again: the destructor waits for a delivery in progress on another
//    thread (it does not wait for one on its own thread, so OnReceive may
//    destroy the client).
//
// Transports: a factory chooses one when a client is constructed. The
// environment variable TQB_TRANSPORT names it ("nats", the default;
// "inproc"; "record"); TQbClientUseTransport overrides the variable for the
// process. An unknown name gives clients in state 3.
#pragma once

#include <memory>
#include <string>

#include "platform/afx/cstring.h"
#include "platform/export.h"

struct TQbNotifierCredentials;  // notifier_credentials.h
class TQbNatsPresence;          // nats/nats_presence.h

class TQB_API CTQbClientCustomer {
 public:
  virtual void OnReceive(CString& text) = 0;

 protected:
  ~CTQbClientCustomer() = default;
};

class TQB_API CTQbClient {
 public:
  // REQUIRES: customer outlives every copy of this client (or OnReceive is
  // harmless until the last copy is destroyed).
  CTQbClient(CTQbClientCustomer* customer, int port);
  CTQbClient(const CTQbClient& other);
  CTQbClient& operator=(const CTQbClient& other);
  virtual ~CTQbClient();

  void Attach(CString& appUuidText, CString& appName);
  void AddTarget(CString& name);
  void DelTarget(CString& name);
  void SetRepos(CString& reposUuidText);
  void SelectServer(CString& server);
  void SetState(int state);
  void Notify(CString& text, int kind);
  void NotifyAll(CString& text, int kind);

  // The state value; the service reads it directly.
  int m_nState;

 private:
  friend int TQbClientFlush(CTQbClient& client, int timeoutMs);
  friend void TQbClientSetCredentials(CTQbClient& client, const TQbNotifierCredentials& credentials);
  friend void TQbClientHandOver(CTQbClient& client, int timeoutMs);
  friend std::string TQbClientFlushProblem(CTQbClient& client);
  friend std::shared_ptr<TQbNatsPresence> TQbClientPresence(CTQbClient& client);

  void Release();

  // Index of the live client in the process table, -1 for a client in
  // state 3.
  int m_nSlot;
  // Generation of that table entry when this copy was made: a stale index
  // (the entry reused by a later client) never reaches another client.
  int m_nGeneration;
  // The local port given to the constructor (the desktop-local notifier).
  int m_nPort;
  // Which transport carries this client (TQbTransportKind in transport.h).
  int m_nTransport;
};

// Waits until the client's subscriptions are confirmed by the server and
// everything published so far has reached it (a round trip to the server),
// at most timeoutMs milliseconds. Returns 1 when that happened, 0 on timeout,
// when no server is selected, or for a client in state 3. Transports without
// a server (in-process hub, recording) return 1 at once.
TQB_API int TQbClientFlush(CTQbClient& client, int timeoutMs);

// After a TQbClientFlush that returned 0: how many broadcasts the server had
// not taken and why ("3 broadcasts not taken by the notification server: no
// connection to nats://h:4222 (it did not answer within 2000 ms)"); "" after
// one that returned 1, and from transports that never give up.
TQB_API std::string TQbClientFlushProblem(CTQbClient& client);

// Hands what the client published and the server has not yet confirmed over
// to the server (as TQbClientFlush), at most timeoutMs milliseconds; returns
// at once when nothing waits, whether or not the server can be reached. What
// Disconnect and the client's destruction do.
TQB_API void TQbClientHandOver(CTQbClient& client, int timeoutMs);

// 1 when SelectServer would take the text as a server ("0,0" or
// "host,port"); 0 otherwise, with the reason in *why (when given), any
// password in the text hidden.
TQB_API int TQbClientServerUsable(const char* server, std::string* why);

// Chooses the transport of clients constructed from now on: "nats",
// "inproc", "record", or null to go back to TQB_TRANSPORT. Returns 1 for a
// known name (or null), 0 otherwise (and clients are then created in
// state 3, which tests use).
TQB_API int TQbClientUseTransport(const char* name);

// The kind argument of the delivery in progress on the calling thread (from
// inside OnReceive), or -1 when the transport does not know it or no
// delivery is in progress.
TQB_API int TQbClientCurrentKind();

// 1 when text is the text of the delivery in progress on the calling thread
// (from inside OnReceive, the very object passed to it): the client drops it
// once OnReceive returns, so the customer may move from it rather than copy
// it. 0 for any other text, or outside a delivery.
TQB_API int TQbClientMayTakeText(const CString& text);

// While it lives, the caller gives up the text it passes to Notify or
// NotifyAll on this thread: the client may move from it rather than copy
// it (a message may be megabytes), which leaves it empty.
class TQB_API TQbClientGivenText {
 public:
  explicit TQbClientGivenText(CString& text);
  ~TQbClientGivenText();
  TQbClientGivenText(const TQbClientGivenText&) = delete;
  TQbClientGivenText& operator=(const TQbClientGivenText&) = delete;

 private:
  CString* m_outer;
};

// For transports: the text itself, writable, when the caller gave it up
// (TQbClientGivenText) and nobody took it yet; null otherwise.
TQB_API CString* TQbClientTakeGivenText(const CString& text);
