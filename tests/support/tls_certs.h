// Certificates made at test time: a throw-away certificate authority that
// issues server certificates for given DNS names and IP addresses (write the
// PEM files into a TempDir, support/temp_dir.h).
#pragma once

#include <string>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace bgt::test {

// A certificate and its private key, PEM-encoded.
struct PemPair {
  std::string cert;
  std::string key;
};

// When a certificate is valid, in seconds from now; the default is from a day
// ago for a week.
struct Validity {
  long notBefore = -24 * 3600;    // NOLINT(runtime/int): OpenSSL's type
  long notAfter = 7 * 24 * 3600;  // NOLINT(runtime/int)
};

// A self-signed CA with an EC P-256 key, valid from a day ago for a week.
//
// Thread safety: distinct objects: safe. Shared objects: issue() is safe.
class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "burrowgate test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate, PEM-encoded (what a client trusts).
  const std::string& certPem() const { return certPem_; }

  // A server certificate signed by this CA whose subject alternative names are
  // `dnsNames` and `ips` (textual IPv4 or IPv6 addresses), valid for
  // `validity` (an expired one: Validity{-2 * 86400, -86400}).
  PemPair issueServer(const std::vector<std::string>& dnsNames,
                      const std::vector<std::string>& ips = {}, Validity validity = {}) const;

 private:
  EVP_PKEY* key_;
  X509* cert_;
  std::string certPem_;
};

// A self-signed certificate that no test CA vouches for.
PemPair selfSigned(const std::vector<std::string>& dnsNames);

}  // namespace bgt::test
