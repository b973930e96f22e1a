// A host that broadcasts over TLS and returns from main at once (as tqb
// send does) must not have libnats free its TLS state after libcrypto's exit
// handler has torn libcrypto down, whoever started libcrypto first. The
// host (nats_exit_host.cpp) holds libnats's late free until main has
// returned and a while more, so what happens at times on a loaded machine
// happens whenever the free is libnats's thread's (about 3 runs in 4; in
// the others the host's thread lets go last), and reports a free after
// libcrypto's cleanup with status 3. Five runs a case.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/nats_server.h"
#include "support/notifier_process.h"
#include "support/test_pki.h"

namespace {

class NatsExit : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nats_exit_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    ASSERT_TRUE(m_pki.Make(m_dir)) << m_pki.Error();
    m_server.EnableTls(m_pki.Cert("server"), m_pki.Key("server"));
    ASSERT_TRUE(m_server.Start()) << m_server.Error();
    setenv("TQB_NOTIFIER_CA", m_pki.Ca().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TQB_NOTIFIER_CA");
    m_server.Stop();
    std::filesystem::remove_all(m_dir);
  }

  // The host's exit status (-1: not ended within 20 s) and its output.
  int RunHost(const std::vector<std::string>& flags, std::string* out) {
    std::vector<std::string> args{NATS_EXIT_HOST, m_server.ServerText()};
    args.insert(args.end(), flags.begin(), flags.end());
    tqbtest::Process host;
    const std::string log = m_dir + "/host.log";
    std::filesystem::remove(log);
    if (!host.Start(args, log)) return -2;
    const int rc = host.Wait(std::chrono::seconds(20));
    *out = host.Log();
    return rc;
  }

  std::string m_dir;
  tqbtest::TestPki m_pki;
  tqbtest::NatsServer m_server;
};

TEST_F(NatsExit, TlsStateGoesBeforeLibcryptoWhoeverStartedIt) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"libcrypto started by the host (or libpq) first", {"--crypto-first"}},
      {"libcrypto started by the client library", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int run = 0; run < 5; ++run) {
      std::string out;
      EXPECT_EQ(RunHost(c.flags, &out), 0) << out;
      EXPECT_EQ(out.find("after libcrypto's cleanup"), std::string::npos) << out;
    }
  }
}

// Where libnats cannot be closed, the host leaves it as it is, and leaves
// at once without crashing: a client still alive at exit (closing would
// wait for its connection), and a child forked after the client has gone
// that leaves through exit (none of libnats's threads run in it; closing
// there made it SEGV every time).
TEST_F(NatsExit, LibnatsIsLeftAloneWhereItCannotBeClosed) {
  const std::vector<std::string> cases[] = {
      {"--keep-client"},
      {"--keep-client", "--crypto-first"},
      {"--fork-exit"},
      {"--fork-exit", "--crypto-first"},
  };
  for (const auto& flags : cases) {
    SCOPED_TRACE(flags[0] + (flags.size() > 1 ? " " + flags[1] : ""));
    std::string out;
    EXPECT_EQ(RunHost(flags, &out), 0) << out;
  }
}

}  // namespace
