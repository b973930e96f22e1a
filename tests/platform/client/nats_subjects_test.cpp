// Subject tokens and server URLs of the NATS transport.
#include "platform/client/nats/nats_subjects.h"

#include <gtest/gtest.h>

#include <set>

namespace {

bool IsOneSafeToken(const std::string& token) {
  if (token.empty()) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

TEST(NatsSubjects, HostileNamesAreOneDistinctTokenEach) {
  const std::string names[] = {"",      "a",        "a.b",           "a b", "*",  ">",
                               "a.*",   "x.>",      "\xc3\xa9l\xc3\xa8ve", std::string("z\0y", 3),
                               "A",     "n61",      "tqb.x.to.n61.log"};
  std::set<std::string> tokens;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::string token = TQbNatsNameToken(name);
    EXPECT_TRUE(IsOneSafeToken(token)) << token;
    tokens.insert(token);
    // A subject for one tool never matches another tool's subscription.
    const std::string subject = TQbNatsToSubject("r", token, 0);
    EXPECT_EQ(std::count(subject.begin(), subject.end(), '.'), 4);
  }
  EXPECT_EQ(tokens.size(), std::size(names));
  EXPECT_EQ(TQbNatsNameToken("a.b"), "n612e62");
}

TEST(NatsSubjects, RepositoryTokens) {
  struct Case {
    std::string repos;
    std::string token;
  } cases[] = {
      {"6B29FC40-CA47-1067-B31D-00DD010662DA", "6b29fc40-ca47-1067-b31d-00dd010662da"},
      {"6b29fc40-ca47-1067-b31d-00dd010662da", "6b29fc40-ca47-1067-b31d-00dd010662da"},
      {"", "norepos"},
      {"norepos", "h6e6f7265706f73"},
      {"a.*", "h612e2a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repos);
    EXPECT_EQ(TQbNatsReposToken(c.repos), c.token);
  }
  EXPECT_EQ(TQbNatsAllSubject("r", 1), "tqb.r.all.sel");
  EXPECT_EQ(TQbNatsToWildcard("r", "n61"), "tqb.r.to.n61.*");
}

TEST(NatsSubjects, KindsRoundTrip) {
  for (int kind : {0, 1, 2, -5, 2147483647}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(TQbNatsKindOfSubject(TQbNatsAllSubject("r", kind).c_str()), kind);
  }
  EXPECT_EQ(TQbNatsKindToken(0), "log");
  EXPECT_EQ(TQbNatsKindOfSubject("tqb.r.all.zzz"), -1);
  EXPECT_EQ(TQbNatsKindOfSubject("tqb.r.all.k"), -1);
  EXPECT_EQ(TQbNatsKindOfSubject("tqb.r.all.k99999999999"), -1);
}

TEST(NatsSubjects, ServerUrls) {
  struct Case {
    const char* server;
    int localPort;
    const char* url;  // null: none
  } cases[] = {
      {"0,0", 53927, "nats://127.0.0.1:53927"},
      {"notifier.example,4222", 53927, "nats://notifier.example:4222"},
      {",4222", 53927, "nats://127.0.0.1:4222"},
      {"::1,4222", 1, "nats://[::1]:4222"},
      {"[fe80::1],4222", 1, "nats://[fe80::1]:4222"},
      // Anything else falls back to the local notifier.
      {"host,0", 6000, "nats://127.0.0.1:6000"},
      {"host,65536", 6000, "nats://127.0.0.1:6000"},
      {"host,42x", 6000, "nats://127.0.0.1:6000"},
      {"host", 6000, "nats://127.0.0.1:6000"},
      {"user:pw@evil,4222", 6000, "nats://127.0.0.1:6000"},
      {"a/b,4222", 6000, "nats://127.0.0.1:6000"},
      {"a,b,4222", 6000, "nats://127.0.0.1:6000"},
      {"0,0", 0, nullptr},
      {"0,0", 70000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto url = TQbNatsServerUrl(c.server, c.localPort);
    if (c.url == nullptr) {
      EXPECT_FALSE(url.has_value());
    } else {
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(*url, c.url);
    }
  }
}

}  // namespace
