// https against loopback servers whose certificates come from test authorities: the one this program
// trusts (through SSL_CERT_FILE, set in main) and one it has never seen.

#include "client_fixture.hpp"
#include "support/test_ca.hpp"

namespace korvane::http {
namespace {

using loopback::TestCertificateAuthority;
using loopback::TrustedTestCA;

// Runs one table of URLs against two TLS servers that differ only in who signed their certificate.
// A case passes when the body echoes the Host header, or when the request fails with the exact
// error text.
TEST_F(ClientTest, VerifiesCertificatesAgainstTrustRootsAndTheURLsHost) {
  auto answer = [](ServerConn& c) -> awaitable<void> {
    auto head = co_await c.readHead();
    if (head) co_await c.write(httpResponse("200 OK", "secure " + head->field("Host").value_or("")));
    c.close();
  };
  const std::vector<std::string> names = {"a.test", "127.0.0.1"};
  LoopbackServer trusted(io.executor(), answer, TrustedTestCA().issue(names));
  TestCertificateAuthority stranger("Unknown Test CA");
  LoopbackServer untrusted(io.executor(), answer, stranger.issue(names));

  const std::string badSignature = "tls: failed to verify certificate: x509: certificate signed by unknown authority";
  struct Case {
    std::string name;
    // A reference, so both servers must outlive the table.
    const LoopbackServer& server;
    std::string url;
    std::string wantError;  // "" when the request goes through
  };
  const Case cases[] = {
      {"name in the certificate", trusted, "https://a.test/", ""},
      {"address among the IP SANs", trusted, "https://127.0.0.1/", ""},
      {"another name", trusted, "https://b.test/",
       "Get \"https://b.test/\": tls: failed to verify certificate: x509: certificate is not valid for b.test"},
      {"another address", trusted, "https://127.0.0.2/",
       "Get \"https://127.0.0.2/\": tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.2"},
      {"unknown authority", untrusted, "https://a.test/", "Get \"https://a.test/\": " + badSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions options;
    // The URLs name no port; this dial option leads every host, even b.test, to the case's own
    // server.
    options.dial = dialAllTo(c.server.port());
    Client client(options);
    auto got = fetch(client, c.url);
    if (c.wantError.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; a failure here
      // also skips the remaining cases.
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->body, "secure " + c.url.substr(8, c.url.size() - 9));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().text(), c.wantError);
    }
  }
}

}  // namespace
}  // namespace korvane::http
