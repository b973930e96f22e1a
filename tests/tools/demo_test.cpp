// tqb demo as a user runs it: it succeeds, and leaves no process, server or
// file behind, also when interrupted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "support/nats_server.h"
#include "tools/watch_support.h"

namespace {

int PortOf(const std::string& notifierLine) {
  std::smatch m;
  std::regex re("127\\.0\\.0\\.1:([0-9]+)");
  return std::regex_search(notifierLine, m, re) ? std::stoi(m[1]) : 0;
}

class ToolDemoTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tqbtest::NatsServerBinary().empty()) << "no nats-server";
    std::filesystem::create_directory(tmp_);
    std::filesystem::create_directory(state_);
  }
  // Starts the demo and waits for its first line, which names the
  // notifier's port; the notifier then accepts.
  void StartDemo(tqbtest::ToolProcess& demo, int* port) {
    ASSERT_TRUE(demo.Start({"demo"}, dir_.File("demo.err"), {{"TMPDIR", tmp_}, {"XDG_STATE_HOME", state_}}));
    auto first = demo.ReadLine(20000);
    ASSERT_TRUE(first.has_value()) << demo.Stderr();
    *port = PortOf(*first);
    ASSERT_NE(*port, 0) << *first;
    ASSERT_TRUE(tqbtest::LoopbackPortAccepts(*port));
  }
  bool TmpIsEmpty() const { return std::filesystem::is_empty(tmp_); }
  // Nothing kept for later either: its notifier's port is a random one.
  bool StateIsEmpty() const { return std::filesystem::is_empty(state_); }

  tqbtest::TempDir dir_;
  // The demo's TMPDIR, so that what it leaves behind can be seen.
  const std::string tmp_ = dir_.File("tmp");
  const std::string state_ = dir_.File("state");
};

TEST_F(ToolDemoTest, ThreeToolsExchangeTheirListsAndEverythingIsCleanedUp) {
  auto r = tqbtest::RunTqb({"demo"}, dir_.Path(), 60000, {{"TMPDIR", tmp_}, {"XDG_STATE_HOME", state_}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {"modeler  received the change log (2 elements) from itself",
                           "browser  received the change log (2 elements) from modeler",
                           "browser  received the selection list (1 element) from modeler",
                           "viewer   received the change log (2 elements) from modeler",
                           "Everything arrived as expected."})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(r.out.find("viewer   received the selection list"), std::string::npos) << r.out;

  const int port = PortOf(r.out);
  ASSERT_NE(port, 0) << r.out;
  EXPECT_FALSE(tqbtest::LoopbackPortAccepts(port)) << "the notifier still runs";
  EXPECT_TRUE(TmpIsEmpty());
  EXPECT_TRUE(StateIsEmpty());
}

TEST_F(ToolDemoTest, AnInterruptedDemoStillCleansUp) {
  tqbtest::ToolProcess demo;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartDemo(demo, &port));

  ::kill(demo.Pid(), SIGINT);
  EXPECT_EQ(demo.Wait(20000), 1) << demo.Stderr();
  EXPECT_FALSE(tqbtest::LoopbackPortAccepts(port)) << "the notifier still runs";
  EXPECT_TRUE(TmpIsEmpty());
  EXPECT_TRUE(StateIsEmpty());
}

// Killed outright it cannot clean up, but its children end with it: no
// notifier keeps the port.
TEST_F(ToolDemoTest, AKilledDemoTakesItsNotifierWithIt) {
  tqbtest::ToolProcess demo;
  int port = 0;
  ASSERT_NO_FATAL_FAILURE(StartDemo(demo, &port));

  ::kill(demo.Pid(), SIGKILL);
  demo.Wait(20000);
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    closed = !tqbtest::LoopbackPortAccepts(port);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed) << "the notifier outlived the demo by 10 s";
}

}  // namespace
