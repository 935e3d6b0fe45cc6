// Views into an embedded file tree, and what is built into this program.

#include "api/page_files.hpp"

#include <gtest/gtest.h>

namespace korvane::api {
namespace {

// Directories have no entries of their own and exist only through the files below them. distant
// shares its first letters with dist, which catches a prefix test that forgets the slash. The
// entries are deliberately not in name order.
const EmbeddedFile kTree[] = {
    {"dist/index.html", "<title>x</title>"},
    {"dist/.keep", ""},
    {"dist/assets/app.js", "1"},
    {"dist/assets/deep/x.css", "2"},
    {"distant/other.txt", "3"},
};

TEST(FileTree, SubTreeSeesOnlyItsDirectory) {
  auto dist = FileTree(kTree).Sub("dist");
  ASSERT_TRUE(dist.ok());
  EXPECT_NE(dist->file("index.html"), nullptr);
  EXPECT_NE(dist->file(".keep"), nullptr);
  EXPECT_EQ(dist->file("assets"), nullptr) << "a directory is not a file";
  EXPECT_TRUE(dist->isDir(""));
  EXPECT_TRUE(dist->isDir("assets"));
  EXPECT_TRUE(dist->isDir("assets/deep"));
  EXPECT_FALSE(dist->isDir("asset"));
  EXPECT_FALSE(dist->isDir("index.html"));
  EXPECT_EQ(dist->file("../distant/other.txt"), nullptr);
  // Only direct children are listed, sorted by name, with a slash after directories; index.html
  // moves from first in kTree to last here.
  EXPECT_EQ(dist->list(""), (std::vector<std::string>{".keep", "assets/", "index.html"}));
  EXPECT_EQ(dist->list("assets"), (std::vector<std::string>{"app.js", "deep/"}));
}

TEST(FileTree, SubOfAMissingDirectoryFails) {
  EXPECT_FALSE(FileTree(kTree).Sub("dis").ok()) << "a name prefix is not a directory";
  EXPECT_FALSE(FileTree(kTree).Sub("missing").ok());
  // A tree without files has no directories either, so Sub fails instead of returning an empty
  // view.
  EXPECT_FALSE(FileTree({}).Sub("dist").ok());
}

TEST(EmbeddedPageFiles, HoldThePageShellUnderDist) {
  auto dist = FileTree(embeddedPageFiles()).Sub("dist");
  ASSERT_TRUE(dist.ok());
  const EmbeddedFile* index = dist->file("index.html");
  // Ends the test before index is dereferenced, should the page be absent from the build.
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->bytes.find("<title>Korvane Proxy Server</title>"), std::string_view::npos);
  EXPECT_TRUE(dist->isDir("assets"));
  EXPECT_NE(dist->file(".keep"), nullptr);
}

}  // namespace
}  // namespace korvane::api
