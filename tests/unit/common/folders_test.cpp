#include "common/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace dederu {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(CreateFolders, creates_missing_parents_and_accepts_an_existing_folder) {
  TempDir dir;
  for (const char* folder : {"a/b/c", "a/b/c", "a/b/d//", "a"}) {
    const auto made = create_folders(dir / folder);
    ASSERT_TRUE(made) << folder << ": " << made.error();
    EXPECT_TRUE(fs::is_directory(dir / folder)) << folder;
  }
}

TEST(CreateFolders, gives_every_folder_it_creates_the_mode_and_leaves_existing_ones_alone) {
  TempDir dir;
  fs::create_directory(dir / "shared");
  fs::permissions(dir / "shared", fs::perms(0755));
  const mode_t old_mask = ::umask(0);
  const auto made = create_folders(dir / "shared/private/deeper", 0700);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(fs::status(dir / "shared").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "shared/private").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir / "shared/private/deeper").permissions(), fs::perms(0700));
}

struct FolderFailure {
  const char* name;
  std::string folder;  // below a temporary folder holding the file "file"
  const char* expected;
};

class CreateFoldersFailure : public testing::TestWithParam<FolderFailure> {};

TEST_P(CreateFoldersFailure, reports_the_failing_mkdir_own_error) {
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  const std::string name = GetParam().folder;
  const fs::path folder = name.empty() ? fs::path() : dir / name;
  const auto made = create_folders(folder);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), GetParam().expected);
  EXPECT_TRUE(fs::is_regular_file(dir / "file"));
  EXPECT_FALSE(fs::exists(dir / "new"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateFoldersFailure,
    testing::Values(FolderFailure{"file_in_the_place", "file", "File exists (os error 17)"},
                    FolderFailure{"file_as_a_parent", "file/sub/deeper",
                                  "Not a directory (os error 20)"},
                    FolderFailure{"empty_path", "", "No such file or directory (os error 2)"},
                    FolderFailure{"nul_byte", std::string("new") + '\0' + "/sub",
                                  "Invalid argument (os error 22)"}),
    [](const auto& test_case) { return test_case.param.name; });

}  // namespace
}  // namespace dederu
