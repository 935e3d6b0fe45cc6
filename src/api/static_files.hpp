#pragma once
// The page's file handler: serves an embedded file tree the way a browser expects a web root to
// behave ("/" gives index.html, canonical directory and index addresses by redirect).

#include "api/message.hpp"
#include "api/page_files.hpp"

#include <string>
#include <string_view>

namespace korvane::api {

// The Content-Type for a file name by its extension; "" when the extension is not known.
std::string_view contentTypeByExtension(std::string_view name);

class FileServer final : public Handler {
 public:
  explicit FileServer(FileTree root) : root_(std::move(root)) {}

  awaitable<void> ServeHTTP(Response& w, const Request& r) override;

 private:
  void serve(Response& w, const Request& r) const;
  void serveDirectory(Response& w, const Request& r, const std::string& name) const;

  FileTree root_;
};

}  // namespace korvane::api
