#include "core/atomic_file.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

namespace fs = std::filesystem;

// After every write, the folder holds the files the test made and nothing else: no temporary is left.
TEST(AtomicFile, WritesANewFileAndReplacesAnOldOneLeavingNoTemporary) {
  testfiles::TempFolder dir;
  const std::string path = dir.file("ports.json");
  ASSERT_TRUE(writeFileAtomically(path, "first"));
  EXPECT_EQ(dir.read("ports.json"), "first");
  ASSERT_TRUE(writeFileAtomically(path, std::string("second, longer \0 with a NUL", 26)));
  EXPECT_EQ(dir.read("ports.json"), std::string("second, longer \0 with a NUL", 26));
  ASSERT_TRUE(writeFileAtomically(path, ""));
  EXPECT_EQ(dir.read("ports.json"), "");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"ports.json"});
}

TEST(AtomicFile, AFailureLeavesTheFileAsItWasAndNoTemporary) {
  testfiles::TempFolder dir;
  // The name is taken by a folder: the new contents are written, but cannot take the name.
  fs::create_directory(dir.path() / "taken");
  auto status = writeFileAtomically(dir.file("taken"), "new");
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().text().find("cannot replace"), std::string::npos) << status.error();
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken"));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"taken"});

  const std::string inMissingFolder = (dir.path() / "missing" / "ports.json").string();
  status = writeFileAtomically(inMissingFolder, "new");
  ASSERT_FALSE(status);
  // The system's own words for a missing folder differ between Linux and Windows; the path is ours.
  EXPECT_NE(status.error().text().find(inMissingFolder), std::string::npos) << status.error();
#ifndef _WIN32
  EXPECT_NE(status.error().text().find("No such file or directory"), std::string::npos) << status.error();
#endif
  EXPECT_EQ(dir.names(), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace korvane
