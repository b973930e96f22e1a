// Opening libnats for the process, and closing it at exit before libcrypto
// tears itself down.
//
// libnats frees a TLS connection's SSL_CTX on one of its own threads (the
// one that ran the connection's closed callback, or a subscription's
// delivery thread) once it lets go of the connection, which can be after
// main has returned. libcrypto's exit handler frees the locks SSL_CTX_free
// takes, so a tool that destroys its last client and leaves at once can
// crash in SSL_CTX_free at exit. Keeping libcrypto alive until the process
// is gone (OPENSSL_INIT_NO_ATEXIT) only works when this library starts
// libcrypto first; libpq, or the host itself, may have started it earlier.
//
// So libnats is also closed at exit, waiting (a bounded time) for its
// threads to finish, from an exit handler registered after libcrypto's,
// whoever started libcrypto: exit handlers run in reverse order of
// registration, so this one runs first. (A host's dlclose does not unload
// libtqbsvc: its C++ unique symbols keep it loaded, so this is at exit
// too.) libnats can be closed only once every connection is
// destroyed (a connection holds a reference to the library, which closing
// would wait for until the bound, and a closed library no longer runs a
// live connection's timers and callbacks): while a client is still alive at
// exit (a host that never destroyed its service), libnats is left as it is.
#pragma once

#include <nats/nats.h>

// Opens libnats once for the process and registers the exit handler; later
// calls return the first call's result. clientsGone tells, at exit, whether
// every client has let go of its connections (the first call's is kept).
natsStatus TQbNatsOpenLibrary(bool (*clientsGone)());
