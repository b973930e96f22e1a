// What the tests of the C interface and of the event-loop adapters share: a
// nats-server of their own, a repository naming it (made by `tqb repo init`),
// `tqb send` started as a process of its own, and a tool opened through
// tqbsvc/capi.h that keeps what its receive callback saw.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/nats_server.h"
#include "tools/watch_support.h"
#include "tqbsvc/capi.h"

namespace tqbtest {

// One received message as the callback read it.
struct Received {
  bool srcIsMe = false;
  std::string containerId, containerVersion, workareaId;
  std::vector<tqb_element> elements;
};

// Collects every message; the callback also runs a hook the test sets (an
// event loop's quit, say).
struct Collector {
  std::vector<Received> messages;
  void (*hook)(void* arg) = nullptr;
  void* hookArg = nullptr;

  static void OnMessage(void* user, tqb_service* svc) {
    auto* self = static_cast<Collector*>(user);
    Received r;
    r.srcIsMe = tqb_src_is_me(svc) == 1;
    char id[TQB_NUMBER_SIZE], version[TQB_NUMBER_SIZE], workarea[TQB_NUMBER_SIZE];
    EXPECT_EQ(tqb_received_container(svc, id, version), TQB_OK);
    EXPECT_EQ(tqb_received_workarea(svc, workarea), TQB_OK);
    r.containerId = id;
    r.containerVersion = version;
    r.workareaId = workarea;
    void* pos = tqb_first_element(svc);
    tqb_element e;
    while (tqb_next_element(svc, &pos, &e) == TQB_OK) r.elements.push_back(e);
    self->messages.push_back(r);
    if (self->hook != nullptr) self->hook(self->hookArg);
  }
};

// "ELEMENT:TYPE:OP" of a received element, for comparing with what tqb send
// was given.
inline std::string Brief(const tqb_element& e) {
  return std::string(e.element_id) + ":" + e.type_id + ":" + std::to_string(e.op_type);
}

// A server, and a repository naming it, for one test.
class ServerAndRepository {
 public:
  bool Start(std::string* why) {
    if (!m_server.Start()) {
      *why = m_server.Error();
      return false;
    }
    m_repo = MakeRepository("r.db", why);
    return !m_repo.empty();
  }

  // Another repository (another UUID) on the same server.
  std::string MakeRepository(const std::string& name, std::string* why) {
    const std::string path = m_dir.File(name);
    const std::string notifier = "(HOST=127.0.0.1)(PORT=" + std::to_string(m_server.Port()) + ")";
    auto r = RunTqb({"repo", "init", "--repo", path, "--notifier", notifier}, m_dir.Path());
    if (r.status != 0) {
      *why = "tqb repo init: " + r.err;
      return "";
    }
    return path;
  }

  // Starts `tqb send --repo REPO ARGS...` without waiting for it: the caller
  // keeps its thread's queue handled meanwhile, as a tool would.
  bool StartSend(ToolProcess& p, const std::vector<std::string>& args,
                 const std::string& repo = "") {
    std::vector<std::string> all = {"send", "--repo", repo.empty() ? m_repo : repo};
    all.insert(all.end(), args.begin(), args.end());
    return p.Start(all, m_dir.File("send.err"));
  }

  const std::string& Repo() const { return m_repo; }
  const TempDir& Dir() const { return m_dir; }

 private:
  NatsServer m_server;
  TempDir m_dir;
  std::string m_repo;
};

}  // namespace tqbtest
