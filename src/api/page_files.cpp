/*
 * Answers file and directory lookups over a flat list of paths: a view puts its root before each
 * name and compares strings, so a directory exists only where some file's path runs through it.
 */
#include "api/page_files.hpp"

#include <algorithm>

namespace korvane::api {

std::string FileTree::full(std::string_view name) const { return root_ + std::string(name); }

Result<FileTree> FileTree::Sub(std::string_view dir) const {
  if (dir.empty() || !isDir(dir)) return Error("open " + std::string(dir) + ": file does not exist");
  return FileTree(files_, full(dir) + "/");
}

const EmbeddedFile* FileTree::file(std::string_view name) const {
  std::string path = full(name);
  auto it = std::find_if(files_.begin(), files_.end(), [&](const EmbeddedFile& f) { return f.path == path; });
  return it == files_.end() ? nullptr : &*it;
}

bool FileTree::isDir(std::string_view name) const {
  std::string prefix = full(name);
  // The slash keeps "dist/ass" from matching "dist/assets/index.js".
  if (!name.empty()) prefix += '/';
  return std::any_of(files_.begin(), files_.end(), [&](const EmbeddedFile& f) { return f.path.starts_with(prefix); });
}

std::vector<std::string> FileTree::list(std::string_view dir) const {
  std::string prefix = full(dir);
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::vector<std::string> names;
  for (const auto& f : files_) {
    if (!f.path.starts_with(prefix)) continue;
    std::string_view rest = f.path.substr(prefix.size());
    size_t slash = rest.find('/');
    // With root "dist/" and an empty dir, "dist/assets/index.js" leaves "assets/index.js", cut to
    // "assets/"; further files below it give the same entry, which is added once.
    std::string entry(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
    if (std::find(names.begin(), names.end(), entry) == names.end()) names.push_back(std::move(entry));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace korvane::api
