#ifndef _WIN32
#include "http/trust_roots.hpp"

namespace korvane::http {

// OpenSSL's default locations are the distribution's bundle, or the files SSL_CERT_FILE and SSL_CERT_DIR name.
void useSystemTrustRoots(boost::asio::ssl::context& context) {
  boost::system::error_code ignored;
  context.set_default_verify_paths(ignored);
}

}  // namespace korvane::http
#endif
