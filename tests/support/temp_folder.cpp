/*
 * Creates a randomly named folder, gives tests simple binary file access inside it, and deletes
 * the tree on destruction.
 */
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

namespace korvane::testfiles {

// A fresh name, made by this call alone (create_directory reports a folder that was there already), as
// mkdtemp would make it; Windows has no mkdtemp.
TempFolder::TempFolder() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("korvane-test-" + std::to_string(random()));
    std::error_code ec;
    // False means either that the name was taken or that creation failed; both lead to another
    // random name.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  // After 100 failed attempts the test is marked failed but continues, with path_ empty.
  ADD_FAILURE() << "cannot make a temporary folder under " << base.string();
}

TempFolder::~TempFolder() {
  // Errors are dropped so that the destructor does not throw.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempFolder::names() const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
  // directory_iterator promises no order, so sorting makes the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string TempFolder::read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  // A file that cannot be opened reads as "".
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void TempFolder::write(const std::string& name, const std::string& contents) const {
  std::ofstream(path_ / name, std::ios::binary) << contents;
}

}  // namespace korvane::testfiles
