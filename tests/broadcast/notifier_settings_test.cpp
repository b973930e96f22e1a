// Where the service takes a tool's notifier credentials from before it
// hands them to the client: the environment over the settings, per item,
// and the way to authenticate as a whole.
#include "broadcast/notifier_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "broadcast/svc_fixture.h"

namespace {

const char* const kEnv[] = {
    "TQB_NOTIFIER_CREDS", "TQB_NOTIFIER_NKEY", "TQB_NOTIFIER_USER", "TQB_NOTIFIER_PASSWORD_FILE",
    "TQB_NOTIFIER_CA",    "TQB_NOTIFIER_CERT", "TQB_NOTIFIER_KEY"};

class NotifierSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* e : kEnv) unsetenv(e);
  }
  void TearDown() override {
    for (const char* e : kEnv) unsetenv(e);
  }
  svctest::SettingsSandbox settings_;
};

TEST_F(NotifierSettingsTest, EnvironmentWinsAndReplacesTheSettingsWayToAuthenticate) {
  settings_.WriteMachine({{"MAVLET61",
                           "\"NotifierCAFile\"=\"/machine/ca.pem\"\n"
                           "\"NotifierServers\"=\"b.example:4222, tls://c.example:4223\"\n"
                           "\"BroadcastDurable\"=dword:00000001\n"}});
  settings_.WriteUser({{"MAVLET61",
                        "\"NotifierUser\"=\"bob\"\n"
                        "\"NotifierPasswordFile\"=\"/user/pw\"\n"
                        "\"NotifierCAFile\"=\"/user/ca.pem\"\n"}});

  TQbNotifierCredentials c = TQbSvcReadNotifierCredentials();
  EXPECT_EQ(c.user.value, "bob");
  EXPECT_EQ(c.user.source, "setting NotifierUser");
  EXPECT_EQ(c.passwordFile.value, "/user/pw");
  EXPECT_EQ(c.ca.value, "/user/ca.pem");  // per-user before machine-wide
  EXPECT_EQ(c.ca.source, "setting NotifierCAFile");
  // A machine-wide value is read when the per-user hive lacks it.
  EXPECT_EQ(c.servers.value, "b.example:4222, tls://c.example:4223");
  EXPECT_EQ(c.servers.source, "setting NotifierServers");
  EXPECT_TRUE(c.nkey.source.empty());
  EXPECT_TRUE(TQbSvcReadDurableSetting());

  // A seed in the environment: the settings' user and password are no
  // longer part of it, so nothing mixes two ways.
  setenv("TQB_NOTIFIER_NKEY", "/env/seed.nk", 1);
  setenv("TQB_NOTIFIER_CA", "/env/ca.pem", 1);
  c = TQbSvcReadNotifierCredentials();
  EXPECT_EQ(c.nkey.value, "/env/seed.nk");
  EXPECT_EQ(c.nkey.source, "TQB_NOTIFIER_NKEY");
  EXPECT_TRUE(c.user.source.empty());
  EXPECT_TRUE(c.passwordFile.source.empty());
  EXPECT_EQ(c.ca.value, "/env/ca.pem");
  EXPECT_EQ(c.ca.source, "TQB_NOTIFIER_CA");
}

TEST_F(NotifierSettingsTest, NothingConfiguredIsNothingGiven) {
  const TQbNotifierCredentials c = TQbSvcReadNotifierCredentials();
  for (const auto* item : {&c.creds, &c.nkey, &c.user, &c.passwordFile, &c.ca, &c.cert, &c.key,
                           &c.servers})
    EXPECT_TRUE(item->source.empty() && item->value.empty());
  EXPECT_FALSE(TQbSvcReadDurableSetting());
}

}  // namespace
