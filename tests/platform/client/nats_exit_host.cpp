// A host for nats_exit_test: broadcasts once over TLS (TQB_NOTIFIER_CA) and
// returns from main at once, as tqb send does.
//
//   nats_exit_host SERVER [--crypto-first] [--keep-client] [--fork-exit] [--delay-ms N]
//
// --crypto-first starts libcrypto before the client library does, as libpq
// does for a PostgreSQL repository or a host using OpenSSL itself.
// --keep-client leaves the client alive at exit (a host that never
// destroyed its service).
// --fork-exit: after destroying the client, a forked child leaves through
// exit (its exit handlers run where libnats's threads are not); the host
// exits with the child's status, 4 when it has not ended within 10 s.
//
// libnats frees a TLS connection's SSL_CTX on one of its own threads after
// the connection has gone. This host's SSL_CTX_free (an executable's symbol
// comes before libssl's) holds libnats's own call, off the main thread once
// the client is being destroyed, until main has returned and --delay-ms
// (default 300) more, as a loaded machine may, then checks whether
// libcrypto has been cleaned up meanwhile: a free after libcrypto's cleanup
// (which crashes, at times) ends the process with status 3 and says so.
// --delay-ms -1 holds nothing and only checks (the race as it comes). An
// exit handler registered first, so run last, waits for a held free to
// finish, so that the process does not end before it shows.
#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "broadcast/notifier_settings.h"
#include "platform/client/test_customer.h"
#include "platform/client/tqbclient.h"

namespace {

pthread_t g_main;
int g_delayMs = 300;
std::atomic<int> g_held{0};
std::atomic<bool> g_cryptoCleanedUp{false};
std::atomic<bool> g_destroying{false};
std::atomic<bool> g_exiting{false};
CTQbClient* g_kept = nullptr;  // --keep-client: still reachable at exit
bool g_forkedChild = false;

void Say(const char* text) {
  (void)!::write(2, text, std::strlen(text));
}

void MarkExiting() {
  g_exiting = true;
}

void MarkCryptoCleanedUp() {
  g_cryptoCleanedUp = true;
}

void AwaitHeldFrees() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (g_held.load() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

// Built with hidden symbols by default: this one must be seen by libnats.
extern "C" __attribute__((visibility("default"))) void SSL_CTX_free(SSL_CTX* ctx) {
  using Free = void (*)(SSL_CTX*);
  static const Free real = reinterpret_cast<Free>(::dlsym(RTLD_NEXT, "SSL_CTX_free"));
  // libssl's own calls (SSL_free letting go of its context) are the
  // reader thread's, which closing the connection waits for.
  Dl_info caller{};
  const bool held =
      ctx != nullptr && g_destroying.load() && !pthread_equal(pthread_self(), g_main) &&
      ::dladdr(__builtin_return_address(0), &caller) != 0 && caller.dli_fname != nullptr &&
      std::strstr(caller.dli_fname, "libnats") != nullptr;
  if (held) {
    ++g_held;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_delayMs >= 0 && !g_exiting.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (g_delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_delayMs));
    if (g_cryptoCleanedUp.load()) {
      Say("nats_exit_host: SSL_CTX_free after libcrypto's cleanup\n");
      ::_exit(3);
    }
  }
  real(ctx);
  if (held) --g_held;
}

// LeakSanitizer's hook: what the parent's threads held when it forked is
// still allocated in the child, where those threads do not run.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return g_forkedChild ? 1 : 0;
}

int main(int argc, char** argv) {
  g_main = pthread_self();
  std::atexit(AwaitHeldFrees);
  if (argc < 2) {
    Say("usage: nats_exit_host SERVER [--crypto-first] [--keep-client] [--fork-exit] [--delay-ms "
        "N]\n");
    return 2;
  }
  bool cryptoFirst = false, keepClient = false, forkExit = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--crypto-first") == 0) cryptoFirst = true;
    if (std::strcmp(argv[i], "--keep-client") == 0) keepClient = true;
    if (std::strcmp(argv[i], "--fork-exit") == 0) forkExit = true;
    if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) g_delayMs = std::atoi(argv[++i]);
  }
  if (cryptoFirst) {
    OPENSSL_init_ssl(0, nullptr);
    OPENSSL_atexit(MarkCryptoCleanedUp);
  }
  static TestCustomer customer;  // outlives a client kept alive at exit
  auto client = std::make_unique<CTQbClient>(&customer, 53927);
  CString uuid("uuid"), app("exit-host"), repos("repos"), server(argv[1]);
  client->Attach(uuid, app);
  client->SetRepos(repos);
  TQbClientSetCredentials(*client, TQbSvcReadNotifierCredentials());
  client->SelectServer(server);
  client->SetState(0);
  CString text("1:2");
  client->NotifyAll(text, 0);
  if (TQbClientFlush(*client, 10000) != 1) {
    Say("nats_exit_host: the server did not take the broadcast within 10 s\n");
    return 1;
  }
  // Started by the client library, libcrypto keeps its state to the end
  // and never runs this; registered only now so as not to start it first.
  if (!cryptoFirst) OPENSSL_atexit(MarkCryptoCleanedUp);
  if (keepClient) {
    g_kept = client.release();
  } else {
    g_destroying = true;
    client.reset();
  }
  if (forkExit) {
    const pid_t child = ::fork();
    if (child == 0) {
      g_forkedChild = true;
      g_held = 0;  // the holding threads are the parent's
      std::exit(0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        Say("nats_exit_host: the forked child did not exit within 10 s\n");
        return 4;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "nats_exit_host: the forked child ended with %s %d\n",
                   WIFEXITED(status) ? "status" : "signal",
                   WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      return 5;
    }
  }
  // Registered last, so run first: held frees go on once main has returned.
  std::atexit(MarkExiting);
  return 0;
}
