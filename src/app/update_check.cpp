#include "app/update_check.hpp"

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "http/client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace korvane::app {
namespace {

using namespace asio::experimental::awaitable_operators;

// A site that accepts the request and never answers must not hold the start of the program.
constexpr auto kUpdateRequestLimit = std::chrono::seconds(60);
// Only the first JSON value is decoded; a document is a small object.
constexpr size_t kMaxDocumentBytes = 1 << 20;

// The document's body; an error when the site cannot be reached or does not answer 200, and no body
// when the answer cannot be read whole.
awaitable<Result<std::optional<std::string>>> fetchDocument() {
  const std::string& url = GetSettings().updateInfoURL;
  http::Request request;
  request.url = url;
  auto response = co_await http::SharedClient().send(std::move(request));
  if (!response) co_return response.error();
  if ((*response)->status != 200) co_return Error("status " + std::to_string((*response)->status));
  auto body = co_await (*response)->readAll(kMaxDocumentBytes);
  if (!body) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(*body));
}

[[noreturn]] void forcedUpdate(const std::string& message) {
  std::string line = message + "\n";
  std::fflush(stdout);
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
  std::_Exit(1);
}

}  // namespace

std::optional<UpdateInfo> decodeUpdateInfo(std::string_view body) {
  auto doc = parseFirstJSONValue(body);
  if (!doc || !doc->is_object()) return std::nullopt;

  UpdateInfo info;
  for (const auto& member : doc->as_object()) {
    const auto& v = member.value();
    if (v.is_null()) continue;  // null leaves the field as it is
    if (iequals(member.key(), "force_update")) {
      if (!v.is_bool()) return std::nullopt;
      info.forceUpdate = v.as_bool();
    } else if (iequals(member.key(), "message")) {
      if (!v.is_string()) return std::nullopt;
      info.message = std::string(v.as_string());
    }
  }
  return info;
}

awaitable<void> checkUpdate() {
  auto outcome = co_await (fetchDocument() || sleepFor(kUpdateRequestLimit));
  auto* fetched = std::get_if<0>(&outcome);
  if (!fetched || !fetched->ok()) {
    log::Fatal(
        "Please ensure your internet connection is stable. Also, consider updating to the latest version "
        "available at " + GetSettings().productSite);
  }
  const std::optional<std::string>& body = fetched->value();
  std::optional<UpdateInfo> info = body ? decodeUpdateInfo(*body) : std::nullopt;
  if (!info) log::Fatal("Please check your internet connection");
  if (info->forceUpdate) forcedUpdate(info->message);
}

}  // namespace korvane::app
