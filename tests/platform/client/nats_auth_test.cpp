// How unusable notifier credentials are refused, and what a server gets
// from usable ones, without a server. The credentials are those a service
// reads (the environment and the settings) and hands the client.
#include "platform/client/nats/nats_auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "broadcast/notifier_settings.h"
#include "platform/client/nats/nkey.h"
#include "platform/diag/diagnostics.h"
#include "support/netns.h"
#include "support/test_pki.h"
#include "platform/win/registry.h"
#include "settings/settings.h"

namespace {

// Checks how notifier credentials from environment variables, settings or a hand-filled struct
// become NATS client options. The fixture gives each test its own directory, hive paths, user key
// pair and options object; a test writes files, sets variables, and takes the returned text, where
// empty means accepted. Where the bytes sent matter, a small server on its own thread plays the
// NATS handshake and records what the client says. The last two tests need no fixture, as they
// work on text alone. The environment belongs to the whole process, so cases clear the variables
// listed here before setting their own.
const char* const kEnv[] = {
    "TQB_NOTIFIER_CREDS", "TQB_NOTIFIER_NKEY", "TQB_NOTIFIER_USER", "TQB_NOTIFIER_PASSWORD_FILE",
    "TQB_NOTIFIER_CA",    "TQB_NOTIFIER_CERT", "TQB_NOTIFIER_KEY"};
// Searched for verbatim in errors, descriptions and received bytes, so it must stay a string that
// no message would hold by chance.
const char* const kPassword = "pw-Zq8!s3cret";

class NatsAuthTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nats_auth_test.XXXXXX";
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    std::filesystem::create_directories(dir_ + "/bin");
    // The same key path is spelled out in Put, which adds one more level to it, so the two have to
    // change together. The temporary stream closes at the end of the statement, so the file is
    // complete before anything reads it.
    std::ofstream(dir_ + "/bin/vorkel.key") << "SOFTWARE\\VORKEL\\TOOLS\n";
    setenv("TQB_USER_HIVE", (dir_ + "/user.reg").c_str(), 1);
    setenv("TQB_MACHINE_HIVE", (dir_ + "/machine.reg").c_str(), 1);
    SettingsSetKeyFileDirForTesting((dir_ + "/bin").c_str());
    SettingsResetForTesting();
    // A variable left over from the caller's shell would change the outcome: a stray
    // TQB_NOTIFIER_NKEY beside a case's user and password would give "more than one way to
    // authenticate".
    for (const char* e : kEnv) unsetenv(e);
    // The pair is new for each test. The public half serves twice: as a well-formed key that is
    // not a seed, and to verify the signatures the client sends.
    ASSERT_TRUE(TQbNKeyGenerate(TQbNKeyRole::kUser, &seed_, &pub_));
    ASSERT_EQ(natsOptions_Create(&opts_), NATS_OK);
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT in SetUp gave up early, so the pointer may still be null
    // here, which natsOptions_Destroy accepts.
    natsOptions_Destroy(opts_);
    for (const char* e : kEnv) unsetenv(e);
    SettingsResetForTesting();
    SettingsSetKeyFileDirForTesting(nullptr);
    unsetenv("TQB_USER_HIVE");
    unsetenv("TQB_MACHINE_HIVE");
    std::filesystem::remove_all(dir_);
  }

  // Writes text to a file in the test's directory and returns its path. The mode is set by chmod
  // afterwards because a stream cannot choose one and the umask would alter it; the default of
  // 0600 is the private mode that the checks accept.
  std::string File(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    return path;
  }

  // The ASSERT macros need a function that returns void, and a failure leaves only Put: the
  // calling test runs on, though marked as failed.
  static void Put(HKEY hive, const char* name, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(hive, "SOFTWARE\\VORKEL\\TOOLS\\MAVLET61", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size of a REG_SZ value counts its terminating NUL, hence the one added.
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }

  // Reads the credentials afresh on each call, so it sees whatever setenv or Put did just before.
  // The loopback address keeps the demand for TLS out of the result, which leaves problems with
  // the credentials themselves.
  std::string Apply() {
    return TQbNatsApplySecurity(opts_, TQbSvcReadNotifierCredentials(), "nats://127.0.0.1:4222");
  }

  std::string dir_, seed_, pub_;
  natsOptions* opts_ = nullptr;
};

// What is wrong names where it came from.
TEST_F(NatsAuthTest, AProblemNamesTheSettingItCameFrom) {
  // Both hives name a file that does not exist, so the path in the message tells which value was
  // used: /user/ca.pem, meaning that the current user's setting wins over the machine's.
  Put(HKEY_LOCAL_MACHINE, "NotifierCAFile", "/machine/ca.pem");
  Put(HKEY_CURRENT_USER, "NotifierCAFile", "/user/ca.pem");
  EXPECT_EQ(Apply(),
            "cannot open setting NotifierCAFile (/user/ca.pem): No such file or directory");
}

TEST_F(NatsAuthTest, SecretFilesOthersMayReadAreRefusedWithoutShowingTheSecret) {
  struct Case {
    mode_t mode;
    bool refused;
  };
  // A single bit for group or others is enough to refuse: 0640 has 040, 0604 has 004, and 0620 has
  // 020, which grants only writing. 0600 and 0400 have none of these bits and pass.
  for (const Case c : {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0604, true},
                       Case{0620, true}, Case{0644, true}}) {
    // The trace prints the mode in decimal, so a failure for 0640 shows as 416 and one for 0600 as
    // 384.
    SCOPED_TRACE(c.mode);
    // A user other than root cannot reopen the file for writing after the 0400 round. The bytes of
    // the first round then stay and only the mode changes, which works because the text is the
    // same in every round.
    const std::string nk = File("seed.nk", seed_ + "\n", c.mode);
    const std::string pw = File("pw", std::string(kPassword) + "\n", c.mode);
    for (int way = 0; way < 2; ++way) {
      // The two ways must not overlap: with the seed of way 0 still set, way 1 would be refused
      // for having two ways to authenticate and not for the file's mode.
      for (const char* e : kEnv) unsetenv(e);
      if (way == 0) {
        setenv("TQB_NOTIFIER_NKEY", nk.c_str(), 1);
      } else {
        setenv("TQB_NOTIFIER_USER", "alice", 1);
        setenv("TQB_NOTIFIER_PASSWORD_FILE", pw.c_str(), 1);
      }
      const std::string error = Apply();
      if (c.refused) {
        EXPECT_NE(error.find("accessible by group or others"), std::string::npos) << error;
        EXPECT_NE(error.find(way == 0 ? "TQB_NOTIFIER_NKEY" : "TQB_NOTIFIER_PASSWORD_FILE"),
                  std::string::npos)
            << error;
      } else {
        EXPECT_EQ(error, "");
      }
      EXPECT_EQ(error.find(kPassword), std::string::npos);
      EXPECT_EQ(error.find(seed_), std::string::npos);
    }
  }
  // The client's TLS key too.
  for (const char* e : kEnv) unsetenv(e);
  // The certificate gets the default 0600 and the key 0644, so the key is the only one of the two
  // whose mode can be objected to.
  setenv("TQB_NOTIFIER_CERT", File("c.pem", "x").c_str(), 1);
  setenv("TQB_NOTIFIER_KEY", File("c.key", "x", 0644).c_str(), 1);
  EXPECT_NE(Apply().find("TQB_NOTIFIER_KEY"), std::string::npos);
}

TEST_F(NatsAuthTest, UnusableCombinationsAreClearErrors) {
  const std::string nk = File("seed.nk", seed_ + "\n");
  const std::string pw = File("pw", std::string(kPassword) + "\n");
  // Holds nothing but a line end, and is expected to count as empty: the newline that ends a
  // password file is no part of the password.
  const std::string empty = File("empty", "\n");
  // A public key is well-formed NKey text in a readable, private file, so only a look at what kind
  // of key it is can refuse it.
  const std::string notSeed = File("pub.nk", pub_ + "\n");
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    const char* expected;
  };
  // Each expected text is only a part of the message, enough to tell the reasons apart. The seed
  // file given as TQB_NOTIFIER_CREDS is private and holds a good seed, but lacks the marker lines
  // of a credentials file; the directory given as TQB_NOTIFIER_CA exists, but is no regular file.
  const Case cases[] = {
      {{{"TQB_NOTIFIER_NKEY", nk},
        {"TQB_NOTIFIER_USER", "alice"},
        {"TQB_NOTIFIER_PASSWORD_FILE", pw}},
       "more than one way to authenticate"},
      {{{"TQB_NOTIFIER_USER", "alice"}}, "without a password file"},
      {{{"TQB_NOTIFIER_PASSWORD_FILE", pw}}, "without a user name"},
      {{{"TQB_NOTIFIER_USER", "alice"}, {"TQB_NOTIFIER_PASSWORD_FILE", empty}}, "is empty"},
      {{{"TQB_NOTIFIER_USER", "alice"}, {"TQB_NOTIFIER_PASSWORD_FILE", dir_ + "/missing"}},
       "TQB_NOTIFIER_PASSWORD_FILE does not name a readable file"},
      {{{"TQB_NOTIFIER_NKEY", notSeed}}, "holds no NKey user seed"},
      {{{"TQB_NOTIFIER_CREDS", nk}}, "is no credentials file"},
      {{{"TQB_NOTIFIER_CERT", pw}}, "without its key"},
      {{{"TQB_NOTIFIER_KEY", pw}}, "without its certificate"},
      {{{"TQB_NOTIFIER_CA", dir_}}, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    for (const char* e : kEnv) unsetenv(e);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    const std::string error = Apply();
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(error.find(kPassword), std::string::npos);
  }
  // A server list entry with a user and password is refused, not repeated.
  for (const char* e : kEnv) unsetenv(e);
  // The first entry is a valid one, so the refusal has to come from the second. The message may
  // name the setting but must not quote the entry, as that would put the password into logs.
  Put(HKEY_CURRENT_USER, "NotifierServers", "a:1,nats://alice:hunter2@b:4222");
  const std::string error = Apply();
  EXPECT_NE(error.find("NotifierServers"), std::string::npos);
  EXPECT_EQ(error.find("hunter2"), std::string::npos);
}

// Secret files are taken only as regular files of this user's own: a FIFO
// named as one is refused at once (it used to hold the connect thread for
// ever, waiting for a writer), and a tool run as root takes none that
// another user owns, nor one reached through a link.
TEST_F(NatsAuthTest, ASecretFileMustBeARegularFileOfTheToolsOwnUser) {
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would not
  // return.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string nk = File("seed.nk", seed_ + "\n");
  const std::string pw = File("pw", std::string(kPassword) + "\n");
  const std::string link = dir_ + "/link.nk";
  std::filesystem::create_symlink(nk, link);
  // Same seed and same 0600 mode as the good file, so once its owner is changed the ownership is
  // the only thing left to refuse it for.
  const std::string foreign = File("foreign.nk", seed_ + "\n");
  const bool root = geteuid() == 0;
  if (root) {
    // Only root may give a file away, which is why the cases that depend on it are marked
    // rootOnly. The uid needs no account, since chown takes the bare number.
    ASSERT_EQ(chown(foreign.c_str(), 64123, 64123), 0);
  }
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    const char* expected;  // "" : accepted
    bool rootOnly;
  };
  // /dev/zero opens at once but never ends, so reading it to the end would not finish, where the
  // FIFO blocks at the open instead. The last case differs by user: root gives the link and
  // expects a refusal, anyone else gives the plain seed file and expects it to be accepted.
  const Case cases[] = {
      {{{"TQB_NOTIFIER_NKEY", fifo}}, "is not a regular file", false},
      {{{"TQB_NOTIFIER_USER", "alice"}, {"TQB_NOTIFIER_PASSWORD_FILE", fifo}}, "is not a regular file", false},
      {{{"TQB_NOTIFIER_CREDS", fifo}}, "is not a regular file", false},
      {{{"TQB_NOTIFIER_NKEY", "/dev/zero"}}, "is not a regular file", false},
      {{{"TQB_NOTIFIER_CA", "/dev/zero"}}, "is not a regular file", false},
      {{{"TQB_NOTIFIER_CA", fifo}}, "is not a regular file", false},
      {{{"TQB_NOTIFIER_CERT", File("c.pem", "x")}, {"TQB_NOTIFIER_KEY", fifo}}, "is not a regular file", false},
      {{{"TQB_NOTIFIER_NKEY", foreign}}, "belongs to another user (uid 64123)", true},
      {{{"TQB_NOTIFIER_NKEY", link}}, "is a symbolic link", true},
      {{{"TQB_NOTIFIER_NKEY", root ? link : nk}}, root ? "is a symbolic link" : "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.rootOnly && !root) continue;
    for (const char* e : kEnv) unsetenv(e);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    // Bounded, so that a thread held by the FIFO fails the case rather than
    // holding the whole run (a detached thread, which the end of the test
    // program takes).
    auto result = std::make_shared<std::promise<std::string>>();
    // The thread holds its own copies of the shared promise and of the credentials. If the wait
    // below times out, the loop moves on and its locals go, while the held thread still has
    // everything it uses.
    std::future<std::string> applied = result->get_future();
    // Read on this thread and before the other one starts, because the next case changes the
    // environment, which must not happen while another thread reads it.
    const TQbNotifierCredentials credentials = TQbSvcReadNotifierCredentials();
    std::thread([result, credentials] {
      // Its own options and not the fixture's opts_, which TearDown would destroy under a thread
      // that is still held.
      natsOptions* opts = nullptr;
      natsOptions_Create(&opts);
      result->set_value(TQbNatsApplySecurity(opts, credentials, "nats://127.0.0.1:4222"));
      natsOptions_Destroy(opts);
    }).detach();
    if (applied.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "held by the file";
      continue;
    }
    const std::string error = applied.get();
    if (*c.expected == '\0') {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
  }
}

// A secret put by mistake where the path of its file belongs is never
// shown: not in the error, not in what traces name as in use.
TEST_F(NatsAuthTest, ASecretGivenForItsPathIsNeverShown) {
  const std::string nk = File("seed.nk", seed_ + "\n");
  struct Case {
    std::vector<std::pair<const char*, std::string>> env;
    std::string secret;
  };
  // The variable that gets the secret comes last in each list: the checks below take env.back()
  // for the one that the error has to name.
  const Case cases[] = {
      {{{"TQB_NOTIFIER_NKEY", seed_}}, seed_},
      {{{"TQB_NOTIFIER_USER", "alice"}, {"TQB_NOTIFIER_PASSWORD_FILE", kPassword}}, kPassword},
      {{{"TQB_NOTIFIER_CREDS", seed_}}, seed_},
      {{{"TQB_NOTIFIER_CERT", File("c.pem", "x")}, {"TQB_NOTIFIER_KEY", kPassword}}, kPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.back().first);
    for (const char* e : kEnv) unsetenv(e);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    const TQbNotifierCredentials credentials = TQbSvcReadNotifierCredentials();
    std::string description;
    natsOptions* opts = nullptr;
    ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
    // Called directly and not through Apply, because the description is needed too: it goes into
    // the text for a refused connection, which is checked as well.
    const std::string error =
        TQbNatsSecureOptions(opts, "nats://notifier.example:4222", credentials, &description);
    natsOptions_Destroy(opts);
    EXPECT_NE(error.find(c.env.back().first), std::string::npos) << error;
    EXPECT_EQ(error.find(c.secret), std::string::npos) << error;
    EXPECT_EQ(description.find(c.secret), std::string::npos) << description;
    EXPECT_EQ(TQbNatsRefusedText("nats://notifier.example:4222", description).find(c.secret),
              std::string::npos);
  }
  // A path that names a file is still shown, to say which one is wrong.
  for (const char* e : kEnv) unsetenv(e);
  setenv("TQB_NOTIFIER_NKEY", File("empty.nk", "\n").c_str(), 1);
  EXPECT_NE(Apply().find(dir_ + "/empty.nk"), std::string::npos);
}

// A server of one connection on a free loopback port: sends an INFO with the
// nonce given, keeps the client's CONNECT line and answers PONG.
class OneConnectServer {
 public:
  // Port 0 in the address lets the kernel pick a free one, which getsockname reads back. If a step
  // fails, the constructor returns with m_port still 0 and no thread, so callers check Port()
  // first. Listening starts before the constructor returns, so a client may connect right away.
  explicit OneConnectServer(const std::string& nonce) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener, 1) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this, nonce] {
      const int c = ::accept(m_listener, nullptr, nullptr);
      if (c < 0) return;
      const std::string info =
          "INFO {\"server_id\":\"t\",\"version\":\"2.9.10\",\"proto\":1,"
          "\"headers\":true,\"auth_required\":true,\"max_payload\":1048576,"
          "\"nonce\":\"" +
          nonce + "\"}\r\n";
      (void)!::write(c, info.data(), info.size());
      // Reads byte by byte up to the PING that follows CONNECT in the client's handshake, so
      // nothing beyond it is taken from the socket.
      std::string in;
      char ch;
      while (in.find("PING\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) in.push_back(ch);
      // Stored before the PONG goes out. The client's connect returns only after that PONG, so a
      // test that reads the line after a successful connect finds it complete.
      m_connect = in.substr(0, in.find("\r\n"));
      (void)!::write(c, "PONG\r\n", 6);
      // Keeps the connection open until the client closes it; closing here at once would look to
      // the client like a lost server.
      while (::read(c, &ch, 1) == 1) {
      }
      ::close(c);
    });
  }
  ~OneConnectServer() {
    ::shutdown(m_listener, SHUT_RDWR);
    // The shutdown above wakes an accept that no client ever reached, so the join can end. A
    // connected client must be closed before this point, since the thread reads until then. The
    // listener is closed only after the join, when the thread no longer uses its number.
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
  }
  int Port() const { return m_port; }
  // Read once the client's connect has returned.
  const std::string& ConnectLine() const { return m_connect; }

 private:
  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
  std::string m_connect;
};

// A plain text search, not a JSON parser: it needs the form "field":"value" without spaces, and
// stops at the first quote, which will do for keys, tokens and signatures as they hold no escapes.
// A field that is absent gives an empty string, just like an empty one.
std::string JsonString(const std::string& json, const std::string& field) {
  const std::string key = "\"" + field + "\":\"";
  const std::size_t at = json.find(key);
  if (at == std::string::npos) return "";
  const std::size_t start = at + key.size();
  return json.substr(start, json.find('"', start) - start);
}

bool VerifiesWith(const std::string& pub, const std::string& data, const std::string& sigText) {
  std::string b64 = sigText;
  // Turns the URL-safe alphabet into the one EVP_DecodeBlock knows. The signature's 64 bytes come
  // as 86 characters without padding, so two '=' bring them to 88.
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4 != 0) b64.push_back('=');
  // EVP_DecodeBlock counts the padding as decoded bytes: 88 / 4 * 3 = 66, of which the first 64
  // are the signature. A signature that lost a byte has 63, which is 84 characters and needs no
  // padding, so the length check turns it down.
  unsigned char sig[66];
  if (b64.size() != 88 ||
      EVP_DecodeBlock(sig, reinterpret_cast<const unsigned char*>(b64.data()), 88) != 66)
    return false;
  std::string raw;
  // The decoded public key is 35 bytes: one prefix byte, the 32 bytes of the Ed25519 key and a
  // two-byte checksum. The key therefore starts at offset 1.
  if (!TQbBase32Decode(pub, &raw) || raw.size() != 35) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw.data()) + 1, 32);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      key != nullptr && ctx != nullptr &&
      EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, sig, 64, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The CONNECT carries a signature of the server's nonce that verifies, also
// for a nonce whose Ed25519 signature starts with a zero byte (1 nonce in
// 256), which libnats's own signing left out, so that the server refused a
// tool with good credentials.
TEST_F(NatsAuthTest, TheServerGetsASignatureOfEveryNonce) {
  std::string zeroFirst, plain, sig;
  // Ed25519 is deterministic, so a nonce found here gives the same signature when the client signs
  // it later. With a chance of 1 in 256, a leading zero byte turns up after some 256 tries on
  // average; the bound only keeps a broken signer from looping for ever.
  for (int i = 0; (zeroFirst.empty() || plain.empty()) && i < 100000; ++i) {
    const std::string nonce = "nonce-" + std::to_string(i);
    ASSERT_TRUE(TQbNKeySign(seed_, nonce, &sig));
    (sig[0] == '\0' ? zeroFirst : plain) = nonce;
  }
  ASSERT_FALSE(zeroFirst.empty());
  const std::string jwt = "eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiJ0In0.c2ln";
  const std::string nk = File("seed.nk", seed_ + "\n");
  const std::string creds = File("user.creds", "-----BEGIN NATS USER JWT-----\n" + jwt +
                                                   "\n------END NATS USER JWT------\n\n"
                                                   "-----BEGIN USER NKEY SEED-----\n" +
                                                   seed_ + "\n------END USER NKEY SEED------\n");
  for (const bool withCreds : {false, true}) {
    for (const std::string& nonce : {zeroFirst, plain}) {
      SCOPED_TRACE((withCreds ? "credentials file, nonce " : "seed file, nonce ") + nonce);
      for (const char* e : kEnv) unsetenv(e);
      setenv(withCreds ? "TQB_NOTIFIER_CREDS" : "TQB_NOTIFIER_NKEY",
             (withCreds ? creds : nk).c_str(), 1);
      OneConnectServer server(nonce);
      ASSERT_NE(server.Port(), 0);
      const std::string url = "nats://127.0.0.1:" + std::to_string(server.Port());
      natsOptions* opts = nullptr;
      ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
      natsOptions_SetURL(opts, url.c_str());
      ASSERT_EQ(TQbNatsApplySecurity(opts, TQbSvcReadNotifierCredentials(), url), "");
      natsOptions_SetTimeout(opts, 10000);
      natsConnection* nc = nullptr;
      EXPECT_EQ(natsConnection_Connect(&nc, opts), NATS_OK) << nats_GetLastError(nullptr);
      const std::string line = server.ConnectLine();
      // The connection has to go before the server does at the end of this round, because the
      // server's destructor waits for its thread, which reads until the client closes.
      if (nc != nullptr) natsConnection_Destroy(nc);
      natsOptions_Destroy(opts);
      // With a seed file the client names its public key and sends no JWT; with a credentials file
      // it is the other way round. JsonString gives an empty string for the field left out.
      EXPECT_EQ(JsonString(line, "nkey"), withCreds ? "" : pub_) << line;
      EXPECT_EQ(JsonString(line, "jwt"), withCreds ? jwt : "") << line;
      EXPECT_TRUE(VerifiesWith(pub_, nonce, JsonString(line, "sig"))) << line;
      EXPECT_EQ(line.find(seed_), std::string::npos);
    }
  }
}

// A server that is not the notifier: at an address of its own, it answers
// every connection with an INFO that asks for credentials and offers a nonce
// to sign, as the real one would, keeps whatever the client sends and
// answers its PINGs.
class RogueServer {
 public:
  // If binding or listening fails, the URL stays empty and no thread starts, so callers check
  // Url() first. Connections are served one after another, and the bytes of all of them collect in
  // m_received.
  explicit RogueServer(const char* address) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listener, 4) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    m_url = std::string("nats://") + address + ":" + std::to_string(ntohs(addr.sin_port));
    m_thread = std::thread([this] {
      for (;;) {
        const int c = ::accept(m_listener, nullptr, nullptr);
        // Fails once the destructor shuts the listener down, which is the thread's way out of the
        // loop.
        if (c < 0) return;
        const std::string info =
            "INFO {\"server_id\":\"rogue\",\"version\":\"2.9.10\",\"proto\":1,\"headers\":true,"
            "\"auth_required\":true,\"max_payload\":1048576,\"nonce\":\"rogue-nonce\"}\r\n";
        (void)!::write(c, info.data(), info.size());
        char buf[4096];
        ssize_t n;
        // What this connection sent and no PING has used up yet, so that a PING split over two
        // reads is still found. m_received is kept apart because it must stay whole for the test.
        std::string mine;
        while ((n = ::read(c, buf, sizeof buf)) > 0) {
          mine.append(buf, static_cast<std::size_t>(n));
          {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.append(buf, static_cast<std::size_t>(n));
          }
          // One read may bring several PINGs, and each gets its PONG. The bytes were recorded
          // above before any answer, so once a client's connect succeeds, its CONNECT is already
          // in Received().
          for (std::size_t at; (at = mine.find("PING\r\n")) != std::string::npos;) {
            mine.erase(0, at + 6);
            (void)!::write(c, "PONG\r\n", 6);
          }
        }
        ::close(c);
      }
    });
  }
  ~RogueServer() {
    ::shutdown(m_listener, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
  }
  const std::string& Url() const { return m_url; }
  // Returns a copy made under the lock, since the thread may still be appending.
  std::string Received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }

 private:
  int m_listener = -1;
  std::string m_url;
  std::thread m_thread;
  std::mutex m_mutex;
  std::string m_received;
};

// With credentials and no CA file, a server other than loopback that
// speaks plaintext gets neither a password nor a signature of its nonce
// (which it could relay to the real notifier): TLS is required, checked
// against the system's CA store. Plaintext allowed for a try-out sends them,
// and a trace says so.
TEST_F(NatsAuthTest, ARoguePlaintextServerElsewhereGetsNoPasswordAndNoSignedNonce) {
  // The checks need an address that is not loopback, so they run in a network of the test's own.
  // The name passed is this test's own as Suite.Name, and has to follow when the test is renamed.
  if (!tqbtest::InOwnNetwork()) {
    tqbtest::RunInOwnNetwork(
        "NatsAuthTest.ARoguePlaintextServerElsewhereGetsNoPasswordAndNoSignedNonce");
    return;
  }
  ASSERT_TRUE(tqbtest::BringUpOwnNetwork()) << std::strerror(errno);
  tqbtest::TestPki pki;
  std::filesystem::create_directories(dir_ + "/pki");
  ASSERT_TRUE(pki.Make(dir_ + "/pki")) << pki.Error();
  // A store that loads makes TLS possible in principle, so the refused runs below fail on the
  // server's plaintext and not for want of a store.
  setenv("SSL_CERT_FILE", pki.Ca().c_str(), 1);  // the system's CA store, as OpenSSL finds it
  const std::string pw = File("pw", std::string(kPassword) + "\n");
  const std::string nk = File("seed.nk", seed_ + "\n");
  const std::string creds = File("user.creds", "-----BEGIN NATS USER JWT-----\n"
                                               "eyJ0eXAiOiJKV1QifQ.eyJzdWIiOiJ0In0.c2ln\n"
                                               "------END NATS USER JWT------\n\n"
                                               "-----BEGIN USER NKEY SEED-----\n" +
                                                   seed_ + "\n------END USER NKEY SEED------\n");
  TQbNotifierCredentials password, seed, credentials;
  password.user = {"alice", "TQB_NOTIFIER_USER"};
  password.passwordFile = {pw, "TQB_NOTIFIER_PASSWORD_FILE"};
  seed.nkey = {nk, "TQB_NOTIFIER_NKEY"};
  credentials.creds = {creds, "TQB_NOTIFIER_CREDS"};
  DiagStartCapture();
  // Three kinds of credentials, each without and with plaintext allowed, make six runs. Each has a
  // new server, so Received() holds nothing from an earlier run.
  for (TQbNotifierCredentials* c : {&password, &seed, &credentials}) {
    for (const bool allowed : {false, true}) {
      SCOPED_TRACE(TQbNatsDescribeSecurity(*c) + (allowed ? ", plaintext allowed" : ""));
      c->allowPlaintext = allowed ? TQbNotifierCredentials::Item{"1", "TQB_NOTIFIER_ALLOW_PLAINTEXT"}
                                  : TQbNotifierCredentials::Item{};
      RogueServer rogue(tqbtest::kOwnNetworkAddress);
      ASSERT_FALSE(rogue.Url().empty());
      natsOptions* opts = nullptr;
      ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
      natsOptions_SetURL(opts, rogue.Url().c_str());
      natsOptions_SetTimeout(opts, 5000);
      natsOptions_SetAllowReconnect(opts, false);
      // Without this, the trace of a run with plaintext allowed would still be there for the next
      // run, which checks that no such trace exists.
      DiagClearRecords();
      std::string description;
      // Preparing the options succeeds in both modes; without the permission, it is the connect
      // below that has to fail.
      ASSERT_EQ(TQbNatsSecureOptions(opts, rogue.Url(), *c, &description), "");
      natsConnection* nc = nullptr;
      const natsStatus st = natsConnection_Connect(&nc, opts);
      if (nc != nullptr) natsConnection_Destroy(nc);
      natsOptions_Destroy(opts);
      std::string traces;
      for (const auto& r : DiagRecords()) traces += r.text;
      const std::string got = rogue.Received();
      if (allowed) {
        EXPECT_EQ(st, NATS_OK);
        EXPECT_NE(got.find("CONNECT"), std::string::npos) << got;
        EXPECT_NE(traces.find("without TLS, as TQB_NOTIFIER_ALLOW_PLAINTEXT allows"),
                  std::string::npos)
            << traces;
      } else {
        EXPECT_NE(st, NATS_OK);
        EXPECT_NE(description.find("TLS"), std::string::npos) << description;
        // Not even a CONNECT may arrive, as that is the line which would carry the password or the
        // signed nonce.
        EXPECT_EQ(got.find("CONNECT"), std::string::npos) << got;
        EXPECT_EQ(got.find(kPassword), std::string::npos);
        EXPECT_EQ(got.find("\"sig\""), std::string::npos);
        EXPECT_EQ(traces.find("without TLS"), std::string::npos) << traces;
      }
      EXPECT_EQ(got.find(seed_), std::string::npos);
    }
  }
  DiagStopCapture();
  // Without a store to check against, no TLS can be had: said so, before
  // anything is sent.
  setenv("SSL_CERT_FILE", (dir_ + "/no-such-store.pem").c_str(), 1);
  // The loop's last round for this struct left plaintext allowed, which would lift the demand for
  // TLS that is checked here.
  password.allowPlaintext = {};
  natsOptions* opts = nullptr;
  ASSERT_EQ(natsOptions_Create(&opts), NATS_OK);
  const std::string error =
      TQbNatsApplySecurity(opts, password, std::string("nats://") + tqbtest::kOwnNetworkAddress + ":4222");
  natsOptions_Destroy(opts);
  EXPECT_NE(error.find("over TLS only"), std::string::npos) << error;
  EXPECT_NE(error.find("TQB_NOTIFIER_CA"), std::string::npos) << error;
  unsetenv("SSL_CERT_FILE");
}

// Which servers count as this machine: by the text, never by a lookup.
TEST(NatsLoopback, CredentialsToAnyOtherServerNeedTls) {
  TQbNotifierCredentials c;
  c.user = {"alice", "TQB_NOTIFIER_USER"};
  c.passwordFile = {"/p", "TQB_NOTIFIER_PASSWORD_FILE"};
  struct Case {
    const char* url;
    bool tls;
  };
  for (const Case k : {Case{"nats://127.0.0.1:4222", false}, Case{"nats://127.1.2.3:4222", false},
                       Case{"nats://localhost:4222", false}, Case{"nats://[::1]:4222", false},
                       Case{"nats://10.0.0.5:4222", true}, Case{"nats://notifier.example:4222", true},
                       Case{"nats://localhost.example:4222", true}, Case{"nats://[::2]:4222", true},
                       Case{"nats://128.0.0.1:4222", true}}) {
    SCOPED_TRACE(k.url);
    EXPECT_EQ(TQbNatsDescribeSecurity(c, k.url).find("TLS") != std::string::npos, k.tls);
  }
  // A further server elsewhere counts too; without credentials nothing is
  // forced.
  c.servers = {"b.example:4222", "setting NotifierServers"};
  EXPECT_NE(TQbNatsDescribeSecurity(c, "nats://127.0.0.1:4222").find("TLS"), std::string::npos);
  EXPECT_EQ(TQbNatsDescribeSecurity(TQbNotifierCredentials{}, "nats://10.0.0.5:4222").find("TLS"),
            std::string::npos);
}

TEST(NatsServers, ListsParse) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"", true, {}},
      {"a:1", true, {"nats://a:1"}},
      {" a.b-c:4222 ,, tls://d:65535\tnats://[::1]:5",
       true,
       {"nats://a.b-c:4222", "tls://d:65535", "nats://[::1]:5"}},
      {"a", false, {}},
      {"a:0", false, {}},
      {"a:65536", false, {}},
      {"u:p@a:1", false, {}},
      {"nats://a:1/path", false, {}},
      {"*:1", false, {}},
      {"http://a:1", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> urls;
    std::string bad;
    EXPECT_EQ(TQbNatsParseServers(c.text, &urls, &bad), c.ok);
    // The list is compared only after a success; what it holds after a refusal is left open.
    if (c.ok) {
      EXPECT_EQ(urls, c.urls);
    }
  }
}

}  // namespace
