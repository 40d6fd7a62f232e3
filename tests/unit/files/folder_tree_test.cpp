/*
 * Checks remove_dir_tree and remove_below, which remove folder trees through descriptors. The
 * tests cover what they count, that they remove links as links, which names and errors they refuse
 * with, and that trees 21,000 levels deep go with few open descriptors. Deep trees are built level
 * by level through descriptors, in memory-backed scratch folders, and removed under a lowered
 * open-file limit.
 */
#include "files/folder_tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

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
  // Only non-folder entries are counted: DICOMDIR, IM1, IM2 and the fifo make 4, and the empty
  // folders go uncounted.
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
  // a.dcm and the two links make 3; the links are unlinked, not descended into.
  EXPECT_EQ(*removed, 3U);
  EXPECT_FALSE(fs::exists(dir / "study"));

  // A trailing separator would make the system follow the link: it is still removed as
  // a link.
  for (const char* suffix : {"/", "/.", ""}) {
    fs::remove(dir / "top-link");
    fs::create_directory_symlink(outside / "home", dir / "top-link");
    // Each spelling removes only the link, counted as 1, and leaves its target folder.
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
  // A missing folder or missing parent counts 0; a plain file in the folder's place or a parent's
  // gives ENOTDIR; the root, a name ending in .., and an empty path are refused by name before
  // anything is removed.
  for (const auto& c : cases) EXPECT_EQ(remove_dir_tree(c.dir), c.expected) << c.dir;
  // The refused plain/.. left the file in place.
  EXPECT_TRUE(fs::exists(dir / "plain"));
}

TEST(RemoveDirTree, fails_naming_the_first_entry_left_and_never_answers_ok_while_anything_stays) {
  TempDir dir;
  write_file(dir / "study/locked/IM1", "image");
  write_file(dir / "study/IM2", "image");
  {
    WriteProtected locked(dir / "study/locked/IM1");
    if (!locked.active()) GTEST_SKIP() << "cannot write-protect a file here";
    const auto removed = remove_dir_tree(dir / "study");
    // The walk goes on past the protected entry, so IM2 is still removed, yet the result is an
    // error naming the first entry left, relative to the folder.
    ASSERT_FALSE(removed);
    // Root meets the immutable file, anyone else the read-only folder.
    const std::string reason = ::geteuid() == 0 ? "Operation not permitted (os error 1)"
                                                : "Permission denied (os error 13)";
    EXPECT_EQ(removed.error(), "Ordner " + (dir / "study").string() +
                                   " nicht vollständig entfernt: \"locked/IM1\": " + reason);
  }
  EXPECT_TRUE(fs::exists(dir / "study/locked/IM1"));
  EXPECT_FALSE(fs::exists(dir / "study/IM2"));
}

// A ZIP entry can sit 21,000 folders deep in a container of 84 KB.
constexpr int hostile_depth = 21'000;

// Makes `depth` nested folders "d" below `top` with the file "IM1" in the deepest, by
// descriptors: the path is longer than the system takes in one piece.
void make_deep_tree(const fs::path& top, int depth) {
  fs::create_directories(top);
  // Only two descriptors are open at a time: each parent is closed once its child is open.
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0) << level;
    const int below = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(below, 0) << level;
    fd = below;
  }
  const int file = ::openat(fd, "IM1", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  // Access and modification times are both set to 1,000,000,000 seconds, below the 1,500,000,000
  // cutoff that remove_below is given later.
  const struct timespec old[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0},
                                  {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
  ::utimensat(fd, "IM1", old, 0);
  ::close(fd);
}

// A temporary folder in memory where the machine has one: on a disk, each of 21,000
// nested folder removals waits for the file system's journal, a minute in all.
class MemoryScratch {
 public:
  MemoryScratch() {
    const fs::path root = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
    std::string pattern = (root / "dederu-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, which is why pattern is a mutable
    // string.
    path_ = ::mkdtemp(pattern.data());
  }
  MemoryScratch(const MemoryScratch&) = delete;
  MemoryScratch& operator=(const MemoryScratch&) = delete;
  // Uses remove_dir_tree, since the deep trees have paths too long to hand to the system whole.
  ~MemoryScratch() { (void)remove_dir_tree(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Lowers the open-file limit for the lifetime of the object, as a desktop session's
// usual limit binds a walk that holds a descriptor per level.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    struct rlimit lowered = old_;
    lowered.rlim_cur = limit;
    // Lowers only the soft limit; active_ records whether the system accepted it, and the
    // destructor restores the old limits.
    active_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool active() const { return active_; }

 private:
  struct rlimit old_ {};
  bool active_ = false;
};

TEST(RemoveDirTree, removes_a_tree_of_any_depth_with_few_descriptors) {
  MemoryScratch dir;
  make_deep_tree(dir / "study", hostile_depth);
  Result<std::uint64_t> removed = 0U;
  {
    // 64 descriptors against 21,000 levels: the walk cannot keep one descriptor per level.
    OpenFileLimit limit(64);
    ASSERT_TRUE(limit.active());
    removed = remove_dir_tree(dir / "study");
  }
  ASSERT_TRUE(removed) << removed.error();
  // Only IM1 is counted; none of the 21,000 folders is.
  EXPECT_EQ(*removed, 1U);
  EXPECT_FALSE(fs::exists(dir / "study"));
}

TEST(RemoveBelow, an_old_file_at_any_depth_goes_with_the_folders_left_empty) {
  MemoryScratch dir;
  make_deep_tree(dir / "history/study", hostile_depth);
  write_file(dir / "history/recent.zip", "kept");
  Removal removal;
  {
    OpenFileLimit limit(64);
    ASSERT_TRUE(limit.active());
    auto folder = open_folder(dir / "history");
    ASSERT_TRUE(folder) << folder.error();
    // The predicate sees each entry's stat: IM1's mtime is below the cutoff, while recent.zip's is
    // current.
    removal = remove_below(std::move(*folder), [](const struct stat& info) {
      return info.st_mtim.tv_sec < 1'500'000'000;
    });
  }
  EXPECT_EQ(removal.removed, 1U);
  // An empty first_left means no entry meant to go was left behind.
  EXPECT_EQ(removal.first_left, "");
  // The folders emptied by removing IM1 went too, leaving only recent.zip.
  EXPECT_EQ(testing_support::listing(dir / "history"), std::vector<std::string>{"recent.zip"});
}

}  // namespace
}  // namespace dederu::files
