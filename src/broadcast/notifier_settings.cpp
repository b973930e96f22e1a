// The notifier's credentials and the durable choice, from the environment
// and the product settings (see notifier_settings.h).
#include "broadcast/notifier_settings.h"

#include <cstdlib>
#include <string>

#include "settings/settings.h"

namespace {

constexpr const char* kSubkey = "MAVLET61";

using Item = TQbNotifierCredentials::Item;

struct Source {
  const char* env;
  const char* setting;
};

const Source kCreds{"TQB_NOTIFIER_CREDS", "NotifierCredsFile"};
const Source kNKey{"TQB_NOTIFIER_NKEY", "NotifierNKeyFile"};
const Source kUser{"TQB_NOTIFIER_USER", "NotifierUser"};
const Source kPassword{"TQB_NOTIFIER_PASSWORD_FILE", "NotifierPasswordFile"};
const Source kCa{"TQB_NOTIFIER_CA", "NotifierCAFile"};
const Source kCert{"TQB_NOTIFIER_CERT", "NotifierCertFile"};
const Source kKey{"TQB_NOTIFIER_KEY", "NotifierKeyFile"};

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Item FromSetting(const char* name) {
  Item item;
  char buffer[1024];
  if (SettingsReadString(kSubkey, name, buffer, sizeof buffer, 0) == 1) item.value = buffer;
  if (!item.value.empty()) item.source = std::string("setting ") + name;
  return item;
}

Item FromEnv(const char* name) {
  Item item;
  item.value = Env(name);
  if (!item.value.empty()) item.source = name;
  return item;
}

Item Either(const Source& s) {
  Item item = FromEnv(s.env);
  return item.source.empty() ? FromSetting(s.setting) : item;
}

}  // namespace

TQbNotifierCredentials TQbSvcReadNotifierCredentials() {
  TQbNotifierCredentials c;
  const bool envAuth = !Env(kCreds.env).empty() || !Env(kNKey.env).empty() ||
                       !Env(kUser.env).empty() || !Env(kPassword.env).empty();
  auto auth = [envAuth](const Source& src) {
    return envAuth ? FromEnv(src.env) : FromSetting(src.setting);
  };
  c.creds = auth(kCreds);
  c.nkey = auth(kNKey);
  c.user = auth(kUser);
  c.passwordFile = auth(kPassword);
  c.ca = Either(kCa);
  c.cert = Either(kCert);
  c.key = Either(kKey);
  c.servers = FromSetting("NotifierServers");
  // Any value but 0 allows it, as for TQB_BROADCAST_DURABLE; the
  // variable wins over the setting either way.
  const std::string allow = Env("TQB_NOTIFIER_ALLOW_PLAINTEXT");
  DWORD setting = 0;
  if (!allow.empty()) {
    if (allow != "0") c.allowPlaintext = {allow, "TQB_NOTIFIER_ALLOW_PLAINTEXT"};
  } else if (SettingsReadDword(kSubkey, "NotifierAllowPlaintext", &setting, 0) == 1 &&
             setting == 1) {
    c.allowPlaintext = {"1", "setting NotifierAllowPlaintext"};
  }
  return c;
}

bool TQbSvcReadDurableSetting() {
  DWORD value = 0;
  return SettingsReadDword(kSubkey, "BroadcastDurable", &value, 0) == 1 && value == 1;
}
