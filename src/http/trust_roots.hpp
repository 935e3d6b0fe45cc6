#pragma once
// The certificate authorities TLS connections trust: the system's. The operating-system side lives in
// trust_roots_linux.cpp and trust_roots_windows.cpp.

#include <boost/asio/ssl/context.hpp>

namespace korvane::http {

// Adds the system's trusted roots to the context. SSL_CERT_FILE and SSL_CERT_DIR, where set, name
// further roots on every platform. Without any root every verification fails and says so.
void useSystemTrustRoots(boost::asio::ssl::context& context);

}  // namespace korvane::http
