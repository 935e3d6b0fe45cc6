#pragma once
// A certificate authority made in memory when a test runs (P-256 keys, valid from an hour ago for
// two days), and server identities it signs, for loopback TLS tests.

#include <string>
#include <vector>

namespace korvane::loopback {

struct TlsIdentity {
  std::string certificatePem;
  std::string keyPem;
};

class TestCertificateAuthority {
 public:
  explicit TestCertificateAuthority(const std::string& commonName = "Korvane Test CA");
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  const std::string& certificatePem() const { return certificatePem_; }
  // A server certificate for `names`: DNS names, or IP addresses (written as such), all as SANs.
  TlsIdentity issue(const std::vector<std::string>& names) const;

 private:
  struct Keys;
  Keys* keys_;
  std::string certificatePem_;
};

// The authority this test program trusts: made on first use, its certificate written to a temporary
// file that SSL_CERT_FILE then names. Call it before the first TLS connection of the program, since
// clients read their trust roots once.
const TestCertificateAuthority& TrustedTestCA();

}  // namespace korvane::loopback
