// Subjects and server addresses of the NATS transport.
//
// Subjects: tqb.<repository>.all.<kind> for a broadcast to every tool of a
// repository, tqb.<repository>.to.<name>.<kind> for one tool.
//  - <repository>: the repository UUID text in lower case when it holds only
//    hex digits and dashes (every UUID text does); any other text is "h"
//    followed by the lower-case hex of its lower-cased bytes; no repository
//    (the empty text) is "norepos". The three forms never collide: an
//    as-is token has no letter past "f", "norepos" and an "h" token do.
//  - <name>: "n" followed by the lower-case hex of the name's bytes, so a
//    name (empty, or holding dots, spaces, "*", ">", any byte) is always one
//    token of [0-9a-f] after the "n", never a wildcard, never another name.
//    Names compare byte for byte.
//  - <kind>: "log" for 0, "sel" for 1, "k<number>" for any other kind.
#pragma once

#include <optional>
#include <string>

std::string TQbNatsReposToken(const std::string& reposUuidText);
std::string TQbNatsNameToken(const std::string& appName);
std::string TQbNatsKindToken(int kind);
// The kind of a received subject's last token; -1 when it is none of ours.
int TQbNatsKindOfSubject(const char* subject);

std::string TQbNatsAllSubject(const std::string& reposToken, int kind);
std::string TQbNatsToSubject(const std::string& reposToken, const std::string& nameToken, int kind);
// What a tool subscribes to (every kind).
std::string TQbNatsAllWildcard(const std::string& reposToken);
std::string TQbNatsToWildcard(const std::string& reposToken, const std::string& nameToken);

// The server URL for a SelectServer text: "0,0" is the desktop-local
// notifier nats://127.0.0.1:<localPort>; "host,port" is nats://host:port,
// an IPv6 host in brackets, an empty host 127.0.0.1. A text without a comma,
// with a port that is not a whole number in 1..65535, or with a host holding
// characters no host name or address has (which could otherwise add a user,
// a path or a second server to the URL) falls back to the local notifier.
// No URL at all when the local port itself is out of range.
std::optional<std::string> TQbNatsServerUrl(const std::string& server, int localPort);
