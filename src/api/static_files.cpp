/*
 * Turns a request path into an embedded file, a directory's index page, a generated listing, a
 * redirect or a 404. The path is cleaned and stripped of its outer slashes to give a name in the
 * tree, which is looked up as a file first and as a directory second. A wrong trailing slash is
 * corrected by redirect before any content is sent. The index page is taken straight from the
 * tree, because asking for it by its own address would only redirect to the directory again.
 */
#include "api/static_files.hpp"

#include "api/router.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace korvane::api {

namespace {

constexpr std::string_view kIndexPage = "index.html";

// Extensions stand in lower case with their dot, since the lookup lowers the name's extension and
// compares it whole. The lookup is linear, so the order does not matter to it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kContentTypes = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
}};

// For a file without a known extension: text when its first bytes hold no control characters a text
// file would not have, bytes otherwise.
std::string_view sniffContentType(std::string_view data) {
  data = data.substr(0, 512);
  bool binary = std::any_of(data.begin(), data.end(), [](unsigned char c) {
    // Bytes from 0x80 up count as text, so UTF-8 passes, and so does an empty file; one zero byte
    // among the first 512 makes the file binary.
    return c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b;
  });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

// The last element of a "/"-separated path, trailing slashes ignored.
std::string_view baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The target is relative, so the browser resolves it against the address it asked for: from
// "/docs/index.html" the target "./" leads to "/docs/".
void localRedirect(Response& w, const Request& r, std::string target) {
  if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
  w.header.set("Location", std::move(target));
  w.status = 301;
}

void serveContent(Response& w, std::string_view name, const EmbeddedFile& f) {
  std::string_view type = contentTypeByExtension(name);
  w.header.set("Content-Type", std::string(type.empty() ? sniffContentType(f.bytes) : type));
  w.status = 200;
  w.body.assign(f.bytes);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view contentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  // A slash after the last dot means that the dot belongs to a directory: "v1.2/readme" has no
  // extension, while "app.min.js" has ".js".
  if (dot == std::string_view::npos || name.find('/', dot) != std::string_view::npos) return {};
  std::string ext = toLower(name.substr(dot));
  auto it = std::find_if(kContentTypes.begin(), kContentTypes.end(), [&](const auto& e) { return e.first == ext; });
  return it == kContentTypes.end() ? std::string_view{} : it->second;
}

awaitable<void> FileServer::ServeHTTP(Response& w, const Request& r) {
  serve(w, r);
  co_return;
}

void FileServer::serve(Response& w, const Request& r) const {
  const std::string& url = r.path;
  // One address per page: ".../index.html" is served as its directory.
  if (url.ends_with("/" + std::string(kIndexPage))) return localRedirect(w, r, "./");

  std::string name = cleanPath(url);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  name.erase(0, 1);  // relative to the tree's root; "" is the root

  if (const EmbeddedFile* f = root_.file(name)) {
    // A file's address has no trailing slash: "/a.css/" is sent to "../a.css", which resolves to
    // "/a.css".
    if (url.back() == '/') return localRedirect(w, r, "../" + std::string(baseName(url)));
    return serveContent(w, name, *f);
  }
  // The empty name of the root passes here whatever isDir says of it.
  if (!root_.isDir(name) && !name.empty()) return notFound(w);
  // Without the slash, relative links in the directory's page would resolve against its parent;
  // "/docs" is sent to "docs/", which resolves to "/docs/".
  if (url.back() != '/') return localRedirect(w, r, std::string(baseName(url)) + "/");
  serveDirectory(w, r, name);
}

void FileServer::serveDirectory(Response& w, const Request& r, const std::string& name) const {
  std::string index = name.empty() ? std::string(kIndexPage) : name + "/" + std::string(kIndexPage);
  if (const EmbeddedFile* f = root_.file(index)) return serveContent(w, index, *f);
  w.status = 200;
  w.header.set("Content-Type", "text/html; charset=utf-8");
  w.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& entry : root_.list(name)) {
    // Percent-encoding comes first and HTML escaping second, because escapePath leaves "&" as it
    // is and the attribute needs it escaped.
    w.body += "<a href=\"" + htmlEscape(escapePath(entry)) + "\">" + htmlEscape(entry) + "</a>\n";
  }
  w.body += "</pre>\n";
}

}  // namespace korvane::api
