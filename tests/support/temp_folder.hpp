#pragma once
// A folder of the test's own under the system's temporary folder, removed with everything in it when the
// object goes.

#include <filesystem>
#include <string>
#include <vector>

namespace korvane::testfiles {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of a name inside the folder, as text.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // The names in the folder, sorted.
  std::vector<std::string> names() const;
  std::string read(const std::string& name) const;
  void write(const std::string& name, const std::string& contents) const;

 private:
  std::filesystem::path path_;
};

}  // namespace korvane::testfiles
