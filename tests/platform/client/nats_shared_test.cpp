// A notifier shared by several desktops: the server keeps repositories
// apart, tools authenticate and check the server over TLS, and a refused
// tool says so once and stays quiet.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "broadcast/notifier_settings.h"
#include "platform/client/presence_wait.h"
#include "platform/client/shared_notifier.h"
#include "platform/client/test_customer.h"
#include "platform/client/tqbclient.h"
#include "platform/diag/diagnostics.h"
#include "support/nats_server.h"

namespace {

using namespace std::chrono_literals;
using tqbtest::kRepoX;
using tqbtest::kRepoY;
using tqbtest::RawConnection;

// Starts real notifier servers and checks who may connect, what each repository's credentials
// reach, and what a tool reports when it is turned away. RawConnection speaks to the server
// directly, to test its rules without the client; Tool wraps a CTQbClient, to test the client's
// own behaviour. Credentials reach the tools through TQB_NOTIFIER_ environment variables, which
// have to be set before a Tool is made or a program is run. Refusals are read from three places:
// the connection's count, the captured diagnostic records and the server's log. The last tests
// build signed credentials by hand and search a program's output for secrets.
std::string Subject(const char* repo, const char* rest) {
  return std::string("tqb.") + repo + "." + rest;
}

struct Tool {
  Tool(const std::string& name, const char* repos, const std::string& server) {
    client = std::make_unique<CTQbClient>(&customer, 53927);
    CString uuid("uuid"), app{std::string_view(name)}, r(repos), s{std::string_view(server)};
    client->Attach(uuid, app);
    client->SetRepos(r);
    // What a service would hand over: the environment and the settings.
    TQbClientSetCredentials(*client, TQbSvcReadNotifierCredentials());
    client->SelectServer(s);
    client->SetState(0);
  }
  bool Ready(int ms = 10000) { return TQbClientFlush(*client, ms) == 1; }
  void All(const std::string& text) {
    CString t{std::string_view(text)};
    client->NotifyAll(t, 0);
  }
  TestCustomer customer;
  std::unique_ptr<CTQbClient> client;
};

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Counts records, not occurrences: a record holding the text twice adds one.
int TracesWith(const std::string& what) {
  int n = 0;
  for (const auto& r : DiagRecords())
    if (r.text.find(what) != std::string::npos) ++n;
  return n;
}

// Messages of a connect thread or a library callback come a moment after
// the call that caused them: waits (up to 10 s) for the first, then a
// while longer for any repetition.
int TracesAfterAWhile(const std::string& what) {
  // If no such record comes, the result is 0 after about eleven seconds, so the caller's
  // expectation fails instead of hanging.
  for (int i = 0; i < 1000 && TracesWith(what) == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1000ms);
  return TracesWith(what);
}

class NatsShared : public tqbtest::SharedNotifierTest {
 protected:
  void SetUp() override {
    SharedNotifierTest::SetUp();
    ASSERT_EQ(TQbClientUseTransport("nats"), 1);
  }
  void TearDown() override {
    // Undoes the choice of transport before the base class takes down what SetUp built first.
    TQbClientUseTransport(nullptr);
    SharedNotifierTest::TearDown();
  }
};

TEST_F(NatsShared, ServerKeepsRepositoriesApartAndRefusesStrangers) {
  StartMembers(1);
  const std::string url = m_members[0].Url(), ca = m_pki.Ca();
  RawConnection x(url, ca, m_seedX), y(url, ca, m_seedY);
  ASSERT_TRUE(x.Connected()) << natsStatus_GetText(x.Status());
  ASSERT_TRUE(y.Connected());

  y.Subscribe(Subject(kRepoY, ">"));
  x.Subscribe(Subject(kRepoX, ">"));
  // Each repository's own traffic flows.
  y.Publish(Subject(kRepoY, "all.log"), "y-own");
  x.Publish(Subject(kRepoX, "all.log"), "x-own");
  EXPECT_TRUE(y.WaitFor("y-own"));
  EXPECT_TRUE(x.WaitFor("x-own"));
  EXPECT_EQ(x.Refusals(0), 0);

  // X may neither listen to Y nor speak into it, not even through a
  // wildcard above both.
  x.Subscribe(Subject(kRepoY, "all.>"));
  // The count adds up over the life of the connection, so each forbidden act has to raise it by
  // exactly one: 1, 2, then 3.
  EXPECT_EQ(x.Refusals(1), 1);
  x.Subscribe("tqb.>");
  EXPECT_EQ(x.Refusals(2), 2);
  x.Publish(Subject(kRepoY, "all.log"), "x-into-y");
  EXPECT_EQ(x.Refusals(3), 3);
  // Sent after the server has refused "x-into-y". Once this text has arrived, the forbidden one
  // would have been in the list already had it been let through, so the loop below does not pass
  // merely by looking too early.
  y.Publish(Subject(kRepoY, "all.log"), "y-after");
  ASSERT_TRUE(y.WaitFor("y-after"));
  for (const auto& r : y.Received()) EXPECT_NE(r, "x-into-y");
  // The prefix covers both "y-own" and "y-after".
  for (const auto& r : x.Received()) EXPECT_NE(r.substr(0, 2), "y-");

  // No key, an unknown key, or no TLS: no connection.
  RawConnection anonymous(url, ca, "");
  EXPECT_FALSE(anonymous.Connected());
  std::string seed, pub;
  // A well-formed user key that was never added to the server, so the refusal is about who holds
  // it and not about its form.
  ASSERT_TRUE(TQbNKeyGenerate(TQbNKeyRole::kUser, &seed, &pub));
  const std::string stranger = m_dir + "/stranger.nk";
  // The temporary stream is closed at the end of the statement, so the seed is on disk before the
  // file is used.
  std::ofstream(stranger) << seed << "\n";
  chmod(stranger.c_str(), 0600);
  RawConnection unknown(url, ca, stranger);
  EXPECT_FALSE(unknown.Connected());
  // The key is X's valid one; the missing TLS is the only difference from the connection that
  // succeeded above.
  RawConnection plain(url, ca, m_seedX, /*tls=*/false);
  EXPECT_FALSE(plain.Connected());
}

// Admitting and revoking on a running notifier: add-repo or removing a
// public key, then SIGHUP.
TEST_F(NatsShared, ARepositoryAddedOrRevokedCountsAfterAReload) {
  StartMembers(1);
  const std::string url = m_members[0].Url(), ca = m_pki.Ca();
  const std::string z = "22222222-3333-4444-5555-666666666666";
  const std::string seedZ = AddRepo(z);
  // The log keeps growing, so nth is the total number of reloads since the start: the second call
  // has to wait for 2, or it would be satisfied by the lines of the first. Each of the two waits
  // gives up after about ten seconds without failing the test by itself.
  auto reload = [&](int nth) {
    m_members[0].process->Signal(SIGHUP);
    for (int i = 0;
         i < 1000 && Count(m_members[0].process->Log(), "written afresh and reloaded") < nth; ++i)
      std::this_thread::sleep_for(10ms);
    // The server's own reload follows the signal tqb passes on.
    for (int i = 0; i < 1000 && Count(m_members[0].process->Log(), "Reloaded: accounts") < nth; ++i)
      std::this_thread::sleep_for(10ms);
  };
  // The files of the new repository exist already, but the running server has not read them yet.
  EXPECT_FALSE(RawConnection(url, ca, seedZ).Connected());
  reload(1);
  // Stops here if the reload never happened, so that a failure below is about the key and not
  // about timing.
  ASSERT_GE(Count(m_members[0].process->Log(), "Reloaded: accounts"), 1) << m_members[0].process->Log();
  EXPECT_TRUE(RawConnection(url, ca, seedZ).Connected()) << m_members[0].process->Log();
  // Only the public key on the notifier's side goes; the tool's seed file stays as it was and must
  // stop working all the same.
  std::filesystem::remove(m_state + "/repos/" + z + "/tools.pub");
  reload(2);
  EXPECT_FALSE(RawConnection(url, ca, seedZ).Connected());
  EXPECT_TRUE(RawConnection(url, ca, m_seedX).Connected());  // the others stay
}

// What the state directory holds besides valid keys costs only those
// entries: a key with a bad checksum and a stray folder are named in a
// warning at the start and at a reload, every other repository is admitted,
// and a key revoked at the same reload is out, its open connections too.
// `tqb notifier reload` waits for the server's answer and fails when the
// new configuration cannot be had (the server keeps the old one).
TEST_F(NatsShared, InvalidEntriesAreSkippedAndAReloadSaysWhetherItHeld) {
  const std::string z = "22222222-3333-4444-5555-666666666666";
  std::string key;
  {
    std::ifstream in(m_state + "/repos/" + kRepoX + "/tools.pub");
    std::getline(in, key);
  }
  key.back() = key.back() == 'A' ? 'B' : 'A';  // the checksum no longer matches
  const std::string bad = m_state + "/repos/" + kRepoY + "/damaged.pub";
  std::ofstream(bad) << key << "\n";
  std::filesystem::create_directories(m_state + "/repos/lost+found");
  StartMembers(1);
  const std::string url = m_members[0].Url(), ca = m_pki.Ca();
  EXPECT_TRUE(RawConnection(url, ca, m_seedX).Connected());
  EXPECT_TRUE(RawConnection(url, ca, m_seedY).Connected());
  const std::string log = m_members[0].process->Log();
  EXPECT_NE(log.find(bad + " skipped"), std::string::npos) << log;
  EXPECT_NE(log.find("lost+found skipped"), std::string::npos) << log;

  const std::string seedZ = AddRepo(z);
  std::filesystem::copy_file(bad, m_state + "/repos/" + z + "/damaged.pub");
  std::filesystem::remove(m_state + "/repos/" + kRepoY + "/tools.pub");  // Y revoked
  RawConnection heldY(url, ca, m_seedY), heldX(url, ca, m_seedX);
  ASSERT_TRUE(heldY.Connected());
  auto reload = [&] {
    std::string out;
    const int rc = tqbtest::RunProgram(
        {TQB_EXE, "notifier", "reload", "--pid", std::to_string(m_members[0].process->Pid())}, &out,
        m_dir + "/reload.log");
    return std::make_pair(rc, out);
  };
  const auto [rc, out] = reload();
  EXPECT_EQ(rc, 0) << out << m_members[0].process->Log();
  EXPECT_TRUE(RawConnection(url, ca, seedZ).Connected());
  EXPECT_TRUE(RawConnection(url, ca, m_seedX).Connected());
  EXPECT_FALSE(RawConnection(url, ca, m_seedY).Connected());
  EXPECT_TRUE(heldY.ClosedWithin(std::chrono::seconds(10)));  // nor stays connected
  EXPECT_FALSE(heldX.ClosedWithin(std::chrono::milliseconds(200)));

  // A configuration that cannot be made (the server's certificate gone):
  // refused, said so, and the server goes on as it was.
  std::filesystem::rename(m_pki.Cert("server"), m_dir + "/moved.pem");
  const auto [rc2, out2] = reload();
  EXPECT_EQ(rc2, 1) << out2;
  EXPECT_NE(out2.find("is not a file"), std::string::npos) << out2;
  EXPECT_NE(m_members[0].process->Log().find("reload failed"), std::string::npos);
  EXPECT_TRUE(RawConnection(url, ca, m_seedX).Connected());
}

TEST_F(NatsShared, ToolsAuthenticateOverTlsAndAnUnknownKeyIsRefusedOnce) {
  StartMembers(1);
  setenv("TQB_NOTIFIER_CA", m_pki.Ca().c_str(), 1);
  setenv("TQB_NOTIFIER_NKEY", m_seedX.c_str(), 1);
  // Both tools are made while the environment names X's key. The variable changes twice further
  // down, and these two are still expected to talk to each other at the end.
  Tool a("a", kRepoX, m_members[0].ServerText()), b("b", kRepoX, m_members[0].ServerText());
  ASSERT_TRUE(a.Ready());
  ASSERT_TRUE(b.Ready());
  a.All("hello");
  EXPECT_TRUE(b.customer.WaitForText("hello"));

  // A key the server does not know: one message, no connection, and the
  // server sees one attempt (or two), not one every reconnect wait.
  std::string seed, pub;
  ASSERT_TRUE(TQbNKeyGenerate(TQbNKeyRole::kUser, &seed, &pub));
  const std::string stranger = m_dir + "/stranger.nk";
  std::ofstream(stranger) << seed << "\n";
  chmod(stranger.c_str(), 0600);
  setenv("TQB_NOTIFIER_NKEY", stranger.c_str(), 1);
  // The log covers the server's whole life, so only the increase from here on is compared.
  const int violationsBefore = Count(m_members[0].process->Log(), "Authorization Violation");
  DiagStartCapture();
  DiagClearRecords();
  {
    Tool s("s", kRepoX, m_members[0].ServerText());
    // Two seconds leave room for repeated attempts, which would show up in the server's log and in
    // the number of records.
    EXPECT_FALSE(s.Ready(2000));
    // Sent although the tool is not connected; the loop at the end checks that it does not turn up
    // at b.
    s.All("from-stranger");
    EXPECT_EQ(TracesAfterAWhile("did not accept this tool"), 1);
  }
  DiagStopCapture();
  // Read after the tool has been destroyed by the end of its scope, so it makes no further
  // attempts while the log is counted.
  EXPECT_LE(Count(m_members[0].process->Log(), "Authorization Violation") - violationsBefore, 2);

  // Y's key bound to repository X: refused by the server's permissions,
  // reported once; nothing of it reaches X.
  setenv("TQB_NOTIFIER_NKEY", m_seedY.c_str(), 1);
  DiagStartCapture();
  // Drops the records of the tool before, so that the count of 1 belongs to this one alone.
  DiagClearRecords();
  {
    // Y's key is known to the server, so this gets past authentication and fails only on the
    // subjects of repository X.
    Tool wrongRepo("w", kRepoX, m_members[0].ServerText());
    EXPECT_FALSE(wrongRepo.Ready(3000));
    wrongRepo.All("from-y");
    EXPECT_EQ(
        TracesAfterAWhile("does not let this tool's credentials use its repository's subjects"), 1);
  }
  DiagStopCapture();
  // Goes out after both rejected texts, so its arrival at b gives the loop below a list in which a
  // leaked text would have had time to appear.
  a.All("after");
  ASSERT_TRUE(b.customer.WaitForText("after"));
  for (const auto& t : b.customer.Texts()) {
    EXPECT_NE(t, "from-stranger");
    EXPECT_NE(t, "from-y");
  }
}

TEST_F(NatsShared, AServerCertificateForAnotherNameIsRefused) {
  // The authority and the key are the right ones; the name in the certificate is the only thing
  // that can make the check fail.
  StartMembers(1, "wrong");
  setenv("TQB_NOTIFIER_CA", m_pki.Ca().c_str(), 1);
  setenv("TQB_NOTIFIER_NKEY", m_seedX.c_str(), 1);
  DiagStartCapture();
  DiagClearRecords();
  {
    Tool a("a", kRepoX, m_members[0].ServerText());
    EXPECT_FALSE(a.Ready(3000));
    EXPECT_EQ(TracesAfterAWhile("failed the TLS check"), 1);
  }
  DiagStopCapture();
}

// A JWT as the server's operator mode reads it: header and claims in
// base64url, signed with the issuer's NKey; jti is the claims' hash.
std::string Base64Url(const std::string& bytes) {
  // EVP_EncodeBlock writes four characters for each three bytes begun, plus a closing zero byte.
  // One byte needs 4 * 1 + 1 = 5; an empty input needs 1.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  // The returned length leaves out the zero byte. The padding is then stripped and two characters
  // are exchanged for the URL alphabet: "M" becomes "TQ==" and then "TQ".
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// The issuer must be the public key belonging to issuerSeed, or the signature will not match the
// claims. The nats argument is pasted in as finished JSON, and no argument is escaped.
std::string Jwt(const std::string& issuerSeed, const std::string& issuer,
                const std::string& subject, const std::string& nats) {
  const std::string iat = std::to_string(std::time(nullptr));
  // Kept without its braces because it is used twice: alone for the hash, and again behind the jti
  // that holds this hash.
  const std::string body = "\"iat\":" + iat + ",\"iss\":\"" + issuer +
                           "\",\"name\":\"t\",\"sub\":\"" + subject + "\",\"nats\":" + nats;
  unsigned char hash[SHA256_DIGEST_LENGTH];
  const std::string unsignedClaims = "{" + body + "}";
  SHA256(reinterpret_cast<const unsigned char*>(unsignedClaims.data()), unsignedClaims.size(),
         hash);
  const std::string claims =
      "{\"jti\":\"" + TQbBase32Encode(std::string(reinterpret_cast<char*>(hash), sizeof hash)) +
      "\"," + body + "}";
  // The signature covers this exact encoded text, so the same string is returned in front of it
  // and must not be built anew.
  const std::string signingInput =
      Base64Url("{\"typ\":\"JWT\",\"alg\":\"ed25519-nkey\"}") + "." + Base64Url(claims);
  std::string sig;
  // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
  // returns a string.
  EXPECT_TRUE(TQbNKeySign(issuerSeed, signingInput, &sig));
  return signingInput + "." + Base64Url(sig);
}

// A credentials file (user JWT and seed) for a server in operator mode,
// where the user's permissions come signed in the JWT.
TEST_F(NatsShared, ACredentialsFileAuthenticatesToAnOperatorModeServer) {
  // Three keys form a chain: the operator signs its own JWT and the account's, and the account
  // signs the user's. The server is given the first two; the user's comes with the client.
  std::string opSeed, op, accSeed, acc, userSeed, user;
  ASSERT_TRUE(TQbNKeyGenerate(TQbNKeyRole::kOperator, &opSeed, &op));
  ASSERT_TRUE(TQbNKeyGenerate(TQbNKeyRole::kAccount, &accSeed, &acc));
  ASSERT_TRUE(TQbNKeyGenerate(TQbNKeyRole::kUser, &userSeed, &user));
  const std::string opJwt = Jwt(opSeed, op, op, "{\"type\":\"operator\",\"version\":2}");
  // In these limits -1 stands for no limit.
  const std::string accJwt = Jwt(opSeed, op, acc,
                                 "{\"limits\":{\"subs\":-1,\"data\":-1,\"payload\":-1,\"imports\":-"
                                 "1,\"exports\":-1,\"wildcards\":true,"
                                 "\"conn\":-1,\"leaf\":-1},\"type\":\"account\",\"version\":2}");
  // The one subject pattern serves for publishing and subscribing, so this user is confined to the
  // subjects of repository X.
  const std::string allow = std::string("[\"tqb.") + kRepoX + ".>\"]";
  const std::string userJwt =
      Jwt(accSeed, acc, user,
          "{\"pub\":{\"allow\":" + allow + "},\"sub\":{\"allow\":" + allow +
              "},\"subs\":-1,\"data\":-1,\"payload\":-1,\"type\":\"user\",\"version\":2}");
  const int port = tqbnotifier::FreeLoopbackPort();
  // The account's JWT is preloaded into the memory resolver, so the server needs no other service
  // to look it up.
  std::ofstream(m_dir + "/operator.conf")
      << "listen: \"127.0.0.1:" << port << "\"\n"
      << "operator: \"" << opJwt << "\"\nresolver: MEMORY\n"
      << "resolver_preload: { " << acc << ": \"" << accJwt << "\" }\n";
  tqbtest::Process server;
  ASSERT_TRUE(server.Start({tqbnotifier::NatsServerBinary(), "-c", m_dir + "/operator.conf"},
                           m_dir + "/op.log"));
  ASSERT_TRUE(server.WaitForPort(port)) << server.Log();
  RawConnection anonymous("nats://127.0.0.1:" + std::to_string(port), "", "", /*tls=*/false);
  EXPECT_FALSE(anonymous.Connected());  // the server does demand credentials
  const std::string creds = m_dir + "/user.creds";
  // The two marked blocks are the layout of a NATS credentials file: the JWT says who the user is,
  // and the seed signs the server's challenge.
  std::ofstream(creds) << "-----BEGIN NATS USER JWT-----\n"
                       << userJwt << "\n------END NATS USER JWT------\n\n"
                       << "-----BEGIN USER NKEY SEED-----\n"
                       << userSeed << "\n------END USER NKEY SEED------\n";
  chmod(creds.c_str(), 0600);
  setenv("TQB_NOTIFIER_CREDS", creds.c_str(), 1);
  const std::string text = "127.0.0.1," + std::to_string(port);
  {
    Tool a("a", kRepoX, text), b("b", kRepoX, text);
    ASSERT_TRUE(a.Ready()) << server.Log();
    ASSERT_TRUE(b.Ready());
    a.All("signed");
    EXPECT_TRUE(b.customer.WaitForText("signed"));
  }
  // The same file readable by others is refused before any connection.
  chmod(creds.c_str(), 0640);
  DiagStartCapture();
  DiagClearRecords();
  {
    Tool c("c", kRepoX, text);
    EXPECT_FALSE(c.Ready(1000));
    EXPECT_EQ(
        TracesAfterAWhile("TQB_NOTIFIER_CREDS (" + creds + ") is accessible by group or others"),
        1);
  }
  DiagStopCapture();
  // The environment outlasts the test, so the variable would otherwise still be set for the tests
  // that follow in this process.
  unsetenv("TQB_NOTIFIER_CREDS");
}

// What a tool traces while it connects with credentials names files, never
// what is in them.
TEST_F(NatsShared, TraceOfAToolConnectingWithCredentialsHoldsNoSecret) {
  StartMembers(1);
  std::ifstream in(m_seedX);
  std::string seed;
  std::getline(in, seed);
  // Makes sure that the searches below look for the whole seed and not for a cut or empty string.
  ASSERT_EQ(seed.size(), 58u);
  const std::string repo = m_dir + "/x.db";
  std::string out;
  ASSERT_EQ(
      tqbtest::RunProgram({TQB_EXE, "repo", "init", "--repo", repo, "--uuid", kRepoX, "--notifier",
                           "(HOST=127.0.0.1)(PORT=" + std::to_string(m_members[0].port) + ")"},
                          &out, m_dir + "/init.log"),
      0)
      << out;
  // Set only after the repository has been created, so tracing is on just for the sends.
  setenv("TQB_TRACE", "1", 1);
  setenv("TQB_NOTIFIER_CA", m_pki.Ca().c_str(), 1);
  setenv("TQB_NOTIFIER_NKEY", m_seedX.c_str(), 1);
  int rc = tqbtest::RunProgram({TQB_EXE, "send", "--repo", repo, "--name", "s", "1:12"}, &out,
                               m_dir + "/send.log");
  // Taken away before the second half, which has to log in with user and password alone.
  unsetenv("TQB_NOTIFIER_NKEY");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("NKey seed file " + m_seedX), std::string::npos) << out;  // the trace is there
  EXPECT_EQ(out.find(seed), std::string::npos);
  // A piece from the middle of the seed, to catch a trace that prints only part of it.
  EXPECT_EQ(out.find(seed.substr(2, 20)), std::string::npos);

  // User and password, to a server configured for them.
  const std::string password = "Pw-7f3c1e9a-s3cret";
  const int port = tqbnotifier::FreeLoopbackPort();
  std::ofstream(m_dir + "/users.conf")
      << "listen: \"127.0.0.1:" << port << "\"\n"
      << "authorization { users: [ { user: alice, password: \"" << password << "\" } ] }\n";
  tqbtest::Process server;
  ASSERT_TRUE(server.Start({tqbnotifier::NatsServerBinary(), "-c", m_dir + "/users.conf"},
                           m_dir + "/users.log"));
  ASSERT_TRUE(server.WaitForPort(port));
  const std::string repo2 = m_dir + "/u.db";
  ASSERT_EQ(
      tqbtest::RunProgram({TQB_EXE, "repo", "init", "--repo", repo2, "--uuid", kRepoX, "--notifier",
                           "(HOST=127.0.0.1)(PORT=" + std::to_string(port) + ")"},
                          &out, m_dir + "/init.log"),
      0);
  const std::string pwFile = m_dir + "/pw";
  // Only the first line is the password. The server knows just that line, so the successful send
  // below also shows that the second one is not passed along.
  std::ofstream(pwFile) << password << "\nsecond line\n";
  chmod(pwFile.c_str(), 0600);
  // This server is configured without TLS, so the authority file set for the first half must not
  // apply here.
  unsetenv("TQB_NOTIFIER_CA");
  setenv("TQB_NOTIFIER_USER", "alice", 1);
  setenv("TQB_NOTIFIER_PASSWORD_FILE", pwFile.c_str(), 1);
  rc = tqbtest::RunProgram({TQB_EXE, "send", "--repo", repo2, "--name", "s", "1:12"}, &out,
                           m_dir + "/send2.log");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("user alice, password file " + pwFile), std::string::npos) << out;
  EXPECT_EQ(out.find(password), std::string::npos);
  // The tail of the password, to catch output that hides only its beginning.
  EXPECT_EQ(out.find("s3cret"), std::string::npos);

  // A password file others may read: refused with a clear error, nothing sent.
  chmod(pwFile.c_str(), 0644);
  rc = tqbtest::RunProgram({TQB_EXE, "send", "--repo", repo2, "--name", "s", "1:12"}, &out,
                           m_dir + "/send3.log");
  // User, password and server are those of the send that just succeeded; only the file's mode has
  // changed.
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("is accessible by group or others (mode 0644)"), std::string::npos) << out;
  EXPECT_EQ(out.find(password), std::string::npos);
  unsetenv("TQB_TRACE");
}

// Presence stays inside the repository's account: its own tools list one
// another, and another repository's key holder sees none of it, neither
// through a tool nor through a raw connection of its own.
TEST_F(NatsShared, PresenceListsTheRepositorysOwnToolsOnlyAndShowsNothingToAnotherKey) {
  StartMembers(1);
  const std::string url = m_members[0].Url(), ca = m_pki.Ca();
  setenv("TQB_NOTIFIER_CA", ca.c_str(), 1);
  setenv("TQB_NOTIFIER_NKEY", m_seedY.c_str(), 1);
  Tool y("y-tool", kRepoY, m_members[0].ServerText());
  RawConnection spy(url, ca, m_seedY);
  ASSERT_TRUE(spy.Connected());
  spy.Subscribe(std::string("tqbp.") + kRepoY + ".>");  // its own: allowed
  EXPECT_EQ(spy.Refusals(0), 0);
  spy.Subscribe(std::string("tqbp.") + kRepoX + ".>");
  EXPECT_EQ(spy.Refusals(1), 1);
  spy.Subscribe("tqbp.>");
  EXPECT_EQ(spy.Refusals(2), 2);
  spy.Publish(std::string("tqbp.") + kRepoX + ".ask", "");
  EXPECT_EQ(spy.Refusals(3), 3);

  setenv("TQB_NOTIFIER_NKEY", m_seedX.c_str(), 1);
  Tool a("a", kRepoX, m_members[0].ServerText()), b("b", kRepoX, m_members[0].ServerText());
  ASSERT_TRUE(a.Ready());
  ASSERT_TRUE(b.Ready());
  EXPECT_EQ(tqbtest::WaitListed(*a.client, {"a*", "b"}), (std::vector<std::string>{"a*", "b"}));
  EXPECT_EQ(tqbtest::WaitListed(*b.client, {"b*", "a"}), (std::vector<std::string>{"b*", "a"}));
  // The presence of X went on all along; Y's tool and its raw connection
  // heard none of it (a beat of y-tool itself is all the spy may see).
  ASSERT_TRUE(y.Ready());
  EXPECT_EQ(tqbtest::ListedNames(*y.client), (std::vector<std::string>{"y-tool*"}));
  for (const auto& r : spy.Received()) {
    if (r.empty()) continue;  // y-tool's request that every tool announce itself
    auto tool = TQbPresenceDecode(r.data(), r.size());
    ASSERT_TRUE(tool) << r;
    EXPECT_EQ(tool->name, "y-tool");
  }
  // What a shared notifier's key holder may subscribe to holds nothing of X.
  a.All("x-broadcast");
  EXPECT_TRUE(b.customer.WaitForText("x-broadcast"));
  EXPECT_TRUE(y.customer.Texts().empty());
}

}  // namespace
