/*
 * Tests find_dicomdir, which searches a folder tree for a plain file named DICOMDIR in any letter
 * case and returns its path. It returns nothing when there is no such file or the folder is
 * missing. Folders of that name and files with similar names do not count, link cycles end the
 * search, and links leading out of the folder are not followed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sources/media_scan.hpp"

namespace dederu::sources {
namespace {

namespace fs = std::filesystem;

class FindDicomdir : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dederu-finddir-XXXXXX";
    // Each test gets a fresh folder from mkdtemp, which TearDown removes again.
    root_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(root_); }
  void touch(const fs::path& relative) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "x";
  }
  fs::path root_;
};

TEST_F(FindDicomdir, matches_the_name_in_any_case) {
  for (const char* name : {"DICOMDIR", "dicomdir", "DicomDir"}) {
    const fs::path sub = root_ / name;
    fs::create_directories(root_ / "case");
    touch(fs::path("case") / name);
    // The returned path keeps the case the file was written with.
    EXPECT_EQ(find_dicomdir((root_ / "case").string()), (root_ / "case" / name).string());
    fs::remove_all(root_ / "case");
  }
}

TEST_F(FindDicomdir, ignores_similar_names_and_folders_called_dicomdir) {
  touch("DICOMDIR.DAT");
  touch("XDICOMDIR");
  fs::create_directories(root_ / "DICOMDIR" / "empty");
  EXPECT_EQ(find_dicomdir(root_.string()), std::nullopt);
  // A file inside the folder named DICOMDIR is found, even though the folder itself does not
  // count.
  touch("DICOMDIR/inner/DICOMDIR");
  EXPECT_EQ(find_dicomdir(root_.string()), (root_ / "DICOMDIR" / "inner" / "DICOMDIR").string());
}

TEST_F(FindDicomdir, missing_folder_gives_nothing_and_symlink_cycles_end) {
  EXPECT_EQ(find_dicomdir((root_ / "missing").string()), std::nullopt);
  fs::create_directories(root_ / "a" / "b");
  // Two cycles: one link leads back to the top and one to its own parent, and the search must
  // still end.
  fs::create_directory_symlink(root_, root_ / "a" / "b" / "loop");
  fs::create_directory_symlink(root_ / "a", root_ / "a" / "self");
  EXPECT_EQ(find_dicomdir(root_.string()), std::nullopt);
  touch("z/dicomDIR");
  EXPECT_EQ(find_dicomdir(root_.string()), (root_ / "z" / "dicomDIR").string());
}

TEST_F(FindDicomdir, follows_no_link_out_of_the_folder) {
  fs::create_directories(root_ / "tree" / "a");
  touch("outside/DICOMDIR");
  fs::create_directory_symlink(root_ / "outside", root_ / "tree" / "a" / "out");
  // Links out of the tree, one to a folder and one straight to the file, find nothing.
  fs::create_symlink(root_ / "outside" / "DICOMDIR", root_ / "tree" / "DICOMDIR");
  EXPECT_EQ(find_dicomdir((root_ / "tree").string()), std::nullopt);
  touch("tree/b/DICOMDIR");
  fs::create_directory_symlink(root_ / "tree" / "b", root_ / "tree" / "a" / "in");
  // The link that stays inside may be followed, so the file can be reported under either path.
  const auto found = find_dicomdir((root_ / "tree").string());
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found == (root_ / "tree" / "b" / "DICOMDIR").string() ||
              *found == (root_ / "tree" / "a" / "in" / "DICOMDIR").string())
      << *found;
}

}  // namespace
}  // namespace dederu::sources
