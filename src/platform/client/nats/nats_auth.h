// How a tool proves itself to a shared notifier and checks the notifier in
// turn: credentials, TLS and further servers of a cluster, as the layer
// above handed them over (notifier_credentials.h).
//
// Where they come from is the service's business; each item names the
// variable or setting it came from, for messages. The service reads them
// so (an environment variable wins over the setting of the same item;
// settings are read per-user first, then machine-wide, under "MAVLET61"):
//
//   item                  environment                 setting (REG_SZ)
//   credentials file      TQB_NOTIFIER_CREDS          NotifierCredsFile
//   NKey seed file        TQB_NOTIFIER_NKEY           NotifierNKeyFile
//   user name             TQB_NOTIFIER_USER           NotifierUser
//   password file         TQB_NOTIFIER_PASSWORD_FILE  NotifierPasswordFile
//   CA certificate file   TQB_NOTIFIER_CA             NotifierCAFile
//   client certificate    TQB_NOTIFIER_CERT           NotifierCertFile
//   client key            TQB_NOTIFIER_KEY            NotifierKeyFile
//   further servers       -                           NotifierServers
//   plaintext allowed     TQB_NOTIFIER_ALLOW_PLAINTEXT  NotifierAllowPlaintext (DWORD)
//
// Items hold file paths, never secrets: a secret is read from its file when
// a connection is made, handed to libnats and wiped. The three ways to
// authenticate (credentials file, NKey seed file, user with password file)
// exclude one another. A CA file makes the connection use TLS
// and check the server's certificate and its name; a client certificate
// needs its key and the other way round. Credentials reach a server other
// than loopback ("localhost", 127.0.0.0/8, ::1) over TLS only, checked
// against the system's CA store when no CA file is named, unless plaintext
// is allowed (TQB_NOTIFIER_ALLOW_PLAINTEXT=1 or the DWORD setting
// NotifierAllowPlaintext=1, for a try-out), which a trace then says; in
// plaintext they go to the servers named only, never to members a server
// announces. NotifierServers lists further
// members ("host:port", "nats://host:port" or "tls://host:port", separated
// by commas or blanks), tried after the repository's server when that one
// is down; members the server announces are learnt from its INFO anyway.
//
// A credentials, seed, password or key file must be a regular file of the
// tool's own user that neither group nor others may read or write (as ssh
// demands of its keys); a tool run as root takes it only from the file
// itself, not through a link. No file is waited on: a FIFO named as one is
// refused at once. An item whose value names no file is never repeated in a
// message (a secret put where its path belongs).
//
// A loopback server with nothing configured (no credentials, no TLS files,
// no further servers) is the user's desktop-local notifier: the tool sends
// it anything only after checking that every socket on its port belongs to
// the tool's own user, and gives the token that notifier made at start
// (nats_local_auth.h, local_credential.h).
//
// Contract callers rely on:
//  - TQbNatsApplySecurity sets the options for the given URL; it returns ""
//    or one clear sentence naming the variable or setting, the file and what
//    is wrong with it, never a secret. On an error the options must not be
//    used to connect.
//  - TQbNatsDescribeSecurity names what is in use ("user alice, password
//    from /x; TLS with CA /y") for traces, never a secret.
//  - TQbNatsReport writes a text to the trace and to standard error.
#pragma once

#include <nats/nats.h>

#include <string>
#include <vector>

#include "platform/client/notifier_credentials.h"

std::string TQbNatsApplySecurity(natsOptions* opts, const TQbNotifierCredentials& credentials,
                                 const std::string& url);
std::string TQbNatsDescribeSecurity(const TQbNotifierCredentials& credentials,
                                    const std::string& url = "");

// A server list text (NotifierServers) as URLs; false, with the offending
// entry in *bad, when an entry is no host and port (a user, a path or a
// wildcard never passes).
bool TQbNatsParseServers(const std::string& text, std::vector<std::string>* urls, std::string* bad);

// Authenticates with the NKey user seed in a file (source: the variable or
// setting that named it, for messages), read again and checked at every
// connect. "" on success, else the reason. Signs in a way every libnats
// version sends intact (see TQbNKeySignNoLeadingZero).
std::string TQbNatsUseSeedFile(natsOptions* opts, const std::string& path,
                               const std::string& source);

// A secret file's first line (without its line end), after the checks above.
// "" on success, else the reason.
std::string TQbNatsReadSecretLine(const std::string& path, const std::string& source,
                                  std::string* line);

// What the transport calls where it builds a connection's options (the URL
// set): applies and traces what is in use (*description, as
// TQbNatsDescribeSecurity). "" or the reason, as TQbNatsApplySecurity.
std::string TQbNatsSecureOptions(natsOptions* opts, const std::string& url,
                                 const TQbNotifierCredentials& credentials,
                                 std::string* description);

// The one message for a server that closed on us: libnats gives up on a
// server after a refused authorization or a failed TLS handshake, and does
// not say which; description is what was in use.
std::string TQbNatsRefusedText(const std::string& url, const std::string& description);

void TQbNatsReport(const std::string& text);
