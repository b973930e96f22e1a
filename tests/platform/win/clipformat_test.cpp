/*
 * Checks that clipboard format names and ids map to each other both ways: registering a name
 * yields its id, and asking for that id yields the name. The last test registers one set of names
 * from several threads at once, where the ids must still come out equal.
 */
#include "platform/win/clipformat.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

TEST(RegisterClipboardFormat, SameNameSameIdFromTheCustomRange) {
  UINT tool = RegisterClipboardFormatA("VORKEL-ARB/5000:TOOL");
  UINT connect = RegisterClipboardFormatA("VORKEL-ARB/5000:CONNECT");
  EXPECT_GE(tool, 0xC000u);
  EXPECT_LE(tool, 0xFFFFu);
  EXPECT_NE(tool, connect);
  EXPECT_EQ(RegisterClipboardFormatA("VORKEL-ARB/5000:TOOL"), tool);
  // Letter case does not make another format; the first spelling is kept.
  EXPECT_EQ(RegisterClipboardFormatA("vorkel-arb/5000:tool"), tool);
  char name[64];
  EXPECT_EQ(GetClipboardFormatNameA(tool, name, sizeof name), 20);
  EXPECT_STREQ(name, "VORKEL-ARB/5000:TOOL");
  // A prefix is a name of its own.
  EXPECT_NE(RegisterClipboardFormatA("VORKEL-ARB/5000:"), tool);
}

TEST(RegisterClipboardFormat, NoNameNoFormat) {
  EXPECT_EQ(RegisterClipboardFormatA(nullptr), 0u);
  EXPECT_EQ(RegisterClipboardFormatA(""), 0u);
}

TEST(GetClipboardFormatName, CopyIsBoundedAndUnknownIdsFail) {
  // 16 characters of prefix plus 240 make a 256-character name, which still fits the 300-byte
  // buffer with its terminator.
  std::string longName = "VORKEL-ARB/5000:" + std::string(240, 'T');
  UINT id = RegisterClipboardFormatA(longName.c_str());
  ASSERT_NE(id, 0u);
  char buf[300];
  EXPECT_EQ(GetClipboardFormatNameA(id, buf, sizeof buf), 256);
  EXPECT_EQ(std::string(buf), longName);

  char small[8];
  std::fill(std::begin(small), std::end(small), '#');
  // A size of 5 leaves room for four characters and the terminator at index 4, so index 5 must
  // keep its filler.
  EXPECT_EQ(GetClipboardFormatNameA(id, small, 5), 4);
  EXPECT_STREQ(small, "VORK");
  EXPECT_EQ(small[5], '#');
  EXPECT_EQ(GetClipboardFormatNameA(id, small, 1), 0);
  EXPECT_EQ(small[0], '\0');

  EXPECT_EQ(GetClipboardFormatNameA(id, nullptr, 10), 0);
  EXPECT_EQ(GetClipboardFormatNameA(id, buf, 0), 0);
  EXPECT_EQ(GetClipboardFormatNameA(CF_TEXT, buf, sizeof buf), 0);
  EXPECT_EQ(GetClipboardFormatNameA(0xFFFF, buf, sizeof buf), 0);
}

TEST(RegisterClipboardFormat, ThreadsAgreeOnIds) {
  constexpr int kThreads = 8;
  constexpr int kNames = 200;
  std::vector<std::vector<UINT>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Sized before its thread starts; each thread then writes only to its own inner vector, so no
    // lock is needed.
    seen[t].resize(kNames);
    threads.emplace_back([t, &seen] {
      for (int i = 0; i < kNames; ++i) {
        int n = (i + t * 37) % kNames;  // each thread in its own order
        std::string name = "threads-" + std::to_string(n);
        // Stored by name number, not by visiting order, so the vectors can be compared directly.
        seen[t][n] = RegisterClipboardFormatA(name.c_str());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<UINT> distinct(seen[0].begin(), seen[0].end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kNames));
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}
