/*
 * Builds X.509 certificates in memory with OpenSSL and returns them as PEM text. Both CA and
 * server certificates start in newCert, which sets serial, validity, key and subject; the caller
 * then sets the issuer, adds the extensions and signs last, because the signature covers
 * everything set before it. TestCa keeps its key and certificate for its whole life, and
 * issueServer signs with them. Failed checks throw std::runtime_error.
 */
#include "support/tls_certs.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <stdexcept>

#include "base/openssl.h"

namespace bgt::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

// The caller owns the key and frees it with EVP_PKEY_free.
EVP_PKEY* newKey() {
  initOpenSSL();  // before OpenSSL's implicit set-up, which would register its exit-time clean-up
  EVP_PKEY* k = EVP_EC_gen("P-256");
  check(k != nullptr, "key generation");
  return k;
}

std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The null cipher and passphrase arguments write the key unencrypted.
  check(PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);  // NOLINT(runtime/int)
  // data points into the BIO's own buffer, so the text must be copied before BIO_free.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string certPemOf(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  check(PEM_write_bio_X509(b, c) == 1, "certificate PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);  // NOLINT(runtime/int)
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Parses value in OpenSSL's configuration syntax. The context supplies the certificates from which
// "hash" and "keyid:always" derive key identifiers, so the subject's public key must be set first.
// X509_add_ext stores a copy, hence the free afterwards.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, not yet signed.
X509* newCert(EVP_PKEY* key, const std::string& cn, const Validity& validity = {}) {
  X509* c = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial's DER integer needs no leading zero byte and fits in 16
  // bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c), validity.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(c), validity.notAfter);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

std::string sanText(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) {
  std::string san;
  auto add = [&san](const char* kind, const std::string& value) {
    if (!san.empty()) san.append(",");
    san.append(kind).append(value);
  };
  for (const std::string& d : dnsNames) add("DNS:", d);
  for (const std::string& ip : ips) add("IP:", ip);
  return san;
}

}  // namespace

// key_ is declared before cert_, so it is initialised by the time newCert uses it.
TestCa::TestCa(const std::string& commonName) : key_(newKey()), cert_(newCert(key_, commonName)) {
  X509_set_issuer_name(cert_, X509_get_subject_name(cert_));
  addExt(cert_, cert_, NID_basic_constraints, "critical,CA:TRUE");
  addExt(cert_, cert_, NID_key_usage, "critical,keyCertSign,cRLSign");
  // issueServer's authority key identifier is copied from this one, so the CA must carry it.
  addExt(cert_, cert_, NID_subject_key_identifier, "hash");
  check(X509_sign(cert_, key_, EVP_sha256()) > 0, "CA signature");
  certPem_ = certPemOf(cert_);
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

PemPair TestCa::issueServer(const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ips, Validity validity) const {
  EVP_PKEY* k = newKey();
  // The common name is the first DNS name, else the first address, else "server".
  std::string cn = dnsNames.empty() ? (ips.empty() ? "server" : ips[0]) : dnsNames[0];
  X509* c = newCert(k, cn, validity);
  X509_set_issuer_name(c, X509_get_subject_name(cert_));
  addExt(c, cert_, NID_basic_constraints, "critical,CA:FALSE");
  addExt(c, cert_, NID_key_usage, "critical,digitalSignature");
  addExt(c, cert_, NID_ext_key_usage, "serverAuth");
  addExt(c, cert_, NID_authority_key_identifier, "keyid:always");
  std::string san = sanText(dnsNames, ips);
  if (!san.empty()) addExt(c, cert_, NID_subject_alt_name, san);
  check(X509_sign(c, key_, EVP_sha256()) > 0, "server signature");
  PemPair out{certPemOf(c), keyPem(k)};
  X509_free(c);
  EVP_PKEY_free(k);
  return out;
}

PemPair selfSigned(const std::vector<std::string>& dnsNames) {
  EVP_PKEY* k = newKey();
  X509* c = newCert(k, dnsNames.empty() ? "server" : dnsNames[0]);
  // Subject and issuer are the same name, and the certificate's own key signs it.
  X509_set_issuer_name(c, X509_get_subject_name(c));
  std::string san = sanText(dnsNames, {});
  if (!san.empty()) addExt(c, c, NID_subject_alt_name, san);
  check(X509_sign(c, k, EVP_sha256()) > 0, "signature");
  PemPair out{certPemOf(c), keyPem(k)};
  X509_free(c);
  EVP_PKEY_free(k);
  return out;
}

}  // namespace bgt::test
