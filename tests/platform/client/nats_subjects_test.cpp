// Subject tokens and server URLs of the NATS transport.
#include "platform/client/nats/nats_subjects.h"
#include "platform/client/nats/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

// Accepts digits, lower-case letters and hyphens only, so a dot, a space, a wildcard, an
// upper-case letter, a NUL or a UTF-8 byte fails. Empty fails too, since a NATS subject cannot
// hold an empty token.
bool IsOneSafeToken(const std::string& token) {
  if (token.empty()) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

TEST(NatsSubjects, HostileNamesAreOneDistinctTokenEach) {
  // Pairs that could collide are here on purpose: "a" and "A" differ only in case, and "n61" is
  // itself the token of "a". The explicit length 3 keeps the NUL inside the name.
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
    // Four dots mean five tokens, as in tqb.r.to.n61.log; a dot leaking out of the name would
    // raise the count.
    EXPECT_EQ(std::count(subject.begin(), subject.end(), '.'), 4);
  }
  EXPECT_EQ(tokens.size(), std::size(names));
  // The letter n, then each byte in hex: a is 61, the dot 2e, b 62.
  EXPECT_EQ(TQbNatsNameToken("a.b"), "n612e62");
}

// A UUID is lower-cased, so both spellings meet on one subject. Other text becomes h plus hex,
// which keeps a repository literally called "norepos" apart from the empty one.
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
  // -1 is not in the list because it is the answer for an unreadable subject and would look like a
  // failure.
  for (int kind : {0, 1, 2, -5, 2147483647}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(TQbNatsKindOfSubject(TQbNatsAllSubject("r", kind).c_str()), kind);
  }
  EXPECT_EQ(TQbNatsKindToken(0), "log");
  EXPECT_EQ(TQbNatsKindOfSubject("tqb.r.all.zzz"), -1);
  EXPECT_EQ(TQbNatsKindOfSubject("tqb.r.all.k"), -1);
  // Too large for a 32-bit int: it must be refused, not wrapped into some other kind.
  EXPECT_EQ(TQbNatsKindOfSubject("tqb.r.all.k99999999999"), -1);
}

TEST(NatsSubjects, ServerUrls) {
  struct Case {
    const char* server;
    // Used only when the server is "0,0"; a port in the server text wins over it, and an empty
    // host alone means loopback.
    int localPort;
    const char* url;  // null: none
  } cases[] = {
      {"0,0", 53927, "nats://127.0.0.1:53927"},
      {"notifier.example,4222", 53927, "nats://notifier.example:4222"},
      {",4222", 53927, "nats://127.0.0.1:4222"},
      {"::1,4222", 1, "nats://[::1]:4222"},
      {"[fe80::1],4222", 1, "nats://[fe80::1]:4222"},
      // Anything else is no server at all: never the local notifier,
      // which the repository did not name.
      {"host,0", 6000, nullptr},
      {"host,65536", 6000, nullptr},
      {"host,42x", 6000, nullptr},
      {"host", 6000, nullptr},
      {"alice:s3cret@10.9.9.9,4222", 6000, nullptr},
      {"tls://notifier.example,4222", 6000, nullptr},
      {"a/b,4222", 6000, nullptr},
      {"a,b,4222", 6000, nullptr},
      {"[::1,4222", 6000, nullptr},
      {"0,0", 0, nullptr},
      {"0,0", 70000, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    std::string why;
    auto url = TQbNatsServerUrl(c.server, c.localPort, &why);
    if (c.url == nullptr) {
      EXPECT_FALSE(url.has_value());
      // A refusal must also leave a reason for the caller to show.
      EXPECT_FALSE(why.empty());
    } else {
      // Stops here on failure, as reading an empty optional is undefined.
      ASSERT_TRUE(url.has_value());
      EXPECT_EQ(*url, c.url);
    }
  }
}

TEST(NatsSubjects, ReasonsNameTheServerWithoutItsPassword) {
  std::string why;
  EXPECT_FALSE(TQbNatsServerUrl("alice:s3cret@10.9.9.9,4222", 53927, &why));
  EXPECT_EQ(why, "the notifier \"alice:***@10.9.9.9,4222\" is not a host and port");
  EXPECT_FALSE(TQbNatsServerUrl("tls://bob:pw@h,1", 53927, &why));
  EXPECT_EQ(why.find("pw"), std::string::npos) << why;
  EXPECT_NE(why.find("tls://bob:***@h,1"), std::string::npos) << why;
  EXPECT_EQ(TQbNatsRedactServer("host,4222"), "host,4222");
  // With no colon after the user name there is no password to mask, so the text stays unchanged.
  EXPECT_EQ(TQbNatsRedactServer("user@host,4222"), "user@host,4222");
}

TEST(NatsSubjects, LongNamesBecomeDigestTokensThatFitASubject) {
  // The longest name still written in hex, two characters per byte (x is 78); one byte more
  // switches to a digest.
  const std::string atLimit(kTQbNatsMaxPlainName, 'x');
  std::string hex;
  for (std::size_t i = 0; i < kTQbNatsMaxPlainName; ++i) hex += "78";
  EXPECT_EQ(TQbNatsNameToken(atLimit), "n" + hex);
  EXPECT_FALSE(TQbNatsNameIsDigest(atLimit));
  const std::string a(3000, 'a');
  std::string b = a;
  b.back() = 'b';  // differs in the last byte only
  for (const std::string& name : {a, b, atLimit + "y"}) {
    SCOPED_TRACE(name.size());
    EXPECT_TRUE(TQbNatsNameIsDigest(name));
    const std::string token = TQbNatsNameToken(name);
    // The letter d plus 64 characters, the length of a SHA-256 in hex, however long the name is.
    EXPECT_EQ(token.size(), 65u);
    EXPECT_EQ(token[0], 'd');
    EXPECT_TRUE(IsOneSafeToken(token));
    // The header value keeps the whole name at two characters per byte, 6000 for 3000, so it is
    // not shortened like the token.
    EXPECT_EQ(TQbNatsToHeaderValue(name).size(), 2 * name.size());
  }
  EXPECT_NE(TQbNatsNameToken(a), TQbNatsNameToken(b));
  // Equal names must give equal tokens, or sender and receiver would use different subjects.
  EXPECT_EQ(TQbNatsNameToken(a), TQbNatsNameToken(std::string(3000, 'a')));
}

// The lengths exercise the padding: 56 bytes leave no room for the length field in the first
// 64-byte block, and 1000000 bytes fill exactly 15625 blocks, so the padding needs a block of its
// own.
TEST(NatsSubjects, Sha256MatchesTheStandardVectors) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(TQbSha256Hex(c.in), c.hex);
  }
}

}  // namespace
