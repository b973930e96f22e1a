// The partition scenario as a driver: durable delivery through a cut-off
// cluster member that led the stream (three hosts in network namespaces,
// nftables), run as often as asked, with each run's figures (lost,
// duplicated, out of order per receiver and in total) and how many runs
// delivered everything once and in order.
//
//   partition_bench [--cut SECONDS] [--runs N]
//
// The scenario is the one of tests/platform/client/nats_partition_test.cpp,
// compiled in here; it needs root (namespaces and nftables) and nats-server.
// TQB_BENCH_OWN_MAIN
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/netns.h"

namespace {

class RunCounter : public testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const testing::TestInfo& info) override {
    ++m_runs;
    if (info.result()->Passed() && !info.result()->Skipped()) ++m_whole;
  }
  int Runs() const { return m_runs; }
  int Whole() const { return m_whole; }

 private:
  int m_runs = 0, m_whole = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = {argv[0], "--gtest_filter=NatsPartition.*"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cut" && i + 1 < argc) {
      ::setenv("TQB_PARTITION_CUT_S", argv[++i], 1);
    } else if (a == "--runs" && i + 1 < argc) {
      args.push_back(std::string("--gtest_repeat=") + argv[++i]);
    } else if (a.rfind("--gtest_", 0) == 0) {
      args.push_back(a);  // the inner run in the hosts' network
    } else {
      std::fprintf(stderr, "usage: partition_bench [--cut SECONDS] [--runs N]\n");
      return 2;
    }
  }
  std::vector<char*> gtestArgv;
  for (auto& a : args) gtestArgv.push_back(a.data());
  int gtestArgc = static_cast<int>(gtestArgv.size());
  testing::InitGoogleTest(&gtestArgc, gtestArgv.data());
  auto* counter = new RunCounter;
  testing::UnitTest::GetInstance()->listeners().Append(counter);
  const int rc = RUN_ALL_TESTS();
  if (!tqbtest::InOwnNetwork())  // the outer run, not the one in the hosts' network
    std::printf("partition runs: %d of %d delivered every text once and in order\n",
                counter->Whole(), counter->Runs());
  return rc;
}
