// How a tool connects to the user's desktop-local notifier: only to a port
// that the user's own processes hold, and with the token that notifier made
// at start (local_credential.h).
//
// Why this shape: libnats asks for a user JWT at every connect, after the
// server's INFO and before the client sends anything, and asks for a token
// as it writes CONNECT. The first is the one moment at which a connection
// can be dropped unseen by whoever answered: there the port's owners are
// checked, and a port held by a process of another user (a squatter, which
// may have taken it while the notifier was down) gets nothing, not even the
// CONNECT line. The second reads the token afresh, so a restarted notifier's
// new token is used at the next reconnect.
//
// Contract callers rely on:
//  - TQbNatsUseLocalCredential sets both on the options for url (a loopback
//    URL); "" or the reason the options cannot take them. A squatter is
//    reported once (TQbNatsReport) until a later connect finds the port the
//    user's again.
//  - TQbNatsDescribeLocalCredential names the token's file in use, or why
//    there is none, for traces; never the token.
//  - TQbNatsLocalRefusedText is the one message for a local notifier that
//    closed on the tool: a squatter (said already) or a notifier that wants
//    another token.
//  - TQbNatsUrlHost: the host of scheme://host:port, without the brackets
//    of an IPv6 address.
#pragma once

#include <nats/nats.h>

#include <string>

std::string TQbNatsUseLocalCredential(natsOptions* opts, const std::string& url);

std::string TQbNatsDescribeLocalCredential(const std::string& url);

std::string TQbNatsLocalRefusedText(const std::string& url, const std::string& description);

std::string TQbNatsUrlHost(const std::string& url);
