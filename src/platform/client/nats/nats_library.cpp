// Opening and closing libnats for the process (see nats_library.h).
#include "platform/client/nats/nats_library.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <unistd.h>

namespace {

// What libnats still has to do once every client is gone is short (closed
// callbacks, delivery threads ending); the bound only keeps a stuck thread
// from holding the exit up for long.
constexpr int64_t kCloseWaitMs = 2000;

void FreeCompression(SSL_COMP* method) {
  OPENSSL_free(method);
}

// Constructed once libcrypto and libnats are open, so destroyed at exit
// before their own exit handlers run.
class LibraryCloser {
 public:
  explicit LibraryCloser(bool (*clientsGone)()) : m_clientsGone(clientsGone), m_pid(::getpid()) {}
  LibraryCloser(const LibraryCloser&) = delete;
  LibraryCloser& operator=(const LibraryCloser&) = delete;
  ~LibraryCloser() {
    // A child forked from the process that opened libnats, leaving through
    // exit, has none of libnats's threads to wait for (closing would join
    // threads of its parent's).
    if (::getpid() != m_pid || !m_clientsGone()) return;
    // A call on one of libnats's own threads (a callback that ends the
    // process) is refused by libnats itself.
    nats_CloseAndWait(kCloseWaitMs);
    // Once closed, libnats's own exit handler (run after this one) frees
    // libssl's table of compression methods, as OpenSSL before 1.1 asked,
    // and leaves libssl holding it: libcrypto's exit handler would free it
    // a second time (a SEGV in OPENSSL_cleanup). Taken from libssl and
    // freed here, the way libssl frees it (each entry is its own
    // allocation), it is an empty table for both.
    sk_SSL_COMP_pop_free(SSL_COMP_set0_compression_methods(nullptr), FreeCompression);
  }

 private:
  bool (*const m_clientsGone)();
  const pid_t m_pid;
};

}  // namespace

natsStatus TQbNatsOpenLibrary(bool (*clientsGone)()) {
  static const natsStatus opened = [clientsGone] {
    // Started here first, libcrypto keeps its state until the process is
    // gone. Started earlier by someone else, it has registered its exit
    // handler already, and the closer below goes before it.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    // Opening seeds libnats's identifiers from libcrypto, and would
    // otherwise happen on the first connect thread, which a process exiting
    // meanwhile tears down under it: opened here, on the host's thread.
    const natsStatus s = nats_Open(-1);
    if (s == NATS_OK) {
      static LibraryCloser closer(clientsGone);
    }
    return s;
  }();
  return opened;
}
