// Passwords of connection texts hidden from messages; the messages are
// libpq's own where they quote a secret.
#include "platform/repos/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/repos/sqlconnection.h"

namespace {

TEST(ReposRedact, HidesEveryFormOfPasswordAndNothingElse) {
  struct Case {
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://alice:s3cret@db.example:5432/repo",
       "postgresql://alice:***@db.example:5432/repo"},
      {"postgres://alice:s3cret@db/repo?sslmode=require&password=other",
       "postgres://alice:***@db/repo?sslmode=require&password=***"},
      {"postgresql://db/repo?password=s3cret", "postgresql://db/repo?password=***"},
      {"postgresql://db/repo?user=bob&PassWord=x&sslpassword=y&passfile=/p",
       "postgresql://db/repo?user=bob&PassWord=***&sslpassword=***&passfile=/p"},
      {"postgresql://db/repo?pass%77ord=s3cret", "postgresql://db/repo?pass%77ord=***"},
      // Characters a password should have had encoded: hidden whole.
      {"postgresql://alice:p@ss/w@db/repo", "postgresql://alice:***@db/repo"},
      {"postgresql://alice:pa?ss@db/repo", "postgresql://alice:***@db/repo"},
      {"postgresql://alice:s3/cret@127.0.0.1:1/db", "postgresql://alice:***@127.0.0.1:1/db"},
      {"nats://user:pw@127.0.0.1:4222", "nats://user:***@127.0.0.1:4222"},
      {"host=db password=s3cret dbname=repo", "host=db password=*** dbname=repo"},
      {"host=db password = 's3 \\' cret' user=a", "host=db password = '***' user=a"},
      {"PASSWORD=x", "PASSWORD=***"},
      // Nothing secret in these.
      {"postgresql://alice@db/repo", "postgresql://alice@db/repo"},
      {"postgresql://db:5432/repo", "postgresql://db:5432/repo"},
      {"postgresql://alice:@db/repo", "postgresql://alice:@db/repo"},
      {"host=db mypassword=1 passwordx=2 password=", "host=db mypassword=1 passwordx=2 password="},
      {"/tmp/my repo.db", "/tmp/my repo.db"},
      {"sqlite:/tmp/r.db", "sqlite:/tmp/r.db"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReposRedactConnection(c.text), c.shown) << c.text;
}

TEST(ReposRedact, MessagesLoseTheSecretsTheyQuote) {
  struct Case {
    const char* connection;
    const char* message;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://alice:s3%zzcret@127.0.0.1:1/db",
       "cannot connect: invalid percent-encoded token: \"s3%zzcret\"",
       "cannot connect: invalid percent-encoded token: \"***\""},
      {"postgresql://alice:s3/cret@127.0.0.1:1/db",
       "invalid integer value \"s3\" for connection option \"port\"",
       "invalid integer value \"***\" for connection option \"port\""},
      {"postgresql://al:pw@[::1/db",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://al:pw@[::1/db\"",
       "end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
       "\"postgresql://al:***@[::1/db\""},
      {"host=db password=hunter2", "cannot open the repository host=db password=hunter2: no",
       "cannot open the repository host=db password=***: no"},
      {"postgresql://a:hunter2@h/d?password=p%41ss", "hunter2 and pAss", "*** and ***"},
      // A short password is not searched for in plain words.
      {"postgresql://a:on@h/d", "connection refused", "connection refused"},
      {"/tmp/r.db", "cannot open /tmp/r.db \"x\"", "cannot open /tmp/r.db \"x\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReposRedactMessage(c.message, c.connection), c.shown) << c.connection;
}

// The connection's own error text is redacted where it is made, so a host
// that prints last_error() (or the call interface's error text) leaks
// nothing either.
TEST(ReposRedact, AConnectionNeverReportsItsPassword) {
  const char* const texts[] = {
      "postgresql://alice:s3%zzcret@127.0.0.1:1/db",  // libpq quotes the bad token
      "postgresql://alice:s3cret/x@127.0.0.1:1/db",   // ... and "s3cret" as the port
      "postgresql://al:s3cret@[::1/db",               // ... and the whole URI
  };
  for (const char* text : texts) {
    CSqlConnection connection;
    EXPECT_NE(connection.connect(text), 0) << text;
    const std::string error = connection.last_error();
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(error.find("s3"), std::string::npos) << text << " -> " << error;
  }
}

}  // namespace
