/*
 * Checks which proxy a request goes through, given a configuration and a target URL, and how that
 * configuration is read from the environment. The selection tests build the configuration by hand,
 * so the machine's own variables cannot affect them. The environment tests run in a fixture that
 * clears those variables first and puts them back afterwards.
 */
#include "http/proxy_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvane::http::detail {
namespace {

// The config is filled in the order HTTP proxy, HTTPS proxy, exclusion list.
struct Case {
  ProxyConfig config;
  std::string url;
  std::string want;  // the proxy's dial address; "" for a direct connection
};

// Uses EXPECT because ASSERT needs a function that returns void. The result has two layers: the
// lookup may fail, and a successful lookup may still hold no proxy, which means a direct
// connection.
std::string chosen(const Case& c) {
  auto target = parseTarget(c.url);
  EXPECT_TRUE(target.ok()) << c.url;
  auto proxy = proxyFor(c.config, *target);
  EXPECT_TRUE(proxy.ok()) << c.url;
  return proxy.ok() && *proxy ? (*proxy)->dialAddress : "";
}

TEST(ProxyFor, PicksTheSchemesProxyAndSkipsLoopback) {
  const ProxyConfig http{"http://proxy.test:3128", "", ""};
  const ProxyConfig https{"", "proxy.test:8443", ""};
  const Case cases[] = {
      {{}, "http://origin.test/", ""},
      {http, "http://origin.test/", "proxy.test:3128"},
      {http, "https://origin.test/", ""},
      {https, "https://origin.test/", "proxy.test:8443"},
      {https, "http://origin.test/", ""},
      {{"proxy.test", "", ""}, "http://origin.test/", "proxy.test:80"},
      {{"https://proxy.test", "", ""}, "http://origin.test/", "proxy.test:443"},
      {{"http://[fd00::1]:3128", "", ""}, "http://origin.test/", "[fd00::1]:3128"},
      {http, "http://127.0.0.1/", ""},
      {http, "http://127.9.9.9:8080/", ""},
      {http, "http://localhost/", ""},
      {http, "http://[::1]/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(c), c.want) << c.config.httpProxy << " " << c.url;
}

TEST(ProxyFor, NoProxyEntries) {
  auto with = [](std::string noProxy) { return ProxyConfig{"http://p.test:1", "", std::move(noProxy)}; };
  const std::string proxied = "p.test:1";
  // A plain name covers itself and its subdomains, but only at a dot, so badexample.com is still
  // proxied. A leading dot or "*." leaves out the name itself. An entry with a port is compared
  // with the port in effect: [2001:db8::1]:80 matches a URL that names none, because http implies
  // 80. Blanks, letter case and empty entries make no difference.
  const Case cases[] = {
      {with("*"), "http://origin.test/", ""},
      {with("example.com"), "http://example.com/", ""},
      {with("example.com"), "http://a.b.example.com/", ""},
      {with("example.com"), "http://badexample.com/", proxied},
      {with(".example.com"), "http://example.com/", proxied},
      {with(".example.com"), "http://a.example.com/", ""},
      {with("*.example.com"), "http://example.com/", proxied},
      {with("*.example.com"), "http://a.example.com/", ""},
      {with("example.com:8080"), "http://example.com:8080/", ""},
      {with("example.com:8080"), "http://example.com/", proxied},
      {with("10.0.0.0/8"), "http://10.1.2.3/", ""},
      {with("10.0.0.0/8"), "http://11.0.0.1/", proxied},
      {with("192.0.2.7"), "http://192.0.2.7:9/", ""},
      {with("192.0.2.7:81"), "http://192.0.2.7:81/", ""},
      {with("192.0.2.7:81"), "http://192.0.2.7/", proxied},
      {with("2001:db8::/32"), "http://[2001:db8::5]/", ""},
      {with("[2001:db8::1]:80"), "http://[2001:db8::1]/", ""},
      {with("2001:db8::1"), "http://[2001:db8::2]/", proxied},
      {with("  other.test , Example.COM "), "http://example.com/", ""},
      {with("other.test,,"), "http://example.com/", proxied},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(c), c.want) << "NO_PROXY=" << c.config.noProxy << " " << c.url;
}

TEST(ProxyFor, KeepsCredentialsAndScheme) {
  auto target = parseTarget("http://origin.test/");
  auto proxy = proxyFor({"http://us%40er:pw@p.test:1", "", ""}, *target);
  ASSERT_TRUE(proxy.ok() && *proxy);
  EXPECT_TRUE((*proxy)->hasUserinfo);
  // The user name is percent-decoded: %40 in the URL becomes @ here.
  EXPECT_EQ((*proxy)->user, "us@er");
  EXPECT_EQ((*proxy)->password, "pw");
  EXPECT_EQ((*proxy)->scheme, "http");
  auto socks = proxyFor({"socks5://p.test", "", ""}, *target);
  ASSERT_TRUE(socks.ok() && *socks);
  EXPECT_EQ((*socks)->scheme, "socks5");
  // 1080 is the port used for socks5 when the URL gives none.
  EXPECT_EQ((*socks)->dialAddress, "p.test:1080");
}

// Restores the proxy variables a test changes.
class ProxyEnvironment : public ::testing::Test {
 protected:
  static constexpr const char* kNames[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY", "no_proxy"};
  // Every name is cleared, so a proxy set on the machine running the tests cannot leak into a
  // case.
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // The value is copied before the variable is removed, since the pointer from getenv need not
      // outlive that. nullopt records that the variable was not set.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  // Runs after a failed assertion too, so later tests in the same process find the environment as
  // it was.
  void TearDown() override {
    for (const auto& [n, v] : saved_) v ? setenv(n.c_str(), v->c_str(), 1) : unsetenv(n.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProxyEnvironment, UpperCaseNamesWinOverLowerCaseOnes) {
  setenv("http_proxy", "lower.test:1", 1);
  setenv("https_proxy", "lower.test:2", 1);
  setenv("no_proxy", "lower", 1);
  // Read while no upper-case name is set, which shows that the lower-case one works by itself.
  EXPECT_EQ(proxyConfigFromEnvironment().httpProxy, "lower.test:1");
  setenv("HTTP_PROXY", "upper.test:1", 1);
  setenv("HTTPS_PROXY", "upper.test:2", 1);
  setenv("NO_PROXY", "upper", 1);
  auto c = proxyConfigFromEnvironment();
  EXPECT_EQ(c.httpProxy, "upper.test:1");
  EXPECT_EQ(c.httpsProxy, "upper.test:2");
  EXPECT_EQ(c.noProxy, "upper");
  setenv("HTTP_PROXY", "", 1);
  EXPECT_EQ(proxyConfigFromEnvironment().httpProxy, "lower.test:1") << "an empty value counts as unset";
}

}  // namespace
}  // namespace korvane::http::detail
