// Certificates for TLS tests, made with the openssl command at test time in
// a directory of the test's own (nothing with a private key is committed).
//
//   tqbtest::TestPki pki;
//   ASSERT_TRUE(pki.Make(dir)) << pki.Error();
//   pki.Ca()            the CA certificate
//   pki.Cert("server")  signed by the CA for 127.0.0.1 and localhost
//   pki.Cert("wrong")   signed by the CA for wrong.invalid only
//   pki.Cert("client")  signed by the CA, for a client
//   pki.Key(name)       the matching keys, mode 0600
//   pki.Issue(name, "DNS:a.example,IP:192.0.2.1")
//                       one more, signed by the CA for those names (after Make)
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tqbtest {

class TestPki {
 public:
  bool Make(const std::string& dir) {
    m_dir = dir;
    const std::string q = "'" + dir + "'";
    if (!Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + q +
             "/ca.key -out " + q + "/ca.pem -days 2 -subj /CN=tqb-test-ca"))
      return false;
    return Sign("server", "IP:127.0.0.1,DNS:localhost") && Sign("wrong", "DNS:wrong.invalid") &&
           Sign("client", "DNS:tqb-test-client");
  }
  bool Issue(const std::string& name, const std::string& subjectAltName) {
    return Sign(name, subjectAltName);
  }
  std::string Ca() const { return m_dir + "/ca.pem"; }
  std::string Cert(const std::string& name) const { return m_dir + "/" + name + ".pem"; }
  std::string Key(const std::string& name) const { return m_dir + "/" + name + ".key"; }
  const std::string& Error() const { return m_error; }

 private:
  bool Run(const std::string& command) {
    const std::string full = command + " >>'" + m_dir + "/openssl.log' 2>&1";
    if (std::system(full.c_str()) != 0) {
      m_error = "failed: " + command + " (see " + m_dir + "/openssl.log)";
      return false;
    }
    return true;
  }
  bool Sign(const std::string& name, const std::string& san) {
    const std::string base = "'" + m_dir + "/" + name;
    std::ofstream(m_dir + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
    if (!Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + base +
             ".key' -out " + base + ".csr' -subj /CN=" + name) ||
        !Run("openssl x509 -req -in " + base + ".csr' -CA '" + m_dir + "/ca.pem' -CAkey '" + m_dir +
             "/ca.key' -CAcreateserial -days 2 -out " + base + ".pem' -extfile " + base + ".ext'"))
      return false;
    ::chmod(Key(name).c_str(), 0600);
    return true;
  }
  std::string m_dir;
  std::string m_error;
};

}  // namespace tqbtest
