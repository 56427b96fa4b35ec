// Certificates for TLS tests, made at test time: a trusted test CA and server certificates
// that are valid, for the wrong host, expired, or issued by a CA nobody trusts.
#pragma once

#include <string>

namespace tarnwick_test_support {

enum class TestCert {
  Valid,      // for "localhost" and 127.0.0.1, issued by the trusted test CA
  WrongHost,  // for "wrong-host.invalid" only, issued by the trusted test CA
  Expired,    // right hosts and issuer, but its validity ended yesterday
  UnknownCa,  // right hosts, issued by a CA that is not in any trust list
};

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// Generated once per process (P-256 keys, SHA-256 signatures).
class TestPki {
 public:
  static const TestPki& instance();

  // The CA certificate a client must add to its trust list to accept TestCert::Valid.
  const std::string& ca_pem() const { return ca_.cert_pem; }
  const CertAndKey& server(TestCert kind) const;

 private:
  TestPki();

  CertAndKey ca_;
  CertAndKey valid_;
  CertAndKey wrong_host_;
  CertAndKey expired_;
  CertAndKey unknown_ca_;
};

}  // namespace tarnwick_test_support
