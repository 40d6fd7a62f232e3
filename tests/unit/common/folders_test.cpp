/*
 * Tests folder creation. create_folders makes a folder together with any missing parents, using an
 * optional mode. open_folder_to_write makes owner-only folders down to a path below a work folder
 * and returns a descriptor to write through. A failure gives either the failing mkdir's system
 * text or a German text naming the folder that was not safe. The tests check that no folder is
 * left behind after a failure and that nothing lands outside the given path.
 */
#include "common/folders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace dederu {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(CreateFolders, creates_missing_parents_and_accepts_an_existing_folder) {
  TempDir dir;
  // Repeating "a/b/c" shows that an existing folder is accepted. "a/b/d//" has trailing slashes,
  // and "a" is a parent that already exists.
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
  // The mask is cleared, so the 0700 on "private" and "deeper" comes from the call itself. The
  // existing "shared" keeps its 0755.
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
  // An empty name gives an empty path, not the temporary folder itself.
  const fs::path folder = name.empty() ? fs::path() : dir / name;
  const auto made = create_folders(folder);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), GetParam().expected);
  EXPECT_TRUE(fs::is_regular_file(dir / "file"));
  // No "new" is left behind, not even in the nul-byte case whose path starts with "new".
  EXPECT_FALSE(fs::exists(dir / "new"));
}

// A file already in the place gives error 17 and a file as a parent gives 20. An empty path gives
// 2, and a nul byte inside the path gives 22.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateFoldersFailure,
    testing::Values(FolderFailure{"file_in_the_place", "file", "File exists (os error 17)"},
                    FolderFailure{"file_as_a_parent", "file/sub/deeper",
                                  "Not a directory (os error 20)"},
                    FolderFailure{"empty_path", "", "No such file or directory (os error 2)"},
                    FolderFailure{"nul_byte", std::string("new") + '\0' + "/sub",
                                  "Invalid argument (os error 22)"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(OpenFolderToWrite, below_the_work_folder_makes_private_folders_and_writes_through_them) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);
  // Makes four levels below the temporary folder: tmp, dlx-tmp, study_1 and DICOM. The loop below
  // checks the mode of the three inside tmp.
  auto folder = open_folder_to_write(dir / "tmp/dlx-tmp/study_1/DICOM", 0700);
  ::umask(old_mask);
  ASSERT_TRUE(folder) << folder.error();
  for (const char* made : {"tmp/dlx-tmp", "tmp/dlx-tmp/study_1", "tmp/dlx-tmp/study_1/DICOM"}) {
    EXPECT_EQ(fs::status(dir / made).permissions(), fs::perms(0700)) << made;
  }
  // Creating "IM1" relative to the returned descriptor puts it inside DICOM, which shows the
  // descriptor is the folder itself.
  const int file = ::openat(folder->get(), "IM1", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  EXPECT_TRUE(fs::is_regular_file(dir / "tmp/dlx-tmp/study_1/DICOM/IM1"));
}

// What another local user who can write in the temporary folder may have put in the
// work folder's place, or below it, since it was prepared: nothing is made there.
TEST(OpenFolderToWrite, refuses_a_work_folder_swapped_since_it_was_prepared) {
  TempDir dir;
  // A second temporary folder stands for a place outside the work folder, which a link could lead
  // to.
  TempDir attacker;
  fs::create_directories(dir / "tmp");
  const fs::path work = dir / "tmp/dlx-tmp";
  const struct {
    const char* name;
    // plant puts the swapped thing in the work folder's place or below it, and below is the path
    // under the work folder that is then opened.
    void (*plant)(const fs::path& work, const fs::path& attacker);
    const char* below;
    std::string expected;
  } cases[] = {
      {"a link in the work folder's place",
       [](const fs::path& w, const fs::path& a) { fs::create_directory_symlink(a, w); }, "study_1",
       "Arbeitsordner " + work.string() + " ist nicht sicher: er ist ein symbolischer Verweis"},
      {"a file in the work folder's place",
       [](const fs::path& w, const fs::path&) { std::ofstream(w) << "x"; }, "study_1",
       "Arbeitsordner " + work.string() + " ist nicht sicher: er ist kein Ordner"},
      {"a link below the work folder",
       [](const fs::path& w, const fs::path& a) {
         // A real work folder, with a link at study_1, the level below it.
         fs::create_directory(w);
         fs::create_directory_symlink(a, w / "study_1");
       },
       "study_1/DICOM",
       "Ordner " + (work / "study_1").string() +
           " ist ein symbolischer Verweis, dem nicht gefolgt wird"},
      {"a way out through \"..\"",
       [](const fs::path& w, const fs::path&) { fs::create_directory(w); }, "../elsewhere",
       "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    // Removes whatever the previous case left in the work folder's place.
    fs::remove_all(work);
    c.plant(work, attacker.path());
    const auto folder = open_folder_to_write(work / c.below, 0700);
    ASSERT_FALSE(folder) << c.name;
    EXPECT_EQ(folder.error(), c.expected) << c.name;
    // Nothing was made through a link in the other folder.
    EXPECT_TRUE(fs::is_empty(attacker.path())) << c.name;
    // ".." did not lead out to a sibling of the work folder.
    EXPECT_FALSE(fs::exists(dir / "tmp/elsewhere")) << c.name;
  }
}

}  // namespace
}  // namespace dederu
