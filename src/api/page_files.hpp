#pragma once
// The management page's files, built into the program (cmake/embed_files.cmake) as one tree whose
// top directory is "dist", and read-only views of directories inside it.

#include "core/error.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::api {

struct EmbeddedFile {
  std::string_view path;  // "dist/assets/index.js"; no directories of their own, they follow from paths
  std::string_view bytes;
};

// The tree compiled into the program (generated source).
std::span<const EmbeddedFile> embeddedPageFiles();

// One directory of an embedded tree. Names are relative to it, "/"-separated, without a leading "/";
// "" names the directory itself.
class FileTree {
 public:
  explicit FileTree(std::span<const EmbeddedFile> files) : files_(files) {}

  // The view below the sub-directory `dir`, or an error when the tree has no such directory.
  Result<FileTree> Sub(std::string_view dir) const;

  // The file of that name, or nullptr (also for a directory).
  const EmbeddedFile* file(std::string_view name) const;
  bool isDir(std::string_view name) const;
  // The entries directly inside the directory, sorted; sub-directories end in "/".
  std::vector<std::string> list(std::string_view dir) const;

 private:
  FileTree(std::span<const EmbeddedFile> files, std::string root) : files_(files), root_(std::move(root)) {}
  std::string full(std::string_view name) const;

  std::span<const EmbeddedFile> files_;
  std::string root_;  // "" or "dist/"
};

}  // namespace korvane::api
