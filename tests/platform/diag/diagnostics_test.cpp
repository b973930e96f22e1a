/*
 * Checks the diagnostics calls by running them inside a DiagCapture, which sets the masks for its
 * scope, keeps what is emitted and puts the earlier masks back at its end. Traces, dumps, failed
 * lines and function traces go into one list in call order, and can be read back whole or by kind.
 * The masks decide whether a diagnostic object exists at all, so code must expect a null pointer
 * from DxdgGetDiagnostics. The environment switches are tested in child processes.
 */
#include "platform/diag/diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/diag/diag_capture.h"

namespace {

TEST(Diagnostics, ObjectExistsOnlyWhileAMaskIsOn) {
  {
    DiagCapture capture;
    EXPECT_EQ(DxdgGetDiagnostics(0), nullptr);
  }
  // The pointer is fetched once and then asked again after DiagSetMasks, which shows that an
  // object already handed out follows the new masks.
  DiagCapture capture({4740});
  CDxDiagnostic* diag = DxdgGetDiagnostics(0);
  ASSERT_NE(diag, nullptr);
  EXPECT_TRUE(diag->IsDumping(4740));
  EXPECT_FALSE(diag->IsDumping(256));
  DiagSetMasks({256});
  EXPECT_FALSE(diag->IsDumping(4740));
  EXPECT_TRUE(diag->IsDumping(256));
}

TEST(Diagnostics, CaptureGuardRestoresMasks) {
  DiagSetMasks({256});
  {
    DiagCapture capture({4740});
    EXPECT_EQ(DiagMasks(), std::vector<int>{4740});
  }
  EXPECT_EQ(DiagMasks(), std::vector<int>{256});
  // Clears the masks set at the start, which no guard would undo.
  DiagSetMasks({});
}

TEST(Diagnostics, RecordsKeepKindFileLineAndFormattedText) {
  DiagCapture capture({4740, 256});
  DxdgTrace("CTQbSvcCtxt::OnWmCopyData()[%s ERROR]\n", "SIGNATURE");
  DxdgDumpFormatString(DxdgGetDiagnostics(0), "tqbsvc", 812, "count %u of %s", 3u, "x");
  CDxDiagnostic::DxdgDumpFailedLine("tqcclipm", 77);
  // A null text is recorded as an empty one.
  CDxDiagnostic::DxdgDumpTraceFunction("tqbsvc", 90, nullptr);

  std::vector<DiagRecord> r = capture.All();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].kind, DiagRecord::kTrace);
  EXPECT_EQ(r[0].text, "CTQbSvcCtxt::OnWmCopyData()[SIGNATURE ERROR]\n");
  EXPECT_EQ(r[1].kind, DiagRecord::kDump);
  EXPECT_EQ(r[1].file, "tqbsvc");
  EXPECT_EQ(r[1].line, 812);
  EXPECT_EQ(r[1].text, "count 3 of x");
  EXPECT_EQ(r[2].kind, DiagRecord::kFailedLine);
  EXPECT_EQ(r[2].file, "tqcclipm");
  EXPECT_EQ(r[2].line, 77);
  EXPECT_EQ(r[3].kind, DiagRecord::kTraceFunction);
  EXPECT_EQ(r[3].line, 90);
  EXPECT_EQ(r[3].text, "");
}

// A formatted text far beyond any plausible fixed buffer arrives whole.
TEST(Diagnostics, LongTextsAreNotCut) {
  DiagCapture capture({4740});
  std::string big(100000, 'q');
  DxdgTrace("<%s>", big.c_str());
  // The dump is 100000 + 1 + 100000 = 200001 characters long, the trace before it 100002.
  DxdgDumpFormatString(DxdgGetDiagnostics(0), "tqbsvc", 1, "%s|%s", big.c_str(), big.c_str());
  ASSERT_EQ(capture.Traces().size(), 1u);
  EXPECT_EQ(capture.Traces()[0], "<" + big + ">");
  ASSERT_EQ(capture.Dumps().size(), 1u);
  EXPECT_EQ(capture.Dumps()[0], big + "|" + big);
}

// Eight threads emit 500 traces and 500 failed lines each, so 4000 of either kind must arrive.
// Threads may interleave freely; just the order within a thread is checked.
TEST(Diagnostics, ConcurrentCallersLoseNothing) {
  DiagCapture capture({4740});
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        DxdgTrace("t%d i%d\n", t, i);
        CDxDiagnostic::DxdgDumpFailedLine("f", t * kEach + i);
      }
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> traces = capture.Traces();
  ASSERT_EQ(traces.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> seen(kThreads, 0);
  for (const std::string& text : traces) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "t%d i%d\n", &t, &i), 2) << text;
    // The range checks come before t is used as an index into seen.
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // seen[t] is the number expected next from thread t: its first trace must carry 0, the next 1.
    EXPECT_EQ(i, seen[t]++) << "a thread's traces arrive in its own order";
  }
  EXPECT_EQ(capture.FailedLines().size(), static_cast<size_t>(kThreads * kEach));
}

TEST(Diagnostics, NothingIsKeptOutsideACapture) {
  // Empties the list first, so that anything found in it afterwards came from the two calls below.
  DiagClearRecords();
  DxdgTrace("not kept\n");
  CDxDiagnostic::DxdgDumpFailedLine("f", 1);
  EXPECT_TRUE(DiagRecords().empty());
}

// The switches are read from the environment on first use, so the check
// runs in a fresh process.
TEST(DiagnosticsDeathTest, EnvironmentSwitchesTurnOnTracesAndMasks) {
  // In this style the child runs the test program anew and reaches the statement through the
  // setenv calls above it, so its first use of diagnostics sees these values.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("TQB_TRACE", "1", 1);
  setenv("TQB_DIAG_MASKS", "4740,256", 1);
  EXPECT_EXIT(
      {
        CDxDiagnostic* d = DxdgGetDiagnostics(0);
        bool ok = d != nullptr && d->IsDumping(4740) && d->IsDumping(256) && !d->IsDumping(7);
        DxdgTrace("trace %d reached stderr\n", 42);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "trace 42 reached stderr");
  // With tracing off the second child must write nothing to stderr, which the pattern "^$"
  // demands.
  setenv("TQB_TRACE", "0", 1);
  setenv("TQB_DIAG_MASKS", "", 1);
  EXPECT_EXIT(
      {
        DxdgTrace("trace %d reached stderr\n", 43);
        std::exit(DxdgGetDiagnostics(0) == nullptr ? 0 : 1);
      },
      testing::ExitedWithCode(0), "^$");
  unsetenv("TQB_TRACE");
  unsetenv("TQB_DIAG_MASKS");
}

}  // namespace
