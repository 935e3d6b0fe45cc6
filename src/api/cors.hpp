#pragma once
// The cross-origin filter in front of the router. Any origin may call the API: answers carry
// "Access-Control-Allow-Origin: *" and never echo the caller's origin, so no "Vary" is needed.

#include "api/message.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::api {

class CORS final : public Handler {
 public:
  // `allowedHeaders` are allowed beside the four simple request headers (Accept, Accept-Language,
  // Content-Language, Origin); `allowedMethods` is the whole list a preflight may ask for.
  CORS(std::vector<std::string> allowedHeaders, std::vector<std::string> allowedMethods,
       std::shared_ptr<Handler> next);

  awaitable<void> ServeHTTP(Response& w, const Request& r) override;

 private:
  // Answers a preflight without reaching the router.
  void preflight(Response& w, const Request& r) const;

  std::vector<std::string> allowedHeaders_;
  std::vector<std::string> allowedMethods_;
  std::shared_ptr<Handler> next_;
};

}  // namespace korvane::api
