// The desktop-local notifier's credential as a tool uses it: a port held by
// another user gets nothing, and the credential's file is read only when it
// is a private regular file of the user's.
#include "platform/client/local_credential.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/client/nats_tool.h"
#include "platform/client/transport.h"
#include "platform/diag/diagnostics.h"
#include "support/nats_server.h"
#include "support/notifier_process.h"
#include "support/other_user.h"

namespace {

using namespace std::chrono_literals;

class LocalCredentialTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/local_credential_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    run_ = dir_ + "/run";
    ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    setenv("XDG_RUNTIME_DIR", run_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string dir_, run_;
};

std::string Traces() {
  std::string all;
  for (const auto& r : DiagRecords()) all += r.text;
  return all;
}

// Another user takes the local port first (the notifier is down, or not
// started yet) and plays the notifier: INFO, asking for credentials. The
// user's tool, which has a credential for that port, sends it nothing (no
// CONNECT, no token, no subscription, no broadcast) and says why.
TEST_F(LocalCredentialTest, ASquatterOfAnotherUserOnTheLocalPortGetsNothing) {
  if (!tqbtest::CanBecomeOtherUser()) GTEST_SKIP() << "another user takes root to be";
  const int port = tqbtest::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  std::string path, token, error;
  ASSERT_TRUE(TQbMakeLocalToken(port, &path, &token, &error)) << error;

  int control[2];
  ASSERT_EQ(pipe(control), 0);
  tqbtest::OtherUser squatter;
  ASSERT_TRUE(squatter.Run([&](int out) {
    close(control[1]);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 8) != 0)
      return 1;
    const char info[] =
        "INFO {\"server_id\":\"squatter\",\"version\":\"2.9.10\",\"proto\":1,\"headers\":true,"
        "\"auth_required\":true,\"max_payload\":1048576}\r\n";
    std::string got;
    std::vector<pollfd> fds{{control[0], POLLIN, 0}, {listener, POLLIN, 0}};
    // Until the test closes the control pipe.
    while (poll(fds.data(), fds.size(), 20000) > 0 && fds[0].revents == 0) {
      if (fds[1].revents & POLLIN) {
        const int c = accept(listener, nullptr, nullptr);
        if (c >= 0) {
          (void)!send(c, info, sizeof info - 1, MSG_NOSIGNAL);
          fds.push_back({c, POLLIN, 0});
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        if (n <= 0) fds[i].events = 0;
      }
      for (pollfd& f : fds) f.revents = 0;
    }
    const std::string report = "got " + std::to_string(got.size()) + ":" + got;
    (void)!write(out, report.data(), report.size());
    return 0;
  }));
  close(control[0]);
  // Listening before any tool connects (a probe that sends nothing).
  for (int i = 0; i < 500 && !tqbtest::LoopbackPortAccepts(port); ++i)
    std::this_thread::sleep_for(10ms);

  DiagStartCapture();
  DiagClearRecords();
  ASSERT_EQ(TQbClientUseTransport("nats"), 1);
  {
    NatsTool tool("viewer", "repo-x", "0,0", port);
    tool.All("a broadcast");
    bool said = false;
    for (int i = 0; i < 1000 && !said; ++i) {
      said = Traces().find("is held by a process of another user (uid " +
                           std::to_string(tqbtest::ThrowawayUid()) + ")") != std::string::npos;
      if (!said) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(said) << Traces();
    EXPECT_EQ(TQbClientFlush(*tool.client, 500), 0);
  }
  TQbClientUseTransport(nullptr);
  DiagStopCapture();
  close(control[1]);
  const std::string report = squatter.Output();
  EXPECT_EQ(squatter.Wait(), 0);
  EXPECT_NE(report.find("got 0:"), std::string::npos) << report;
  EXPECT_EQ(report.find(token), std::string::npos);
  TQbRemoveLocalToken(path, token);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A server of the user's own on the port (no token made for it): the
// tool's check passes and it gets in, as with the test servers.
TEST_F(LocalCredentialTest, TheUsersOwnServerOnThePortIsReached) {
  tqbtest::NatsServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  std::set<uid_t> owners;
  ASSERT_TRUE(TQbLoopbackPortOwners("127.0.0.1", server.Port(), &owners));
  EXPECT_EQ(owners, std::set<uid_t>{geteuid()});
  ASSERT_EQ(TQbClientUseTransport("nats"), 1);
  {
    NatsTool tool("viewer", "repo-x", "0,0", server.Port());
    EXPECT_TRUE(tool.Ready());
  }
  TQbClientUseTransport(nullptr);
}

// The user's own notifier takes the tool only with the token of the
// notifier's file; one that demands another token (the file left by an
// earlier notifier, or a notifier of an older tqb) refuses the tool, which
// says so once and stays inactive.
TEST_F(LocalCredentialTest, TheTokenOfTheFileGetsInAndAnotherIsRefusedClearly) {
  const int port = tqbtest::FreeLoopbackPort();
  ASSERT_NE(port, 0);
  std::string path, token, other, error;
  ASSERT_TRUE(TQbMakeLocalToken(port, &path, &other, &error)) << error;
  ASSERT_TRUE(TQbMakeLocalToken(port, &path, &token, &error)) << error;
  ASSERT_NE(token, other);
  ASSERT_EQ(TQbClientUseTransport("nats"), 1);
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "the file's token" : "another token");
    const std::string conf = dir_ + "/server.conf";
    ASSERT_TRUE(tqbnotifier::WriteNatsConfig(conf, port, 0, "", "", same ? token : other));
    tqbtest::Process server;
    ASSERT_TRUE(server.Start({tqbnotifier::NatsServerBinary(), "-c", conf}, dir_ + "/server.log"));
    ASSERT_TRUE(server.WaitForPort(port));
    DiagStartCapture();
    DiagClearRecords();
    {
      NatsTool tool("viewer", "repo-x", "0,0", port);
      if (same) {
        EXPECT_TRUE(tool.Ready());
      } else {
        EXPECT_FALSE(tool.Ready(3000));
        EXPECT_NE(Traces().find("nats://127.0.0.1:" + std::to_string(port) +
                                " did not accept this tool (the local notifier's credential " +
                                path + ")"),
                  std::string::npos)
            << Traces();
        EXPECT_EQ(Traces().find(token), std::string::npos);
      }
    }
    DiagStopCapture();
  }
  TQbClientUseTransport(nullptr);
  TQbRemoveLocalToken(path, token);
}

// Only sockets that can take the tool's connection count: another user's
// listener on another loopback address and the same port stops nothing.
TEST_F(LocalCredentialTest, AnotherUsersSocketOnAnotherLoopbackAddressDoesNotCount) {
  if (!tqbtest::CanBecomeOtherUser()) GTEST_SKIP() << "another user takes root to be";
  tqbtest::NatsServer server;
  ASSERT_TRUE(server.Start()) << server.Error();
  int control[2];
  ASSERT_EQ(pipe(control), 0);
  tqbtest::OtherUser neighbour;
  ASSERT_TRUE(neighbour.Run([&](int out) {
    close(control[1]);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    addr.sin_port = htons(static_cast<uint16_t>(server.Port()));
    const bool bound = bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       listen(listener, 8) == 0;
    (void)!write(out, bound ? "y" : "n", 1);
    close(out);
    char c;
    (void)!read(control[0], &c, 1);  // until the test closes its end
    return 0;
  }));
  close(control[0]);
  // The child says whether it listens, and closes its end.
  ASSERT_EQ(neighbour.Output(), "y");
  std::set<uid_t> owners;
  ASSERT_TRUE(TQbLoopbackPortOwners("127.0.0.1", server.Port(), &owners));
  EXPECT_EQ(owners, std::set<uid_t>{geteuid()});
  ASSERT_TRUE(TQbLoopbackPortOwners("127.0.0.2", server.Port(), &owners));
  EXPECT_EQ(owners, std::set<uid_t>{tqbtest::ThrowawayUid()});
  close(control[1]);
  EXPECT_EQ(neighbour.Wait(), 0);
}

// The credential's file is read only as a private regular file of this
// user: a link, a FIFO (which must not hold the tool), a file others may
// read or a directory that is not private are refused, each said so.
TEST_F(LocalCredentialTest, OnlyAPrivateRegularFileIsTakenForTheCredential) {
  const int port = 4711;
  std::string path, token, error;
  ASSERT_TRUE(TQbMakeLocalToken(port, &path, &token, &error)) << error;
  std::string read;
  ASSERT_TRUE(TQbReadLocalToken(port, &read, &path, &error)) << error;
  EXPECT_EQ(read, token);

  const std::string real = dir_ + "/elsewhere";
  std::filesystem::rename(path, real);
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* says;
  };
  const Case cases[] = {
      {"missing", [] {}, ""},
      {"a link", [&] { std::filesystem::create_symlink(real, path); }, "symbolic link"},
      {"a FIFO", [&] { mkfifo(path.c_str(), 0600); }, "not a regular file"},
      {"readable by others",
       [&] {
         std::filesystem::copy_file(real, path);
         chmod(path.c_str(), 0644);
       },
       "accessible by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    c.make();
    read.clear();
    EXPECT_FALSE(TQbReadLocalToken(port, &read, &path, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    if (*c.says == '\0') {
      EXPECT_EQ(error, "");
    }
    EXPECT_TRUE(read.empty());
  }
  std::filesystem::remove(path);
  chmod((run_ + "/vorkel").c_str(), 0755);
  EXPECT_FALSE(TQbReadLocalToken(port, &read, &path, &error));
  EXPECT_NE(error.find("accessible by group or others"), std::string::npos) << error;
  EXPECT_FALSE(TQbMakeLocalToken(port, &path, &token, &error));
}

}  // namespace
