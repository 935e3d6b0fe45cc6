/*
 * Builds a self-signed P-256 authority with OpenSSL and uses its key to sign server certificates,
 * handing everything out as PEM text. Both kinds start from newCertificate, then receive an issuer
 * name and extensions, and are signed last because the signature covers all of these.
 * TrustedTestCA makes one authority for the whole process and publishes its certificate through a
 * file and an environment variable.
 */
#include "support/test_ca.hpp"
#include "support/environment.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace korvane::loopback {

namespace {

// The free function is a template argument, so the deleter has no state to set up.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer supplies the data for the authority key identifier and the subject for its own key
  // hash. A self-signed certificate passes itself as both.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one still has to be freed.
  X509_EXTENSION_free(ext);
}

CertPtr newCertificate(EVP_PKEY* key, const std::string& commonName) {
  CertPtr cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial is positive in 16 bytes; a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return cert;
}

std::string pemOf(X509* cert) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and must be copied before bio frees it on return.
  return std::string(data, n);
}

std::string pemOf(EVP_PKEY* key) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, n);
}

bool isAddress(const std::string& name) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  return !ec;
}

}  // namespace

struct TestCertificateAuthority::Keys {
  KeyPtr key;
  CertPtr cert;
};

TestCertificateAuthority::TestCertificateAuthority(const std::string& commonName) : keys_(new Keys) {
  keys_->key = newKey();
  keys_->cert = newCertificate(keys_->key.get(), commonName);
  X509* cert = keys_->cert.get();
  // Issuer and subject being equal is what makes this certificate a root.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The hash is taken from the public key, which newCertificate has already set. issue() relies on
  // this extension for its authority key identifier.
  addExtension(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, keys_->key.get(), EVP_sha256()) > 0, "CA signature");
  certificatePem_ = pemOf(cert);
}

TestCertificateAuthority::~TestCertificateAuthority() { delete keys_; }

TlsIdentity TestCertificateAuthority::issue(const std::vector<std::string>& names) const {
  KeyPtr key = newKey();
  CertPtr cert = newCertificate(key.get(), names.empty() ? "test server" : names.front());
  X509_set_issuer_name(cert.get(), X509_get_subject_name(keys_->cert.get()));
  std::string sans;
  for (const auto& n : names) sans += (sans.empty() ? "" : ",") + std::string(isAddress(n) ? "IP:" : "DNS:") + n;
  addExtension(cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(cert.get(), keys_->cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), keys_->cert.get(), NID_authority_key_identifier, "keyid:always");
  // With no names the extension is left out, and the common name is "test server".
  if (!sans.empty()) addExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, sans);
  check(X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) > 0, "server signature");
  return {pemOf(cert.get()), pemOf(key.get())};
}

const TestCertificateAuthority& TrustedTestCA() {
  // The static initializer runs once even when threads race here. The authority is never deleted,
  // so references to it hold until the process ends.
  static const TestCertificateAuthority* ca = [] {
    auto* made = new TestCertificateAuthority("Korvane Trusted Test CA");
    // The process id keeps test programs that run at the same time from sharing a file.
    auto path = std::filesystem::temp_directory_path() / ("korvane-test-ca-" + std::to_string(getpid()) + ".pem");
    std::ofstream(path) << made->certificatePem();
    testenv::set("SSL_CERT_FILE", path.string().c_str());
    // The file is read when the first TLS client context is made; remove it when the program ends.
    static const struct Remove {
      std::filesystem::path p;
      ~Remove() { std::filesystem::remove(p); }
    } remove{path};
    return made;
  }();
  return *ca;
}

}  // namespace korvane::loopback
