// The routes of a shared notifier's cluster across machines: a member whose
// routes would leave the machine without TLS refuses to start; with TLS a
// relay on a route sees neither the route secret nor a broadcast; and a
// member whose certificate is for another name is not admitted as a route.
//
// Members that are not on loopback run in a network namespace of the
// test's own (the case runs again inside it, see RunInOwnNetwork), where
// 192.0.2.1-3 (TEST-NET-1) are on its loopback device and, in a mount
// namespace of the same run, /etc/hosts names them a/b/c.tqb.test: the
// names in the members' certificates, which the other members list them by.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/shared_notifier.h"
#include "support/netns.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tqbtest::kRepoX;
using tqbtest::RawConnection;

struct Name {
  const char* host;
  const char* address;
};
constexpr Name kNames[] = {
    {"a.tqb.test", "192.0.2.1"}, {"b.tqb.test", "192.0.2.2"}, {"c.tqb.test", "192.0.2.3"}};

// Inside: lo up with the addresses on it, and the names in /etc/hosts.
bool MakeNetwork(const std::string& dir, std::string* error) {
  std::vector<std::string> addresses;
  for (const Name& n : kNames) addresses.push_back(n.address);
  const bool ok = tqbtest::LoopbackAddressesUp(addresses);
  if (!ok) {
    *error = std::string("cannot set up the namespace's addresses: ") + std::strerror(errno);
    return false;
  }
  const std::string hosts = dir + "/hosts";
  {
    std::ofstream out(hosts);
    out << "127.0.0.1 localhost\n";
    for (const Name& n : kNames) out << n.address << " " << n.host << "\n";
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
    *error = std::string("cannot bind a hosts file of the test's own: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// A TCP relay from listen to target that keeps a copy of every byte it
// passes on, in both directions: what someone on the route would see.
class RecordingRelay {
 public:
  RecordingRelay(const char* listenAddress, int listenPort, const char* targetAddress,
                 int targetPort) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Address(listenAddress, listenPort);
    m_target = Address(targetAddress, targetPort);
    m_ok = ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::listen(m_listen, 16) == 0;
    m_thread = std::thread([this] { Loop(); });
  }
  ~RecordingRelay() {
    m_stop = true;
    m_thread.join();
    ::close(m_listen);
  }
  bool Ok() const { return m_ok; }
  std::string Seen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seen.size();
  }

 private:
  static sockaddr_in Address(const char* text, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, text, &addr.sin_addr);
    return addr;
  }
  void Loop() {
    std::vector<std::thread> pumps;
    while (!m_stop) {
      pollfd p{m_listen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int in = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(out, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      pumps.emplace_back([this, in, out] { Pump(in, out); });
    }
    for (auto& t : pumps) t.join();
  }
  void Pump(int a, int b) {
    char buf[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    bool done = false;
    while (!m_stop && !done) {
      if (::poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && !done; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          done = true;
          break;
        }
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_seen.append(buf, static_cast<std::size_t>(n));
        }
        done = ::write(p[1 - i].fd, buf, static_cast<std::size_t>(n)) != n;
      }
    }
    ::close(a);
    ::close(b);
  }

  int m_listen = -1;
  sockaddr_in m_target{};
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::string m_seen;
  std::thread m_thread;
};

class ClusterRoutes : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cluster_tls_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    setenv("TMPDIR", m_dir.c_str(), 1);
    setenv("XDG_STATE_HOME", (m_dir + "/xdg-state").c_str(), 1);
    ASSERT_TRUE(m_pki.Make(m_dir)) << m_pki.Error();
    m_state = m_dir + "/state";
    std::string out;
    ASSERT_EQ(tqbtest::RunProgram(
                  {TQB_EXE, "notifier", "add-repo", "--dir", m_state, kRepoX}, &out,
                  m_dir + "/add-repo.log"),
              0)
        << out;
    m_seed = m_state + "/repos/" + kRepoX + "/tools.nk";
    if (!tqbtest::InOwnNetwork()) return;
    std::string error;
    ASSERT_TRUE(MakeNetwork(m_dir, &error)) << error;
    for (const Name& n : kNames)
      ASSERT_TRUE(m_pki.Issue(n.host, std::string("DNS:") + n.host)) << m_pki.Error();
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& m : m_members)
        std::fprintf(stderr, "--- %s\n%s\n", m.first.c_str(), m.second->Log().c_str());
    m_members.clear();
    unsetenv("TMPDIR");
    unsetenv("XDG_STATE_HOME");
    std::filesystem::remove_all(m_dir);
  }

  // Member i of kNames: clients on port 4221 + i (every address), routes
  // on its own address, port 6221 + i; its certificate is for its name
  // unless routeCert names another.
  bool StartMember(int i, const std::vector<std::string>& routes,
                   const std::string& routeCert = "") {
    const std::string name = kNames[i].host;
    std::string list;
    for (const auto& r : routes) list += (list.empty() ? "" : ",") + r;
    std::vector<std::string> args{TQB_EXE,
                                  "notifier",
                                  "--shared",
                                  m_state,
                                  "--listen",
                                  "0.0.0.0:" + std::to_string(4221 + i),
                                  "--tls-cert",
                                  m_pki.Cert(name),
                                  "--tls-key",
                                  m_pki.Key(name),
                                  "--route-ca",
                                  m_pki.Ca(),
                                  "--cluster",
                                  std::string(kNames[i].address) + ":" + std::to_string(6221 + i),
                                  "--routes",
                                  list};
    if (!routeCert.empty())
      args.insert(args.end(),
                  {"--route-cert", m_pki.Cert(routeCert), "--route-key", m_pki.Key(routeCert)});
    auto p = std::make_unique<tqbtest::Process>();
    const bool ok = p->Start(args, m_dir + "/" + name + ".log") && p->WaitForPort(4221 + i);
    m_members.emplace_back(name, std::move(p));
    return ok;
  }
  std::string Log(int i) { return m_members[i].second->Log(); }
  static std::string Url(int i) {
    return std::string("nats://") + kNames[i].host + ":" + std::to_string(4221 + i);
  }
  std::unique_ptr<RawConnection> Connect(int i) {
    auto c = std::make_unique<RawConnection>(Url(i), m_pki.Ca(), m_seed);
    EXPECT_TRUE(c->Connected()) << Url(i);
    c->Subscribe(Subject());
    return c;
  }
  static std::string Subject() { return std::string("tqb.") + kRepoX + ".all.log"; }

  // Interest crosses a route a moment after a subscription: probes from
  // one member until the other has one.
  static bool Meshed(RawConnection& from, RawConnection& to) {
    for (int i = 0; i < 300; ++i) {
      const std::string probe = "probe-" + std::to_string(i);
      from.Publish(Subject(), probe);
      if (to.WaitFor(probe, 100ms)) return true;
    }
    return false;
  }

  std::string m_dir, m_state, m_seed;
  tqbtest::TestPki m_pki;
  std::vector<std::pair<std::string, std::unique_ptr<tqbtest::Process>>> m_members;
};

// Routes that leave the machine in plain text would carry the route secret
// and every repository's broadcasts in clear: such a member does not start.
// On loopback alone plain routes stay allowed; with TLS each member is
// named by the DNS name its certificate is checked for.
TEST_F(ClusterRoutes, RoutesLeavingTheMachineWithoutTlsAreRefused) {
  const std::string port = std::to_string(tqbnotifier::FreeLoopbackPort());
  const std::vector<std::string> base{TQB_EXE,      "notifier",          "--shared",
                                      m_state,      "--listen",          "127.0.0.1:" + port,
                                      "--tls-cert", m_pki.Cert("server"), "--tls-key",
                                      m_pki.Key("server")};
  struct Case {
    std::vector<std::string> args;
    const char* blamed;  // in the refusal; nullptr: accepted
  };
  const Case cases[] = {
      {{"--cluster", "0.0.0.0:6222", "--routes", "127.0.0.1:6223"}, "--cluster 0.0.0.0:6222"},
      {{"--cluster", "[::]:6222", "--routes", "127.0.0.1:6223"}, "--cluster [::]:6222"},
      {{"--cluster", "127.0.0.1:6222", "--routes", "127.0.0.2:6223,notifier-b.example:6222"},
       "route notifier-b.example:6222"},
      {{"--cluster", "127.0.0.1:6222", "--routes", "192.0.2.7:6222"}, "route 192.0.2.7:6222"},
      // With TLS, an address cannot be checked against a certificate's name.
      {{"--route-ca", m_pki.Ca(), "--cluster", "0.0.0.0:6222", "--routes", "192.0.2.7:6222"},
       "route 192.0.2.7:6222"},
      {{"--route-ca", m_pki.Ca()}, "--route-ca, --route-cert and --route-key"},
      {{"--cluster", "127.0.0.1:6222", "--routes", "127.0.0.2:6223,[::1]:6224,localhost:6225"},
       nullptr},
      {{"--route-ca", m_pki.Ca(), "--cluster", "0.0.0.0:6222", "--routes", "b.example:6222"},
       nullptr},
      {{"--tls-ca", m_pki.Ca(), "--cluster", "0.0.0.0:6222", "--routes", "b.example:6222"},
       nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = base;
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string text;
    for (const auto& a : c.args) text += a + " ";
    SCOPED_TRACE(text);
    std::string out;
    if (c.blamed != nullptr) {
      // Started for real: refused before any server runs.
      EXPECT_EQ(tqbtest::RunProgram(args, &out, m_dir + "/run.log"), 2) << out;
      EXPECT_NE(out.find(c.blamed), std::string::npos) << out;
      EXPECT_EQ(out.find("nats-server on"), std::string::npos) << out;
      const bool plain = std::find(c.args.begin(), c.args.end(), "--route-ca") == c.args.end();
      if (plain) {
        EXPECT_NE(out.find("--route-ca"), std::string::npos) << out;
      }
      continue;
    }
    args.push_back("--print-config");
    ASSERT_EQ(tqbtest::RunProgram(args, &out, m_dir + "/run.log"), 0) << out;
    const std::string cluster = out.substr(out.find("cluster {"));
    const bool tls = text.find("-ca") != std::string::npos;
    EXPECT_EQ(cluster.find("  tls {\n    cert_file: \"" + m_pki.Cert("server") +
                           "\"\n    key_file: \"" + m_pki.Key("server") + "\"\n    ca_file: \"" +
                           m_pki.Ca() +
                           "\"\n    verify: true\n    verify_cert_and_check_known_urls: true\n") !=
                  std::string::npos,
              tls)
        << out;
  }
}

// A relay on the route between two members, both ways, sees TLS only: not
// the route secret, not a repository's subjects, not a broadcast, though
// the broadcasts between the members' tools cross it.
TEST_F(ClusterRoutes, ARelayOnARouteSeesNoSecretAndNoBroadcast) {
  if (!tqbtest::InOwnNetwork()) return tqbtest::RunInOwnNetwork(tqbtest::CurrentTestName(), CLONE_NEWNS);
  // a reaches b through 192.0.2.2:7222, b reaches a through 192.0.2.1:7221.
  RecordingRelay toB("192.0.2.2", 7222, "192.0.2.2", 6222);
  RecordingRelay toA("192.0.2.1", 7221, "192.0.2.1", 6221);
  ASSERT_TRUE(toB.Ok() && toA.Ok());
  ASSERT_TRUE(StartMember(0, {"b.tqb.test:7222"})) << Log(0);
  ASSERT_TRUE(StartMember(1, {"a.tqb.test:7221"})) << Log(1);
  auto a = Connect(0), b = Connect(1);
  ASSERT_TRUE(Meshed(*a, *b));

  const std::string marker = "x-broadcast-" + std::to_string(::getpid());
  const std::size_t before = toA.Count() + toB.Count();
  const std::string big = marker + std::string(64 * 1024, 'z');
  a->Publish(Subject(), big);
  b->Publish(Subject(), marker + "-back");
  ASSERT_TRUE(b->WaitFor(big));
  ASSERT_TRUE(a->WaitFor(marker + "-back"));
  // It went through the relays (compressed by nothing: TLS keeps its size).
  EXPECT_GE(toA.Count() + toB.Count(), before + big.size());

  std::string secret;
  std::ifstream(m_state + "/route-secret") >> secret;
  ASSERT_GE(secret.size(), 16u);
  for (RecordingRelay* relay : {&toA, &toB}) {
    const std::string seen = relay->Seen();
    for (const std::string& clear : {secret, marker, std::string(kRepoX), std::string("CONNECT"),
                                     std::string("RS+"), std::string("zzzzzzzzzzzzzzzz")})
      EXPECT_EQ(seen.find(clear), std::string::npos) << clear;
  }
}

// c shows a certificate of the routes' CA, but for another name than the
// one a and b list it by: a and b form their route, c forms none, either
// way, and hears nothing of them.
TEST_F(ClusterRoutes, AMemberWithACertificateForAnotherNameIsNotAdmitted) {
  if (!tqbtest::InOwnNetwork()) return tqbtest::RunInOwnNetwork(tqbtest::CurrentTestName(), CLONE_NEWNS);
  ASSERT_TRUE(StartMember(0, {"b.tqb.test:6222", "c.tqb.test:6223"})) << Log(0);
  ASSERT_TRUE(StartMember(1, {"a.tqb.test:6221", "c.tqb.test:6223"})) << Log(1);
  ASSERT_TRUE(StartMember(2, {"a.tqb.test:6221", "b.tqb.test:6222"}, "wrong")) << Log(2);
  auto a = Connect(0), b = Connect(1), c = Connect(2);
  ASSERT_TRUE(Meshed(*a, *b));

  // Until c's attempts both ways have been made and refused (a's and b's at
  // the name check of c's certificate, c's own by a and b after its
  // handshake), or c hears a's probes (admitted).
  auto refused = [&] {
    return Log(0).find("not c.tqb.test") != std::string::npos &&
           Log(1).find("not c.tqb.test") != std::string::npos &&
           Log(2).find("Authorization Violation") != std::string::npos;
  };
  auto heard = [&] {
    const auto got = c->Received();
    return std::any_of(got.begin(), got.end(),
                       [](const std::string& t) { return t.rfind("probe-", 0) == 0; });
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; !refused() && !heard() && std::chrono::steady_clock::now() < deadline; ++i) {
    a->Publish(Subject(), "probe-late-" + std::to_string(i));
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(heard()) << "c was admitted as a route";
  ASSERT_TRUE(refused());

  c->Publish(Subject(), "from-c");
  a->Publish(Subject(), "from-a");
  ASSERT_TRUE(b->WaitFor("from-a"));
  b->Publish(Subject(), "from-b");
  ASSERT_TRUE(a->WaitFor("from-b"));
  for (const auto& text : c->Received()) {
    EXPECT_NE(text, "from-a");
    EXPECT_NE(text, "from-b");
    EXPECT_NE(text.rfind("probe-", 0), 0u) << text;
  }
  for (RawConnection* r : {a.get(), b.get()})
    for (const auto& text : r->Received()) EXPECT_NE(text, "from-c");
  EXPECT_TRUE(c->WaitFor("from-c"));  // its own member delivers it, alone

  // A reload checks the routes afresh: b's stays, c stays out.
  m_members[0].second->Signal(SIGHUP);
  const auto reloadBy = std::chrono::steady_clock::now() + 30s;
  while (Log(0).find("Reloaded server configuration") == std::string::npos &&
         std::chrono::steady_clock::now() < reloadBy)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(Log(0).find("Reloaded server configuration"), std::string::npos);
  a->Publish(Subject(), "after-reload");
  EXPECT_TRUE(b->WaitFor("after-reload"));
  b->Publish(Subject(), "after-reload-b");
  EXPECT_TRUE(a->WaitFor("after-reload-b"));
  for (const auto& text : c->Received()) EXPECT_EQ(text.find("after-reload"), std::string::npos);
}

// The shipped unit for a member, with the addresses of its own example
// environment: its routes leave the machine, so they must run over TLS.
TEST_F(ClusterRoutes, TheShippedUnitRunsItsRoutesOverTls) {
  std::ifstream in(std::string(TQB_SOURCE_DIR) + "/share/systemd/tqb-notifier-shared.service.in");
  ASSERT_TRUE(in);
  std::map<std::string, std::string> env;
  std::string line, command;
  bool inExec = false;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (line.rfind("#   TQB_", 0) == 0 && eq != std::string::npos)
      env["${" + line.substr(4, eq - 4) + "}"] = line.substr(eq + 1);
    if (line.rfind("ExecStart=", 0) == 0) {
      inExec = true;
      line = line.substr(10);
    }
    if (!inExec) continue;
    const bool more = !line.empty() && line.back() == '\\';
    command += " " + (more ? line.substr(0, line.size() - 1) : line);
    inExec = more;
  }
  ASSERT_EQ(env.count("${TQB_ROUTES}"), 1u);
  std::vector<std::string> args;
  std::istringstream words(command);
  for (std::string w; words >> w;) {
    if (env.count(w) != 0) w = env[w];
    if (w.rfind("@TQB_UNIT_BINDIR@/", 0) == 0) w = TQB_EXE;
    if (w.rfind("/var/lib/tqb-notifier", 0) == 0) w = m_state + w.substr(21);
    if (w == "/etc/tqb-notifier/server.pem") w = m_pki.Cert("server");
    if (w == "/etc/tqb-notifier/server.key") w = m_pki.Key("server");
    if (w == "/etc/tqb-notifier/ca.pem") w = m_pki.Ca();
    EXPECT_EQ(w.find("/etc/tqb-notifier/"), std::string::npos) << w << " is not one of the test's";
    args.push_back(w);
  }
  args.push_back("--print-config");
  std::string out;
  ASSERT_EQ(tqbtest::RunProgram(args, &out, m_dir + "/unit.log"), 0) << command << "\n" << out;
  EXPECT_NE(out.find("verify: true\n    verify_cert_and_check_known_urls: true\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("notifier-b.example:6222\""), std::string::npos) << out;
}

}  // namespace
