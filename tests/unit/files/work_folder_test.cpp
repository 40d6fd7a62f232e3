/*
 * Checks prepare_work_dir, which makes or reuses a "dlx-tmp" folder under a given parent and
 * returns its path, or a German error text on refusal. The tests cover creating missing parents,
 * tightening an existing own folder to 0700 while keeping its contents, and refusing symlinks,
 * non-folders and other users' folders without touching what they point at. They also check that a
 * parent which cannot be made fails with the system's error text.
 */
#include "files/work_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace dederu::files {
namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// lstat reads a symlink's own mode rather than its target's; masking with 07777 keeps setuid,
// setgid and sticky bits, so a leftover setgid bit would break a 0700 comparison. If lstat fails,
// info stays zeroed and 0 is returned.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(PrepareWorkDir, creates_the_parents_and_a_private_work_folder) {
  TempDir dir;
  // The mask is process-wide, so it is restored right after the call and before any assertion can
  // return early; with mask 0, a result of 0700 shows the mode was set explicitly.
  const mode_t old_mask = ::umask(0);  // a lax mask must not widen the folder
  const auto work = prepare_work_dir(dir / "tmp/nested");
  ::umask(old_mask);
  ASSERT_TRUE(work) << work.error();
  EXPECT_EQ(*work, (dir / "tmp/nested/dlx-tmp").string());
  EXPECT_TRUE(fs::is_directory(*work));
  EXPECT_EQ(mode_of(*work), 0700U);
}

TEST(PrepareWorkDir, an_own_folder_is_used_and_loses_group_and_other_bits) {
  TempDir dir;
  fs::create_directory(dir / "dlx-tmp");
  std::ofstream(dir / "dlx-tmp/kept") << "left from an earlier import";
  ::chmod((dir / "dlx-tmp").c_str(), 02777);
  const auto work = prepare_work_dir(dir.path());
  ASSERT_TRUE(work) << work.error();
  EXPECT_EQ(*work, (dir / "dlx-tmp").string());
  EXPECT_EQ(mode_of(*work), 0700U);
  EXPECT_TRUE(fs::exists(dir / "dlx-tmp/kept"));
}

TEST(PrepareWorkDir, refuses_what_is_not_a_real_folder_of_its_own_and_changes_nothing) {
  TempDir dir;
  fs::create_directory(dir / "victim");
  ::chmod((dir / "victim").c_str(), 0755);
  fs::create_directories(dir / "linked");
  fs::create_directory_symlink(dir / "victim", dir / "linked/dlx-tmp");
  fs::create_directories(dir / "file");
  std::ofstream(dir / "file/dlx-tmp") << "not a folder";
  fs::create_directories(dir / "dangling");
  fs::create_symlink(dir / "nowhere", dir / "dangling/dlx-tmp");
  // Both the link to a real folder and the dangling link must be refused as links before anything
  // follows them.
  const struct {
    const char* parent;
    const char* reason;
  } cases[] = {
      {"linked", "er ist ein symbolischer Verweis"},
      {"dangling", "er ist ein symbolischer Verweis"},
      {"file", "er ist kein Ordner"},
  };
  for (const auto& c : cases) {
    const auto work = prepare_work_dir(dir / c.parent);
    ASSERT_FALSE(work) << c.parent;
    EXPECT_EQ(work.error(), "Arbeitsordner " + (dir / c.parent / "dlx-tmp").string() +
                                " ist nicht sicher: " + c.reason);
  }
  // The link target keeps 0755, so no chmod went through the link; and the dangling link's target
  // was not created.
  EXPECT_EQ(mode_of(dir / "victim"), 0755U);
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(PrepareWorkDir, refuses_a_folder_of_another_user) {
  // Handing the folder to another user id needs chown, which only root may do, so other users skip
  // this case.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can hand a folder to another user";
  TempDir dir;
  fs::create_directory(dir / "dlx-tmp");
  ::chmod((dir / "dlx-tmp").c_str(), 0777);
  ASSERT_EQ(::chown((dir / "dlx-tmp").c_str(), 65534, 65534), 0);
  const auto work = prepare_work_dir(dir.path());
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error(), "Arbeitsordner " + (dir / "dlx-tmp").string() +
                              " ist nicht sicher: er gehört einem anderen Benutzer");
  EXPECT_EQ(mode_of(dir / "dlx-tmp"), 0777U) << "another user's folder is left as it is";
}

TEST(PrepareWorkDir, a_parent_that_cannot_be_made_fails_with_the_system_text) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  const auto work = prepare_work_dir(dir / "blocker/sub");
  ASSERT_FALSE(work);
  // The error embeds the OS message and its number for ENOTDIR, raised because "blocker" is a
  // regular file.
  EXPECT_EQ(work.error(), "Arbeitsordner " + (dir / "blocker/sub/dlx-tmp").string() +
                              " kann nicht eingerichtet werden: Not a directory (os error 20)");
}

}  // namespace
}  // namespace dederu::files
