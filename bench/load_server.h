// The load driver's notification server: a nats-server of its own
// (tqbtest::NatsServer), or with --shared a shared notifier, `tqb notifier
// --shared` over TLS with certificates made at run time and the driver's
// repository admitted by `tqb notifier add-repo`, so that the run goes
// through the accounts, permissions and the notifier-made stream of shared
// mode. The tools (and the watch processes, which inherit the environment)
// get the CA and the repository's NKey seed through TQB_NOTIFIER_CA and
// TQB_NOTIFIER_NKEY. A restart starts the notifier again on the same port
// with the same state directory, hence the same JetStream store.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../tests/support/nats_server.h"
#include "../tests/support/notifier_process.h"
#include "../tests/support/test_pki.h"

class LoadServer {
 public:
  // shared: through a shared notifier; uuid: the repository it admits;
  // dir: where its state, certificates and log go.
  LoadServer(bool shared, std::string uuid, std::string dir)
      : m_shared(shared), m_uuid(std::move(uuid)), m_dir(std::move(dir)) {}

  void EnableJetStream() {
    if (!m_shared) m_plain.EnableJetStream();  // a shared notifier always runs it
  }
  bool Start() {
    if (!m_shared) return m_plain.Start();
#ifdef TQB_TOOL_PATH
    if (!m_pki.Make(m_dir)) {
      m_error = m_pki.Error();
      return false;
    }
    std::string out;
    if (tqbtest::RunProgram({TQB_TOOL_PATH, "notifier", "add-repo", "--dir", m_dir + "/state", m_uuid},
                            &out, m_dir + "/add-repo.log") != 0) {
      m_error = "add-repo: " + out;
      return false;
    }
    ::setenv("TQB_NOTIFIER_CA", m_pki.Ca().c_str(), 1);
    ::setenv("TQB_NOTIFIER_NKEY", (m_dir + "/state/repos/" + m_uuid + "/tools.nk").c_str(), 1);
    ::setenv("TMPDIR", m_dir.c_str(), 1);  // where the notifier keeps its configuration
    m_port = tqbnotifier::FreeLoopbackPort();
    return Launch();
#else
    m_error = "--shared needs the tqb of this build tree";
    return false;
#endif
  }
  bool Restart() {
    if (!m_shared) return m_plain.Restart();
    // The notifier's server ends a moment after the notifier: the port is
    // free again before the next one is started on it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (tqbnotifier::LoopbackPortAccepts(m_port) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Launch();
  }
  void Stop() {
    if (!m_shared) return m_plain.Stop();
    if (m_process) m_process->Stop();
  }
  void Kill() {
    if (!m_shared) return m_plain.Kill();
    if (m_process) {
      m_process->Signal(SIGKILL);
      m_process->Wait();
    }
  }
  int Port() const { return m_shared ? m_port : m_plain.Port(); }
  std::string Error() const { return m_shared ? m_error : m_plain.Error(); }
  std::string LogFile() const { return m_shared ? m_dir + "/notifier.log" : m_plain.LogFile(); }

 private:
  bool Launch() {
#ifdef TQB_TOOL_PATH
    m_process = std::make_unique<tqbtest::Process>();
    if (!m_process->Start({TQB_TOOL_PATH, "notifier", "--shared", m_dir + "/state", "--listen",
                           "127.0.0.1:" + std::to_string(m_port), "--tls-cert",
                           m_pki.Cert("server"), "--tls-key", m_pki.Key("server")},
                          LogFile()) ||
        !m_process->WaitForPort(m_port)) {
      m_error = "the shared notifier did not start (see " + LogFile() + ")";
      return false;
    }
    return true;
#else
    return false;
#endif
  }

  bool m_shared;
  std::string m_uuid, m_dir, m_error;
  int m_port = 0;
  tqbtest::NatsServer m_plain;
  tqbtest::TestPki m_pki;
  std::unique_ptr<tqbtest::Process> m_process;
};
