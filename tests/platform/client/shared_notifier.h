// A shared notifier for the tests: `tqb notifier --shared` over TLS with
// certificates made at test time, repositories admitted with
// `tqb notifier add-repo`, optionally as members of a cluster on loopback
// ports, and raw libnats connections that hold one repository's seed.
#pragma once

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/local_notifier.h"
#include "platform/client/nats/nats_auth.h"
#include "platform/client/nats/nkey.h"
#include "support/notifier_process.h"
#include "support/test_pki.h"

namespace tqbtest {

inline const char* const kRepoX = "6b29fc40-ca47-1067-b31d-00dd010662da";
inline const char* const kRepoY = "11111111-2222-3333-4444-555555555555";

class SharedNotifierTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/shared_notifier_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    setenv("TMPDIR", m_dir.c_str(), 1);  // where the notifiers keep their configuration
    // and their JetStream stores
    setenv("XDG_STATE_HOME", (m_dir + "/xdg-state").c_str(), 1);
    ASSERT_TRUE(m_pki.Make(m_dir)) << m_pki.Error();
    m_state = m_dir + "/state";
    m_seedX = AddRepo(kRepoX);
    m_seedY = AddRepo(kRepoY);
    ASSERT_FALSE(m_seedX.empty());
    ASSERT_FALSE(m_seedY.empty());
  }
  void TearDown() override {
    // The servers' logs say why a connection was refused.
    if (HasFailure())
      for (const Member& m : m_members)
        if (m.process) std::fprintf(stderr, "--- notifier log\n%s\n", m.process->Log().c_str());
    m_members.clear();
    unsetenv("TMPDIR");
    unsetenv("XDG_STATE_HOME");
    for (const char* e : {"TQB_NOTIFIER_NKEY", "TQB_NOTIFIER_CA", "TQB_NOTIFIER_USER",
                          "TQB_NOTIFIER_PASSWORD_FILE"})
      unsetenv(e);
    std::filesystem::remove_all(m_dir);
  }

  std::string AddRepo(const std::string& uuid, const std::string& label = "tools") {
    std::string out;
    const int rc =
        RunProgram({TQB_EXE, "notifier", "add-repo", "--dir", m_state, uuid, "--label", label},
                   &out, m_dir + "/add-repo.log");
    EXPECT_EQ(rc, 0) << out;
    const std::string seed = m_state + "/repos/" + uuid + "/" + label + ".nk";
    EXPECT_NE(out.find(seed), std::string::npos) << out;
    return rc == 0 ? seed : "";
  }

  struct Member {
    int port = 0;
    int routePort = 0;
    std::unique_ptr<Process> process;
    std::string ServerText() const { return "127.0.0.1," + std::to_string(port); }
    std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port); }
  };

  // Members of one cluster (count 1: no cluster), each on free ports.
  void StartMembers(int count, const std::string& cert = "server") {
    m_cert = cert;
    for (int i = 0; i < count; ++i) {
      Member m;
      m.port = tqbnotifier::FreeLoopbackPort();
      m.routePort = count > 1 ? tqbnotifier::FreeLoopbackPort() : 0;
      m_members.push_back(std::move(m));
    }
    for (int i = 0; i < count; ++i) ASSERT_TRUE(StartMember(i)) << m_members[i].process->Log();
  }

  bool StartMember(int i) {
    Member& m = m_members[i];
    std::vector<std::string> args{TQB_EXE,      "notifier",
                                  "--shared",   m_state,
                                  "--listen",   "127.0.0.1:" + std::to_string(m.port),
                                  "--tls-cert", m_pki.Cert(m_cert),
                                  "--tls-key",  m_pki.Key(m_cert)};
    if (m.routePort != 0) {
      std::string routes;
      for (std::size_t j = 0; j < m_members.size(); ++j)
        if (static_cast<int>(j) != i)
          routes += (routes.empty() ? "" : ",") + std::string("127.0.0.1:") +
                    std::to_string(m_members[j].routePort);
      args.insert(args.end(),
                  {"--cluster", "127.0.0.1:" + std::to_string(m.routePort), "--routes", routes});
    }
    m.process = std::make_unique<Process>();
    return m.process->Start(args, m_dir + "/member" + std::to_string(i) + ".log") &&
           m.process->WaitForPort(m.port);
  }

  std::string m_dir, m_state, m_seedX, m_seedY, m_cert = "server";
  TestPki m_pki;
  std::vector<Member> m_members;
};

// A raw libnats connection, over TLS with the test CA, holding a seed (or
// no credentials for an empty seed file path).
class RawConnection {
 public:
  RawConnection(const std::string& url, const std::string& ca, const std::string& seedFile,
                bool tls = true) {
    natsOptions* opts = nullptr;
    natsOptions_Create(&opts);
    natsOptions_SetURL(opts, url.c_str());
    natsOptions_SetAllowReconnect(opts, false);
    natsOptions_SetTimeout(opts, 10000);  // TLS on a loaded machine
    if (tls) {
      natsOptions_SetSecure(opts, true);
      natsOptions_LoadCATrustedCertificates(opts, ca.c_str());
    }
    // Signed as the tools sign: libnats's own signing drops 1 signature in 256.
    if (!seedFile.empty())
      if (const std::string e = TQbNatsUseSeedFile(opts, seedFile, "seed file"); !e.empty())
        ADD_FAILURE() << e;
    natsOptions_SetErrorHandler(opts, &RawConnection::OnError, this);
    m_status = natsConnection_Connect(&m_nc, opts);
    natsOptions_Destroy(opts);
  }
  ~RawConnection() {
    for (natsSubscription* s : m_subs) natsSubscription_Destroy(s);
    if (m_nc != nullptr) natsConnection_Destroy(m_nc);
  }

  natsStatus Status() const { return m_status; }
  bool Connected() const { return m_status == NATS_OK; }

  void Subscribe(const std::string& subject) {
    natsSubscription* sub = nullptr;
    if (natsConnection_Subscribe(&sub, m_nc, subject.c_str(), &RawConnection::OnMsg, this) ==
        NATS_OK)
      m_subs.push_back(sub);
    natsConnection_FlushTimeout(m_nc, 3000);
  }
  // A request's reply, or "" when none came within 5 s.
  std::string Request(const std::string& subject, const std::string& data = "") {
    natsMsg* reply = nullptr;
    if (natsConnection_RequestString(&reply, m_nc, subject.c_str(), data.c_str(), 5000) != NATS_OK)
      return "";
    std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return text;
  }
  // Requests sent without waiting for their replies (many at once).
  void PublishRequests(const std::vector<std::pair<std::string, std::string>>& requests) {
    for (const auto& [subject, data] : requests)
      natsConnection_PublishRequestString(m_nc, subject.c_str(), "_INBOX.ignored", data.c_str());
    natsConnection_FlushTimeout(m_nc, 30000);
  }
  void Publish(const std::string& subject, const std::string& data) {
    natsConnection_PublishString(m_nc, subject.c_str(), data.c_str());
    natsConnection_FlushTimeout(m_nc, 3000);
  }
  // The server's refusals of a publish or subscription reach us shortly
  // after the flush that followed it: waits (up to 10 s) for the count
  // expected, then a moment longer for any beyond it.
  int Refusals(int expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_refusals.load() < expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return m_refusals.load();
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  bool WaitFor(const std::string& data,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& r : Received())
        if (r == data) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  static void OnError(natsConnection*, natsSubscription*, natsStatus s, void* closure) {
    if (s == NATS_NOT_PERMITTED) ++static_cast<RawConnection*>(closure)->m_refusals;
  }
  static void OnMsg(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* self = static_cast<RawConnection*>(closure);
    {
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_received.emplace_back(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    }
    natsMsg_Destroy(msg);
  }

  natsConnection* m_nc = nullptr;
  natsStatus m_status = NATS_ERR;
  std::vector<natsSubscription*> m_subs;
  std::atomic<int> m_refusals{0};
  std::mutex m_mutex;
  std::vector<std::string> m_received;
};

}  // namespace tqbtest
