// The configuration of a notifier that more than one desktop shares: where
// it listens, TLS, one account per repository and the routes of a cluster.
//
// The state directory of a shared notifier (--shared DIR) holds
//   repos/<uuid>/<label>.pub   the public NKey of one set of tools of that
//                              repository (one line, "U..."): what the server
//                              knows them by;
//   repos/<uuid>/<label>.nk    its seed, written by `tqb notifier add-repo`
//                              (mode 0600) for the administrator to hand to
//                              the tools; the server never reads it;
//   route-secret               the password members of a cluster use on
//                              their routes (mode 0600), made on first use.
// Every member of a cluster runs from a copy of the same directory.
//
// Each repository is an account of its own, so no subject, inbox or stream
// of one repository is visible from another; on top of that, its users may
// publish only below tqb.<uuid>. and subscribe only there and to their own
// inboxes. A connection without a known key is refused.
//
// With a JetStream store (tools in durable mode need it) each account has
// JetStream of its own, limited to one stream (file storage, its size plus a
// margin reserved in the store, no memory streams), which the notifier makes
// itself as a user of its own in each account (notifier_streams.h), with the
// fixed configuration durable tools check (nats_durable.h). The
// repository's users may call only what durable tools call on that stream:
// read its information, make, read and delete consumers under their key's
// own names (so one key holder cannot use up the account's consumers for the
// others), acknowledge and answer its flow control. Nothing lets them make,
// remove, purge or reconfigure a stream, nor name another one. An account
// whose reservation the store cannot hold gets no JetStream (a warning says
// so; add-repo refuses a repository that would not fit).
// Members of a cluster each keep their own store and need a server name
// of their own, stable across restarts (the cluster knows its members by it).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "notifier_state.h"

struct NotifierServerConfig {
  std::string listenHost = "127.0.0.1";
  int port = 0;
  long maxPayload = 0;
  std::string tlsCert, tlsKey, tlsCa;  // tlsCa: clients must show a certificate it signed
  std::string sharedDir;               // empty: no accounts, anyone who reaches it may connect
  std::string clusterListen;           // host:port of the routes; empty: no cluster
  std::string advertise;               // host:port tools are told to reach this member by
  std::vector<std::string> routes;     // host:port of the other members
  std::string clusterName = "tqb";
  std::string jetStreamDir;  // JetStream's store; empty: no JetStream
  std::string serverName;    // this member's name in a cluster with JetStream
  bool redactSecrets = false;  // the route secret shown as <route-secret> (for printing)
  // Shared mode: the repositories admitted (ReadRepositories) and, for each
  // one's UUID, the public key of the notifier's own user in its account.
  std::vector<NotifierRepository> repositories;
  std::map<std::string, std::string> adminKeys;
  std::int64_t streamBytes = 0;  // each repository's stream; 0: kTQbStreamMaxBytes
  std::int64_t storeBytes = 0;   // what the store may hold (max_file_store); 0: unset
};

// What rendering found besides the text.
struct NotifierRenderInfo {
  std::vector<std::string> warnings;        // entries skipped, accounts without JetStream
  std::vector<std::string> jetStreamRepos;  // UUIDs whose account has JetStream
};

// "host:port" (an IPv6 host in brackets) with a host of host-name characters
// and a port in 1..65535.
bool ParseHostPort(const std::string& text, std::string* host, int* port);

// A repository UUID text in lower case; false for a text that is not one.
bool NormaliseRepositoryUuid(const std::string& text, std::string* uuid);

// The nats-server configuration text. False with the reason when a file is
// missing or a name cannot be quoted; what the shared directory holds never
// fails it (see ReadRepositories).
bool RenderNotifierConfig(const NotifierServerConfig& config, std::string* text,
                          std::string* error, NotifierRenderInfo* info = nullptr);

// Admits a new set of tools of a repository: writes the key pair below dir
// (see above) and gives the seed file's path. False when the label is taken,
// a file cannot be written, or (store not empty) a new repository's
// reservation would not fit in what the JetStream store there can hold.
bool AddRepository(const std::string& dir, const std::string& uuid, const std::string& label,
                   const std::string& store, std::string* seedPath, std::string* error);
