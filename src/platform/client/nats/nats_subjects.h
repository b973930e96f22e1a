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
//    Names compare byte for byte. A name longer than kTQbNatsMaxPlainName
//    bytes would make subjects longer than a server takes on one protocol
//    line (nats-server: 4096 bytes, and it closes the connection of a
//    client that sends a longer one): it is "d" followed by the hex SHA-256
//    of its bytes instead. The two forms never meet (their first letters
//    differ), and for a digest token the sender also sends the name itself
//    (TQbNatsToHeader), so that even a digest collision cannot deliver a
//    text to the wrong tool.
//  - <kind>: "log" for 0, "sel" for 1, "k<number>" for any other kind.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

inline constexpr std::size_t kTQbNatsMaxPlainName = 200;
// The header a text to a digest-token name carries: the hex of the name.
inline constexpr const char* kTQbNatsToHeader = "Tqb-To";

std::string TQbNatsReposToken(const std::string& reposUuidText);
std::string TQbNatsNameToken(const std::string& appName);
// true when the name's token is a digest (the name travels in kTQbNatsToHeader).
bool TQbNatsNameIsDigest(const std::string& appName);
// The value of kTQbNatsToHeader for a name: the lower-case hex of its bytes.
std::string TQbNatsToHeaderValue(const std::string& appName);
// The lower-case hex of bytes, the form names take in subjects and headers;
// and back: nothing for a text that is not lower-case hex of whole bytes.
std::string TQbNatsHex(const std::string& bytes);
std::optional<std::string> TQbNatsFromHex(const std::string& hex);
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
// an IPv6 host in brackets, an empty host 127.0.0.1. No URL for anything
// else: a text without a comma, with a port that is not a whole number in
// 1..65535, or with a host holding characters no host name or address has
// (a user and password, a scheme, a path or a second server). Such a text
// names a server the client cannot reach as written; talking to the local
// notifier instead would send the tool's broadcasts somewhere its
// repository did not mean. No URL either when "0,0" is given and the local
// port itself is out of range. Without a URL, *why (when given) says why,
// with any password in the text hidden.
std::optional<std::string> TQbNatsServerUrl(const std::string& server, int localPort,
                                            std::string* why = nullptr);

// The server text with the password of a "user:password@" part replaced by
// "***", for messages and traces.
std::string TQbNatsRedactServer(const std::string& server);
