// A nats-server of a test's own on a free 127.0.0.1 port.
//
//   tqbtest::NatsServer server;               // default maximum payload
//   tqbtest::NatsServer big(8 << 20);         // max_payload 8 MB
//   ASSERT_TRUE(server.Start()) << server.Error();
//   ... server.Url(), server.Port() ...
//   server.Stop();   server.Restart();        // same port again
//   server.EnableTls(cert, key);              // before Start: TLS only
//
// The server runs from a configuration file in a temporary directory of its
// own (nats-server takes max_payload only from a file, and refuses one above
// max_pending, which is therefore raised along with it); its log goes to a
// file there. Start() returns once the port accepts connections. Stop() sends
// SIGTERM to the server's process id, then SIGKILL after five seconds; the
// server also gets SIGKILL when the thread that started it ends (see
// server_process.h). The destructor stops the server and removes the
// directory. The binary is the
// one TQB_NATS_SERVER names, else the first of /usr/bin/nats-server,
// /usr/sbin/nats-server (where the Debian package puts it) and nats-server
// on the PATH.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "free_ports.h"
#include "platform/client/local_notifier.h"
#include "server_process.h"


namespace tqbtest {

// Shared with the tools that start a server.
using tqbnotifier::FreeLoopbackPort;
using tqbnotifier::LoopbackPortAccepts;
using tqbnotifier::NatsServerBinary;

class NatsServer {
 public:
  explicit NatsServer(long maxPayload = 0) : m_maxPayload(maxPayload) {}
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;
  ~NatsServer() {
    Stop();
    if (!m_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(m_dir, ec);
    }
  }

  // Picks a free port (a few tries, in case another process takes it first)
  // and starts the server there.
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      m_port = FreeLoopbackPort();
      if (m_port != 0 && Launch()) return true;
    }
    return false;
  }

  // Starts the server again on the port it had.
  bool Restart() {
    Stop();
    // The old listening socket may linger for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (Launch()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // SIGTERM, then SIGKILL when the server has not gone after five seconds.
  void Stop() { m_process.Stop(); }
  // Ends the server at once, with no goodbye to its clients.
  void Kill() { m_process.Kill(); }

  // Before Start: the server runs JetStream, its store in the server's
  // directory, which Restart keeps.
  void EnableJetStream() { m_jetStream = true; }
  // Before Start: clients must speak TLS; the server shows this certificate.
  void EnableTls(const std::string& certFile, const std::string& keyFile) {
    m_tlsCert = certFile;
    m_tlsKey = keyFile;
  }

  int Port() const { return m_port; }
  pid_t Pid() const { return m_process.Pid(); }
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(m_port); }
  // "127.0.0.1,<port>": the form a client's SelectServer takes.
  std::string ServerText() const { return "127.0.0.1," + std::to_string(m_port); }
  const std::string& Error() const { return m_error; }
  std::string LogFile() const { return m_dir.empty() ? "" : m_dir + "/server.log"; }

 private:
  bool MakeDir() {
    if (!m_dir.empty()) return true;
    std::string tmpl = (std::filesystem::temp_directory_path() / "tqb-nats-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) {
      m_error = "cannot create a temporary directory";
      return false;
    }
    m_dir = buf.data();
    return true;
  }

  bool Launch() {
    if (!MakeDir()) return false;
    const std::string conf = m_dir + "/server.conf";
    if (!tqbnotifier::WriteNatsConfig(conf, m_port, m_maxPayload, LogFile(), m_jetStream ? m_dir + "/jetstream" : "")) {
      m_error = "cannot write " + conf;
      return false;
    }
    if (!m_tlsCert.empty() &&
        !(std::ofstream(conf, std::ios::app) << "tls {\n  cert_file: \"" << m_tlsCert
                                              << "\"\n  key_file: \"" << m_tlsKey << "\"\n}\n")) {
      m_error = "cannot write " + conf;
      return false;
    }
    std::string binary = NatsServerBinary();
    if (binary.empty()) {
      m_error = "no nats-server found (set TQB_NATS_SERVER)";
      return false;
    }
    // A test killed on its timeout takes its server with it.
    ServerProcess::Options options;
    options.deathSignal = SIGKILL;
    if (!m_process.Start({binary, "-c", conf}, options, &m_error)) return false;
    if (m_process.WaitReady([this] { return LoopbackPortAccepts(m_port); }, std::chrono::seconds(10),
                            "nats-server", &m_error))
      return true;
    m_error += " (see " + LogFile() + ")";
    return false;
  }

  long m_maxPayload;
  bool m_jetStream = false;
  std::string m_tlsCert, m_tlsKey;
  int m_port = 0;
  ServerProcess m_process;
  std::string m_dir;
  std::string m_error;
};

}  // namespace tqbtest
