/*
 * Tests list_folder_contents, which walks a folder and splits what it finds into DICOMDIR paths
 * and DICOM files, each file with its path and a FileIdentity. The tests cover name matching, link
 * cycles, links out of the folder, and trees hundreds of levels deep under a lowered descriptor
 * limit. They also cover the error when descriptors run out, which visit_media_dicom_files must
 * report the same way. Deep trees are made and removed with descriptor-relative calls that keep at
 * most two descriptors open, so the helpers themselves stay under the limit.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "sources/media_scan.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace dederu::sources {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

const std::string dicom = std::string(128, '\0') + "DICM" + std::string(12, '\0');

std::vector<std::string> paths_of(const std::vector<ScannedFile>& files) {
  std::vector<std::string> paths;
  for (const auto& file : files) paths.push_back(file.path);
  return paths;
}

TEST(FolderContents, dicomdirs_are_the_plain_files_of_that_name_in_any_case) {
  const TempDir root;
  for (const char* name : {"DICOMDIR", "a/dicomdir", "b/c/DicomDir"})
    write_file(root / name, dicom);
  for (const char* name : {"DICOMDIR.DAT", "XDICOMDIR", "IM1"}) write_file(root / name, dicom);
  fs::create_directories(root / "DICOMDIR_FOLDER");
  fs::create_directories(root / "d" / "DICOMDIR" / "empty");
  // The link shares its name with a DICOMDIR, but only the three plain files are listed.
  fs::create_symlink(root / "DICOMDIR", root / "a" / "DICOMDIR");  // no extraction writes links

  const auto contents = list_folder_contents(root.path().string());
  ASSERT_TRUE(contents) << contents.error();
  auto dicomdirs = contents->dicomdirs;
  std::sort(dicomdirs.begin(), dicomdirs.end());
  EXPECT_EQ(dicomdirs,
            (std::vector<std::string>{(root / "DICOMDIR").string(), (root / "a/dicomdir").string(),
                                      (root / "b/c/DicomDir").string()}));
  // A DICOMDIR is kept apart from the files that are sent, whatever its content.
  auto scanned = paths_of(contents->dicom_files);
  std::sort(scanned.begin(), scanned.end());
  EXPECT_EQ(scanned,
            (std::vector<std::string>{(root / "DICOMDIR.DAT").string(), (root / "IM1").string(),
                                      (root / "XDICOMDIR").string()}));
  struct stat info {};
  ASSERT_EQ(::stat((root / "IM1").c_str(), &info), 0);
  const auto im1 = std::find_if(contents->dicom_files.begin(), contents->dicom_files.end(),
                                [&](const ScannedFile& f) { return f.path == (root / "IM1"); });
  ASSERT_NE(im1, contents->dicom_files.end());
  // The identity is the one stat reports for the file.
  EXPECT_EQ(im1->identity, FileIdentity::of(info));
}

TEST(FolderContents, missing_folder_gives_nothing_and_symlink_cycles_end) {
  const TempDir root;
  const auto missing = list_folder_contents((root / "missing").string());
  // Unlike list_resend_candidates, a missing folder gives an empty result here, not an error.
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->dicomdirs.empty() && missing->dicom_files.empty());
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(root.path(), root / "a" / "b" / "loop");
  fs::create_directory_symlink(root / "a", root / "a" / "self");
  write_file(root / "z" / "dicomDIR", dicom);
  const auto contents = list_folder_contents(root.path().string());
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->dicomdirs, std::vector<std::string>{(root / "z" / "dicomDIR").string()});
}

TEST(FolderContents, follows_no_link_out_of_the_folder) {
  const TempDir root;
  fs::create_directories(root / "tree" / "a");
  write_file(root / "outside" / "DICOMDIR", dicom);
  write_file(root / "outside" / "IM9", dicom);
  fs::create_directory_symlink(root / "outside", root / "tree" / "a" / "out");
  fs::create_symlink(root / "outside" / "IM9", root / "tree" / "IM9");
  write_file(root / "tree" / "b" / "DICOMDIR", dicom);
  fs::create_directory_symlink(root / "tree" / "b", root / "tree" / "a" / "in");
  const auto contents = list_folder_contents((root / "tree").string());
  ASSERT_TRUE(contents);
  ASSERT_EQ(contents->dicomdirs.size(), 1u);
  EXPECT_TRUE(contents->dicomdirs[0] == (root / "tree" / "b" / "DICOMDIR").string() ||
              contents->dicomdirs[0] == (root / "tree" / "a" / "in" / "DICOMDIR").string())
      << contents->dicomdirs[0];
  // Neither IM9 behind the link nor anything under outside/ is listed.
  EXPECT_TRUE(contents->dicom_files.empty());
}

// A chain root/d/d/.../d, made and removed level by level with two descriptors at a
// time: std::filesystem holds one per level and gives up at the descriptor limit.
// Files at some levels are DICOM files; with a target, a symbolic link to it.
struct ChainEntry {
  // Level 1 is root/d, and level n is the n-th d below root.
  int level;
  std::string name;
  // Empty for a DICOM file; otherwise a link with this target is made instead.
  std::string link_target = {};
};

void make_chain(const fs::path& root, int depth, const std::vector<ChainEntry>& entries) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 1; level <= depth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    // The next level is opened before the current one is closed, so at most two descriptors are
    // open.
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    for (const auto& entry : entries) {
      if (entry.level != level) continue;
      if (!entry.link_target.empty()) {
        ASSERT_EQ(::symlinkat(entry.link_target.c_str(), fd, entry.name.c_str()), 0);
        continue;
      }
      const int file = ::openat(fd, entry.name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_EQ(::write(file, dicom.data(), dicom.size()), static_cast<ssize_t>(dicom.size()));
      ::close(file);
    }
  }
  ::close(fd);
}

void remove_chain(const fs::path& root, int depth) {
  const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  // Each round removes the top level. Its files go, its child d moves up as next, the emptied top
  // d is removed, and next is renamed to d. After depth rounds the chain is gone; in the last
  // round the missing child makes both renames fail, and the rmdir removes the last folder.
  for (int level = 0; level < depth; ++level) {
    // O_NOFOLLOW means a link named d is not entered.
    const int d = ::openat(top, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) break;
    // The listing gets its own duplicate descriptor, so d stays usable for unlinkat and renameat
    // after closedir.
    DIR* listing = ::fdopendir(::dup(d));
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      // Flag 0 removes files and links only; the child folder d is moved out instead.
      if (name != "." && name != ".." && name != "d") ::unlinkat(d, name.c_str(), 0);
    }
    ::closedir(listing);
    ::renameat(d, "d", top, "next");
    ::close(d);
    ::unlinkat(top, "d", AT_REMOVEDIR);
    ::renameat(top, "next", top, "d");
  }
  ::close(top);
}

// Sets the soft limit of open descriptors for the lifetime of the object.
class DescriptorLimit {
 public:
  // Only the soft limit changes; the hard limit stays, and the destructor restores the old limit.
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  rlimit old_{};
};

// The descriptor the next open gets: a limit a few above it leaves that many to open.
int lowest_free_descriptor() {
  // dup returns the lowest free descriptor, which is closed again at once. For example, if 0 to 4
  // are in use it returns 5, and a limit of 5 + 80 leaves descriptors 5 to 84, that is 80 to open.
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

std::string chain_path(const fs::path& root, int depth, const std::string& name) {
  std::string path = root.string();
  for (int level = 0; level < depth; ++level) path += "/d";
  return path + "/" + name;
}

// A walk that held one descriptor per level stopped at the limit without a word, and
// the files below were never listed.
TEST(FolderContents, a_tree_of_any_depth_is_walked_with_few_descriptors) {
  const TempDir root;
  // 400 levels are far more than the 80 descriptors allowed below, so a walk that holds one
  // descriptor per level cannot finish.
  constexpr int depth = 400;
  // A link deep down leads back up into the tree: the walk climbs back through it.
  write_file(root / "side" / "IM_SIDE", dicom);
  make_chain(root.path(), depth,
             {{150, "IM_MID"},
              {200, "DICOMDIR"},
              {250, "jump", (root / "side").string()},
              {depth, "IM_END"}});

  // Declared outside the block, so the limit is restored before the chain is removed and the
  // results are checked.
  Result<FolderContents> contents;
  {
    const DescriptorLimit limit(lowest_free_descriptor() + 80);
    contents = list_folder_contents(root.path().string());
  }
  // Removed before any ASSERT, since a failing ASSERT would leave the test early and leave the
  // chain to TempDir.
  remove_chain(root.path(), depth);
  ASSERT_TRUE(contents) << contents.error();
  EXPECT_EQ(contents->dicomdirs,
            std::vector<std::string>{chain_path(root.path(), 200, "DICOMDIR")});
  auto scanned = paths_of(contents->dicom_files);
  // Three files: IM_SIDE is listed once, under one of its two paths.
  ASSERT_EQ(scanned.size(), 3u);
  // IM_MID sorts first, because after 150 levels "/IM_MID" sorts before "/d". IM_END comes next,
  // because after 250 levels "/d" sorts before "/j", and right below root "/d" sorts before
  // "/side".
  std::sort(scanned.begin(), scanned.end());
  EXPECT_EQ(scanned[0], chain_path(root.path(), 150, "IM_MID"));
  EXPECT_EQ(scanned[1], chain_path(root.path(), depth, "IM_END"));
  EXPECT_TRUE(scanned[2] == (root / "side" / "IM_SIDE").string() ||
              scanned[2] == chain_path(root.path(), 250, "jump/IM_SIDE"))
      << scanned[2];
}

TEST(FolderContents, running_out_of_descriptors_is_a_failure_naming_the_folder) {
  const TempDir root;
  constexpr int depth = 200;
  make_chain(root.path(), depth, {{depth, "IM_END"}});
  Result<FolderContents> contents;
  Status scanned;
  {
    // Six spare descriptors cannot reach the 200th level, so both calls must fail instead of
    // returning a partial listing.
    const DescriptorLimit limit(lowest_free_descriptor() + 6);
    contents = list_folder_contents(root.path().string());
    scanned = visit_media_dicom_files(root.path().string(), nullptr, [](const FoundDicomFile&) {});
  }
  remove_chain(root.path(), depth);
  ASSERT_FALSE(contents);
  ASSERT_FALSE(scanned);
  for (const auto& error : {contents.error(), scanned.error()}) {
    // The error names a folder somewhere below root/d and ends with the system's text for running
    // out of descriptors.
    EXPECT_TRUE(
        error.starts_with("Ordner nicht vollständig durchsucht: " + root.path().string() + "/d/"))
        << error;
    EXPECT_TRUE(error.ends_with(": Too many open files (os error 24)")) << error;
  }
}

}  // namespace
}  // namespace dederu::sources
