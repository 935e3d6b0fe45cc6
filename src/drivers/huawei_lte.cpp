/*
 * Reads the modem's XML replies and token pages, and uses them to answer the name, the connection
 * state and a reset. The functions in the huawei namespace only turn text into values, so the
 * driver and both reset strategies share them. A reset first asks for the name, picks a strategy
 * by it and hands that strategy the driver's client and endpoint.
 */
#include "drivers/huawei_lte.hpp"

#include "core/text.hpp"

#include <pugixml.hpp>

namespace korvane::drivers {
namespace huawei {
namespace {

constexpr std::string_view kXMLDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Parses `xml` into `doc` and gives its root, which must be "response". Whitespace-only character data
// is kept so that an acknowledgement is read exactly as sent.
Result<pugi::xml_node> responseRoot(pugi::xml_document& doc, std::string_view xml) {
  pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) return Error(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "response")
    return Error(std::string("root element is <") + root.name() + ">, not <response>");
  // The node is a handle into `doc`, so the caller has to keep the document alive while it reads
  // from the node.
  return root;
}

}  // namespace

std::string apiURL(std::string_view endpoint, std::string_view path) {
  std::string url(endpoint);
  url += '/';
  url += path;
  return url;
}

std::string requestBody(std::string_view elements) {
  std::string body(kXMLDeclaration);
  body += elements;
  return body;
}

Result<std::vector<std::string>> readResponseFields(std::string_view xml,
                                                    std::initializer_list<std::string_view> names) {
  pugi::xml_document doc;
  auto root = responseRoot(doc, xml);
  if (!root) return root.error();
  std::vector<std::string> texts;
  // A missing child gives a null node whose text is "", so the result has one entry per name asked
  // and callers index it without checking its size.
  for (std::string_view name : names) texts.emplace_back(root->child(std::string(name).c_str()).text().get());
  return texts;
}

Result<std::string> readAcknowledgement(std::string_view xml) {
  pugi::xml_document doc;
  auto root = responseRoot(doc, xml);
  if (!root) return root.error();
  std::string text;
  for (pugi::xml_node child : root->children()) {
    // Text inside nested elements is left out, and spaces stay: "<response> OK </response>" gives
    // " OK ", which does not equal "OK".
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return text;
}

std::vector<std::string> findCSRFTokens(std::string_view page) {
  // <meta name="csrf_token" content="TOKEN"> with a non-empty TOKEN free of quotes, '>' right after it.
  constexpr std::string_view prefix = R"(<meta name="csrf_token" content=")";
  std::vector<std::string> tokens;
  size_t from = 0;
  for (size_t at; (at = page.find(prefix, from)) != std::string_view::npos;) {
    size_t start = at + prefix.size();
    size_t quote = page.find('"', start);
    if (quote == std::string_view::npos) break;
    // The bound on quote + 1 comes before the lookup, as the page may be cut off right after the
    // quote. For content="ab"> the token is "ab" and the search goes on behind the '>'.
    if (quote > start && quote + 1 < page.size() && page[quote + 1] == '>') {
      tokens.emplace_back(page.substr(start, quote - start));
      from = quote + 2;
    } else {
      // A rejected tag is left by one character only, so a complete tag that starts before the
      // quote just found is still seen.
      from = at + 1;
    }
  }
  return tokens;
}

std::string sessionIDFromSetCookies(const std::vector<std::string>& setCookies) {
  std::string session;
  for (std::string_view line : setCookies) {
    std::string_view pair = trim(line.substr(0, line.find(';')));
    size_t eq = pair.find('=');
    // The name is compared whole and with case, so "sessionid=x" and "MySessionID=x" are both
    // passed over.
    if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != "SessionID") continue;
    std::string_view value = trim(pair.substr(eq + 1));
    // The size check keeps a lone quote from counting as both the opening and the closing one;
    // "\"abc\"" becomes "abc".
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    session = value;
  }
  return session;
}

}  // namespace huawei

std::string huaweiLTEDriver::getAPIUrl(std::string_view path) const { return huawei::apiURL(endpoint_, path); }

awaitable<Result<std::string>> huaweiLTEDriver::queryDeviceName() {
  auto reply = co_await client_.send(newRequest("GET", getAPIUrl("api/device/basic_information")));
  if (!reply) co_return driverError(kHuaweiError, reply.error());
  auto body = co_await (*reply)->readAll();
  if (!body) {
    // Only a limit gets the driver's text here; any other read failure goes up unchanged.
    if (hitLimit(body.error())) co_return driverError(kHuaweiError, body.error());
    co_return body.error();
  }
  auto fields = huawei::readResponseFields(*body, {"devicename", "productfamily"});
  if (!fields) co_return fields.error();
  co_return (*fields)[0] + " " + (*fields)[1];
}

awaitable<Result<bool>> huaweiLTEDriver::IsOnline() {
  auto reply = co_await client_.send(newRequest("GET", getAPIUrl("api/monitoring/status")));
  if (!reply) co_return driverError(kHuaweiError, reply.error());
  auto body = co_await (*reply)->readAll();
  if (!body) co_return driverError(kHuaweiError, body.error());
  auto fields = huawei::readResponseFields(*body, {"ConnectionStatus"});
  if (!fields) co_return fields.error();
  // A reply without ConnectionStatus reads as empty and so means offline, not an error.
  co_return (*fields)[0] == huawei::kConnected;
}

awaitable<Status> huaweiLTEDriver::resetSteps() {
  // Runs while ResetIP holds the lock, which works because the name query never takes it. It may
  // join a query another caller has already started.
  auto name = co_await GetDeviceName();
  if (!name) co_return name.error();
  // Any name without "E3276" takes the E3372 strategy, whether or not it contains "E3372".
  iHuaweiLte& strategy = name->find("E3276") != std::string::npos ? huaweiLteE3276Singleton()
                                                                   : huaweiLteE3372Singleton();
  // The strategy's own error stays here (unless it was a limit): callers only learn that the Huawei
  // reset failed.
  Status reset = co_await strategy.ResetIP(client_, endpoint_);
  if (!reset) co_return driverError(kHuaweiError, reset.error());
  co_return Status::Ok();
}

iHuaweiLte& huaweiLteE3276Singleton() {
  static huaweiLteE3276 strategy;
  return strategy;
}

iHuaweiLte& huaweiLteE3372Singleton() {
  static huaweiLteE3372 strategy;
  return strategy;
}

std::shared_ptr<Driver> NewHuaweiLTEDriver(http::Client client) {
  return std::make_shared<huaweiLTEDriver>(std::move(client));
}

}  // namespace korvane::drivers
