// The desktop-local notifier's credential: how the notifier admits only the
// user who started it, and how that user's tools find out that the port
// they reach is held by that notifier and nobody else.
//
// Why this shape: the local notifier listens on a fixed loopback port that
// any local user can reach, or take first. At start the notifier makes a
// random token, writes it into a file only its user can read, in that
// user's runtime directory, and tells nats-server to require it. A tool
// reads the file when it connects; another user has no way to read it. A
// token travels in the CONNECT line, so before a tool sends anything it
// checks who holds the port: every socket on the loopback port (the
// listener and the connection accepted for the tool) must belong to the
// tool's own user, as the kernel tells (/proc/net/tcp and tcp6). A
// process of another user holding the port (a squatter) gets nothing, not
// even the tool's subscriptions.
//
// Contract callers rely on:
//  - TQbLocalRuntimeDir: $XDG_RUNTIME_DIR/vorkel, or, when XDG_RUNTIME_DIR
//    is not set (no desktop session), vorkel/credentials in
//    $XDG_STATE_HOME (~/.local/state), where the notifier keeps its store.
//    With create it is made (mode 0700) when missing. It must be a directory (not a
//    symbolic link) owned by the caller's effective user that neither group
//    nor others may use; false with a sentence naming it and what is wrong
//    otherwise, or with an empty *error when it does not exist (without
//    create).
//  - TQbMakeLocalToken writes a fresh token (64 hex digits from the
//    kernel's random source) for the port into <dir>/notifier-<port>.token,
//    mode 0600, created anew (never through a link or into a file someone
//    else made), replacing the file of an earlier notifier on that port.
//  - TQbRemoveLocalToken removes that file when it still holds the token
//    (a later notifier on the same port may have replaced it).
//  - TQbReadLocalToken: the token for the port. false with an empty *error
//    when there is none (no notifier of this user made one); false with a
//    reason when the file or its directory is not private to the user, is
//    no regular file, or cannot be read. *path names the file (empty when
//    there is no runtime directory to hold one).
//    Reading never waits on a FIFO or follows a link.
//  - TQbLoopbackPortOwners: the effective user ids owning the sockets bound
//    to port on an address that takes connections to host (a loopback
//    address, or "localhost"): host's own, both loopback addresses for
//    "localhost", and the wildcards; listening or connected. Sockets on
//    other loopback addresses (127.0.0.2) are not counted: they cannot take
//    the tool's connection, and counting them would let anyone stop the
//    user's tools. false when the kernel's tables cannot be read.
// REQUIRES: 1 <= port <= 65535.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

bool TQbLocalRuntimeDir(bool create, std::string* dir, std::string* error);

bool TQbMakeLocalToken(int port, std::string* path, std::string* token, std::string* error);

void TQbRemoveLocalToken(const std::string& path, const std::string& token);

bool TQbReadLocalToken(int port, std::string* token, std::string* path, std::string* error);

bool TQbLoopbackPortOwners(const std::string& host, int port, std::set<uid_t>* owners);
