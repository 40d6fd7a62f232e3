#include "files/folder_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "files/write_protected.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace dederu::files {
namespace {

using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

TEST(RemoveDirTree, removes_the_folder_and_everything_below_counting_files) {
  TempDir dir;
  const fs::path study = dir / "dlx-tmp/study_1";
  write_file(study / "DICOMDIR", "dir");
  write_file(study / "DICOM/ST1/IM1", "image");
  write_file(study / "DICOM/ST1/IM2", "image");
  fs::create_directories(study / "empty/deeper");
  ::mkfifo((study / "pipe").c_str(), 0600);
  const auto removed = remove_dir_tree(study);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 4U);
  EXPECT_FALSE(fs::exists(study));
  EXPECT_TRUE(fs::is_directory(dir / "dlx-tmp"));
}

TEST(RemoveDirTree, removes_links_as_links_and_never_what_they_point_to) {
  TempDir outside;
  TempDir dir;
  write_file(outside / "home/.bashrc", "precious");
  write_file(dir / "study/a.dcm", "image");
  fs::create_directory_symlink(outside / "home", dir / "study/folder-link");
  fs::create_symlink(outside / "home/.bashrc", dir / "study/file-link");
  fs::create_directory_symlink(outside / "home", dir / "top-link");

  const auto removed = remove_dir_tree(dir / "study");
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 3U);
  EXPECT_FALSE(fs::exists(dir / "study"));

  // A trailing separator would make the system follow the link: it is still removed as
  // a link.
  for (const char* suffix : {"/", "/.", ""}) {
    fs::remove(dir / "top-link");
    fs::create_directory_symlink(outside / "home", dir / "top-link");
    const auto link = remove_dir_tree((dir / "top-link").string() + suffix);
    ASSERT_TRUE(link) << suffix << ": " << link.error();
    EXPECT_EQ(*link, 1U) << suffix;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "top-link"))) << suffix;
  }
  std::ifstream kept(outside / "home/.bashrc");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
}

TEST(RemoveDirTree, a_missing_folder_is_zero_and_an_unusable_one_is_an_error) {
  TempDir dir;
  write_file(dir / "plain", "a file, not a folder");
  const struct {
    fs::path dir;
    Result<std::uint64_t> expected;
  } cases[] = {
      {dir / "missing", 0U},
      {dir / "missing/deeper", 0U},
      {dir / "plain", fail("Not a directory (os error 20)")},
      {dir / "plain/below", fail("Not a directory (os error 20)")},
      {"/", fail("Ungültiger Ordnername")},
      {dir / "plain/..", fail("Ungültiger Ordnername")},
      {"", fail("Ungültiger Ordnername")},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_dir_tree(c.dir), c.expected) << c.dir;
  EXPECT_TRUE(fs::exists(dir / "plain"));
}

TEST(RemoveDirTree, entries_that_cannot_be_removed_stay_with_their_folders) {
  TempDir dir;
  write_file(dir / "study/locked/IM1", "image");
  write_file(dir / "study/IM2", "image");
  {
    WriteProtected locked(dir / "study/locked/IM1");
    if (!locked.active()) GTEST_SKIP() << "cannot write-protect a file here";
    const auto removed = remove_dir_tree(dir / "study");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, 1U);
  }
  EXPECT_TRUE(fs::exists(dir / "study/locked/IM1"));
  EXPECT_FALSE(fs::exists(dir / "study/IM2"));
}

}  // namespace
}  // namespace dederu::files
