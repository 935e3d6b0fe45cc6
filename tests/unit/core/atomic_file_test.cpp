#include "core/atomic_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvane {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "korvane-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Every name in the folder: nothing but the files a test made may be left.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
};

TEST_F(AtomicFile, WritesANewFileAndReplacesAnOldOneLeavingNoTemporary) {
  const std::string path = (dir_ / "ports.json").string();
  ASSERT_TRUE(writeFileAtomically(path, "first"));
  EXPECT_EQ(contents(path), "first");
  ASSERT_TRUE(writeFileAtomically(path, std::string("second, longer \0 with a NUL", 26)));
  EXPECT_EQ(contents(path), std::string("second, longer \0 with a NUL", 26));
  ASSERT_TRUE(writeFileAtomically(path, ""));
  EXPECT_EQ(contents(path), "");
  EXPECT_EQ(names(), std::vector<std::string>{"ports.json"});
}

TEST_F(AtomicFile, AFailureLeavesTheFileAsItWasAndNoTemporary) {
  // The name is taken by a folder: the new contents are written, but cannot take the name.
  fs::create_directory(dir_ / "taken");
  auto status = writeFileAtomically((dir_ / "taken").string(), "new");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("cannot replace"), std::string::npos) << status.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});

  status = writeFileAtomically((dir_ / "missing" / "ports.json").string(), "new");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("No such file or directory"), std::string::npos) << status.error();
  EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace korvane
