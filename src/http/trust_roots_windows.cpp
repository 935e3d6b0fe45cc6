#ifdef _WIN32
#include "http/trust_roots.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>

namespace korvane::http {
namespace {

// OpenSSL has no reader of the Windows certificate stores: every certificate of the ROOT store (the
// machine's and the user's trusted roots, as the system shows them) is copied into the context's store.
void addRootStore(X509_STORE* store) {
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  if (!root) return;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(root, nullptr); cert;
       cert = CertEnumCertificatesInStore(root, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x509) continue;
    // A certificate the store already holds is refused; that refusal is harmless.
    X509_STORE_add_cert(store, x509);
    X509_free(x509);
  }
  CertCloseStore(root, 0);
}

}  // namespace

void useSystemTrustRoots(boost::asio::ssl::context& context) {
  boost::system::error_code ignored;
  // OpenSSL's compiled-in folders (under Program Files, writable by administrators only) are normally
  // absent on Windows; what this adds in practice is SSL_CERT_FILE and SSL_CERT_DIR.
  context.set_default_verify_paths(ignored);
  addRootStore(SSL_CTX_get_cert_store(context.native_handle()));
}

}  // namespace korvane::http
#endif
