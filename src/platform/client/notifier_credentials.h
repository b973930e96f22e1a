// What the layer above hands a client about how to reach its notifier: the
// credentials, TLS files and further servers it read from the product
// settings and the environment, as plain values.
//
// Why a value and not a lookup: the client library sits in the platform
// layer and knows nothing of the product settings. The service reads them
// (and the variables that override them) each time it selects a server and
// hands the result over, so a setting an administrator changed applies at
// the next selection without a restart, and a test or a host without the
// service can say what to use directly.
//
// Contract callers rely on:
//  - Every item holds a file path or a name, never a secret: a secret is
//    read from its file when a connection is made, and wiped once used.
//    source names the variable or setting an item came from, for messages;
//    an empty source means the item is not given. Whoever fills an item
//    that may hold a secret by mistake (a seed typed where its path
//    belongs) can rely on the client never showing a value that names no
//    existing file.
//  - The three ways to authenticate (credentials file, NKey seed file, user
//    with password file) exclude one another; giving two is refused when
//    the client connects, with a sentence naming both.
//  - servers is the text of further cluster members ("host:port",
//    "nats://host:port" or "tls://host:port", separated by commas or
//    blanks); the client parses it and refuses, without repeating it, a
//    text that is no list of servers (it may hold a URL with a password).
//  - allowPlaintext: credentials may go to a server other than loopback
//    without TLS (a try-out; the client traces it). Otherwise such a server
//    is reached over TLS only, checked against the system's CA store when
//    no CA file is given.
//  - TQbClientSetCredentials applies to the connections the client makes
//    from its next SelectServer on (a connection already made keeps what it
//    had). A client in state 3 ignores it; transports without a server
//    (in-process hub, recording) ignore it too.
//  - TQbClientSetDurableSetting tells the client layer what the settings say
//    about durable delivery; the environment (TQB_BROADCAST_DURABLE) still
//    wins over it, and the choice is made once per process, when the first
//    NATS client is made.
// Threads: both calls may be made on any thread.
#pragma once

#include <string>

class CTQbClient;

struct TQbNotifierCredentials {
  struct Item {
    std::string value;
    std::string source;  // the variable or setting it came from; empty: not given
  };
  Item creds, nkey, user, passwordFile, ca, cert, key;
  Item servers;         // further servers, as text (see above)
  Item allowPlaintext;  // given (source not empty): plaintext allowed (see below)
};

void TQbClientSetCredentials(CTQbClient& client, const TQbNotifierCredentials& credentials);

void TQbClientSetDurableSetting(bool durable);
