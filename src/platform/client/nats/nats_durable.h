// Durable delivery over JetStream: the pieces the NATS transport uses when a
// tool runs in durable mode.
//
// Why this shape: core NATS delivers at most once, so a tool that is away
// (its connection lost, the server restarting) misses what was sent
// meanwhile. In durable mode the server also keeps every text of a
// repository in a stream of its own ("tqb_<repository token>", subjects
// tqb.<repository token>.>, kept on disk for kStreamMaxAge), and each tool
// reads the stream through a consumer of its own that starts a window back
// from the newest position at which the stream still holds what the tool
// read (nats_ledger.h): after any reconnect, and when the server's
// heartbeats on it stop, the tool makes a new consumer from there, so
// nothing sent while it was away (for less than kStreamMaxAge) is missed,
// and whatever comes twice (an old and a new consumer, a publish repeated
// after a lost acknowledgement, a message read again) is known by its
// message id and dropped. The consumer reads the whole stream, texts
// to other names included (the server of this version filters a consumer
// by one subject only), and the transport drops what is not for the tool;
// one consumer is one delivery thread, so the stream's order is the order
// of delivery. Publishing waits for the server's acknowledgement, on the
// client's writer thread only (never the host's), and repeats a publish
// that got none with the same message id, which the stream keeps once
// (its duplicate window). In a cluster the stream has three replicas, so
// it outlives the loss of one member.
//
// The mode is chosen per tool: TQB_BROADCAST_DURABLE=1 (or 0) in the
// environment, else the DWORD setting "BroadcastDurable" under MAVLET61 in
// the product settings (per user, then machine-wide), 1 for durable, which
// the service reads and hands over (TQbClientSetDurableSetting). Tools
// of both modes can share a repository: a stream keeps core publishes too,
// and core subscribers receive durable publishes as they come.
#pragma once

#include <nats/nats.h>

#include <cstdint>
#include <string>

#include "platform/client/notifier_credentials.h"

// JetStream's header with a publish's message id (the stream keeps one
// message per id within kTQbStreamDuplicatesSeconds).
inline constexpr const char* kTQbDurableMsgIdHeader = "Nats-Msg-Id";
inline constexpr int64_t kTQbStreamMaxAgeSeconds = 15 * 60;
inline constexpr int64_t kTQbStreamDuplicatesSeconds = 120;
inline constexpr int64_t kTQbStreamMaxBytes = int64_t{1} << 30;
// The smallest stream durable mode makes, where the store cannot hold
// kTQbStreamMaxBytes: a few of the largest texts (a list of 9999 elements
// is about 4.5 MiB) and the minutes of ordinary traffic.
inline constexpr int64_t kTQbStreamMinBytes = int64_t{32} << 20;
// Replicas of a stream in a cluster: a cluster for durable mode has at
// least this many members running JetStream.
inline constexpr int64_t kTQbStreamReplicas = 3;
// The longest wait for an answer of the JetStream API (stream, consumer).
inline constexpr int64_t kTQbApiWaitMs = 1500;
// How often an idle consumer hears from the server; two missed make it anew.
inline constexpr int64_t kTQbConsumerHeartbeatSeconds = 2;

// Names a key may give its consumers: one a tool at once, and a few more for
// a moment after reconnects. The notifier allows these names per key and
// sizes the account's consumer limit by them.
inline constexpr int kTQbConsumerSlots = 128;

// The consumer name of a slot (0..kTQbConsumerSlots-1) of the user with that
// public NKey ("U..."): "k" and 16 characters of the key, "_" and the slot.
std::string TQbDurableConsumerName(const std::string& publicKey, int slot);

// The stream configuration durable tools rely on; the strings it points to
// live in *storage. maxBytes: the stream's size; replicas: 1, or
// kTQbStreamReplicas in a cluster.
struct TQbDurableStreamSpec {
  std::string name, subject;
  const char* subjects[1] = {nullptr};
  jsStreamConfig config;
};
void TQbDurableStreamConfig(TQbDurableStreamSpec* spec, const std::string& reposToken,
                            int64_t maxBytes, int64_t replicas);

// "" when config is a stream this repository's tools may use, else why not
// (a sentence naming the stream and what is wrong).
std::string TQbDurableCheckStream(const jsStreamConfig& config, const std::string& reposToken);

// Whether why says the stream is not the repository's (TQbDurableCheckStream):
// final, the tool gives durable mode up.
bool TQbDurableIsForeignStream(const std::string& why);

// Whether this process's tools run in durable mode (read once).
bool TQbDurableChosen();

std::string TQbDurableStreamName(const std::string& reposToken);

// Makes sure the repository's stream exists. "" when it does, else why not
// (no JetStream on the server, for one). A stream it makes is as large as
// the store holds, at most kTQbStreamMaxBytes and at least
// kTQbStreamMinBytes.
std::string TQbDurableEnsureStream(jsCtx* js, const std::string& reposToken);

// Whether why (from TQbDurableEnsureStream) says the notifier's store has no
// room for even the smallest stream (kTQbStreamMinBytes): something a
// person has to mend, said plainly rather than only traced.
bool TQbDurableIsNoRoom(const std::string& why);

// Whether why (from the calls below) says the server has no JetStream for
// the tool, the one reason a tool gives durable mode up for.
bool TQbDurableIsNoJetStream(const std::string& why);

// The stream's last sequence (0 for an empty stream) into *lastSeq. "" on
// success, else why not.
std::string TQbDurableLastSequence(jsCtx* js, const std::string& reposToken, std::uint64_t* lastSeq);

// A consumer of the whole stream from startSeq (0: only what comes from now
// on), delivered to handler. With publicKey (the public key of the NKey the
// tool authenticates with, TQbDurableOwnPublicKey), the consumer takes a
// free one of the key's names (a name in use by another tool of the same
// key is passed over); without, the server names it. "" on success, else
// why not.
std::string TQbDurableSubscribe(natsSubscription** sub, jsCtx* js, const std::string& reposToken,
                                std::uint64_t startSeq, natsMsgHandler handler, void* closure,
                                const std::string& publicKey = "");

// The public key of the NKey seed in credentials, "" when the tool uses
// none (the desktop-local notifier, or another way to log in) or the seed
// cannot be read.
std::string TQbDurableOwnPublicKey(const TQbNotifierCredentials& credentials);

// The subject of the request TQbDurableHoldsAt makes, but for the stream's
// name: a notifier whose permissions predate it refuses it, which is no
// refusal of the tool.
inline constexpr const char* kTQbDurableMsgGetPrefix = "$JS.API.STREAM.MSG.GET.";

// Whether the stream, as its leader has it now, holds at seq the message
// with this id: *agrees true when it does, false when it holds another
// message there or none (never, or no longer). "" on success, else why the
// stream could not say.
std::string TQbDurableHoldsAt(jsCtx* js, const std::string& reposToken, std::uint64_t seq, const std::string& id,
                              bool* agrees);

// The stream sequence of a message a consumer delivered; 0 when it has none.
std::uint64_t TQbDurableSequence(natsMsg* msg);
