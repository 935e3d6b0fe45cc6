#include "http/client.hpp"

namespace korvane::http {

Client& SharedClient() {
  // Created on first use and never destroyed, so no request can outlive it at exit.
  static Client* client = [] {
    ClientOptions options;
    options.proxyFromEnvironment = true;
    return new Client(std::move(options));
  }();
  return *client;
}

}  // namespace korvane::http
