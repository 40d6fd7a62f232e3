/*
 * Checks the file operations behind filing and clean-up. copy_file_to_dir and move_to_dir place a
 * file in a folder under a free name, answer with the existing name when an identical file is
 * there, and fail without leaving partial files; MoveFolders runs a batch of moves.
 * cleanup_old_files and delete_older_than delete entries by modification time and remove folders
 * left empty. Helpers set and read timestamps without following links, lower the file size limit
 * so writes fail part way, and provide a second file system under /dev/shm where one exists.
 */
#include "files/housekeeping.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "files/write_protected.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace dederu::files {
namespace {

using testing_support::listing;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

// AT_SYMLINK_NOFOLLOW sets a link's own times, as the link test needs; access and modification
// times both get when.
void set_mtime(const fs::path& path, struct timespec when) {
  const struct timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// lstat reads the entry itself; if it fails, the zeroed time is returned.
struct timespec mtime_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mtim;
}

struct timespec days_ago(int days) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Whole days of 86,400 seconds back from now, with the nanoseconds kept.
  now.tv_sec -= static_cast<time_t>(days) * 86400;
  return now;
}

using Transfer = Result<std::string> (*)(const fs::path&, const fs::path&);

// Pairs a case name with copy_file_to_dir or move_to_dir, which share this signature and return
// the path the file was placed at.
struct TransferCase {
  const char* name;
  Transfer transfer;
};

class SameNameFromTwoImports : public testing::TestWithParam<TransferCase> {};

// CDs of one vendor name their images alike: a second CD must not replace the first's.
TEST_P(SameNameFromTwoImports, keeps_both_files_and_returns_the_name_used) {
  TempDir dir;
  const auto transfer = GetParam().transfer;
  for (const char* cd : {"cd1", "cd2", "cd3"}) write_file(dir / cd / "DICOM/IM000001", cd);
  // cd4's file has the same content as cd1's but is not made read-only.
  write_file(dir / "cd4/DICOM/IM000001", "cd1");  // the first CD's image once more
  // Read-only sources check that the placed file takes the source's 0444 and that the file's own
  // mode does not stop a move.
  for (const char* cd : {"cd1", "cd2", "cd3"}) {
    ::chmod((dir / cd / "DICOM/IM000001").c_str(), 0444);
  }

  const struct {
    const char* cd;
    const char* expected;
  } steps[] = {
      {"cd1", "IM000001"}, {"cd2", "IM000001 (2)"}, {"cd3", "IM000001 (3)"}, {"cd4", "IM000001"}};
  // Each taken name gets the next number in parentheses; cd4's identical content makes the call
  // answer with the existing IM000001 and add no file.
  for (const auto& step : steps) {
    const auto placed = transfer(dir / step.cd / "DICOM/IM000001", dir / "history");
    ASSERT_TRUE(placed) << step.cd << ": " << placed.error();
    EXPECT_EQ(*placed, (dir / "history" / step.expected).string()) << step.cd;
  }
  // Only three files: cd4 added nothing.
  EXPECT_EQ(listing(dir / "history"),
            (std::vector<std::string>{"IM000001", "IM000001 (2)", "IM000001 (3)"}));
  EXPECT_EQ(read_file(dir / "history/IM000001"), "cd1");
  EXPECT_EQ(read_file(dir / "history/IM000001 (2)"), "cd2");
  EXPECT_EQ(read_file(dir / "history/IM000001 (3)"), "cd3");
  EXPECT_EQ(fs::status(dir / "history/IM000001 (2)").permissions(), fs::perms(0444));
}

INSTANTIATE_TEST_SUITE_P(Cases, SameNameFromTwoImports,
                         testing::Values(TransferCase{"copy", &copy_file_to_dir},
                                         TransferCase{"move", &move_to_dir}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(CopyFileToDir, the_copy_takes_the_source_permission_bits_exactly) {
  TempDir dir;
  write_file(dir / "cd/IM1", "image");
  ::chmod((dir / "cd/IM1").c_str(), 0664);
  // Under umask 077 a plain create would give 0600, so 0664 shows the mode is set from the source
  // regardless of the mask; the mask is restored before any assertion can end the test.
  const mode_t old_mask = ::umask(077);
  const auto copied = copy_file_to_dir(dir / "cd/IM1", dir / "download");
  ::umask(old_mask);
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(fs::status(*copied).permissions(), fs::perms(0664));
}

// Writes beyond `limit` bytes fail with EFBIG for the lifetime of the object, as a full
// disk fails a copy half-way.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // SIGXFSZ is ignored so that a write past the limit fails with EFBIG instead of ending the
    // process; only the soft limit is lowered, and the destructor restores the limit, then the
    // handler.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit limited = old_;
    limited.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  sighandler_t old_handler_;
};

TEST(CopyFileToDir, a_copy_failing_half_way_leaves_the_old_file_whole_and_nothing_else) {
  TempDir dir;
  write_file(dir / "download/IM1", "the first CD's image");
  // 256 KiB sources against a 64 KiB limit make each copy fail part way.
  write_file(dir / "cd/IM1", std::string(256 * 1024, 'x'));
  write_file(dir / "cd/IM2", std::string(256 * 1024, 'y'));
  {
    FileSizeLimit limit(64 * 1024);
    // One name is taken, the other free: neither leaves anything but the old file.
    for (const char* name : {"IM1", "IM2"}) {
      const auto copied = copy_file_to_dir(dir / "cd" / name, dir / "download");
      ASSERT_FALSE(copied) << name;
      EXPECT_EQ(copied.error(), "File too large (os error 27)");
    }
  }
  // IM1 kept its old content, and no partial copy or numbered name was left for either source.
  EXPECT_EQ(read_file(dir / "download/IM1"), "the first CD's image");
  EXPECT_EQ(listing(dir / "download"), std::vector<std::string>{"IM1"});
}

TEST(CopyAndMove, take_regular_files_only) {
  TempDir dir;
  fs::create_directories(dir / "cd/folder");
  ASSERT_EQ(::mkfifo((dir / "cd/pipe").c_str(), 0600), 0);
  const struct {
    const char* src;
    const char* expected;
  } cases[] = {{"cd/folder", "Is a directory (os error 21)"},
               {"cd/pipe", "Invalid argument (os error 22)"}};
  // A folder fails with EISDIR and a fifo with EINVAL; the test finishing also shows the fifo was
  // not opened in a way that waits for a writer.
  for (const auto& c : cases) {
    const auto copied = copy_file_to_dir(dir / c.src, dir / "download");
    ASSERT_FALSE(copied) << c.src;
    EXPECT_EQ(copied.error(), c.expected);
    const auto moved = move_to_dir(dir / c.src, dir / "errors");
    ASSERT_FALSE(moved) << c.src;
    EXPECT_EQ(moved.error(), c.expected);
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / c.src))) << c.src;
  }
  // The destination folders exist, as fs::is_empty needs them to, yet hold nothing.
  EXPECT_TRUE(fs::is_empty(dir / "download"));
  EXPECT_TRUE(fs::is_empty(dir / "errors"));
}

// A scanned image swapped, after the scan, for a link to the user's own settings: what
// a scan listed is filed or copied, never what a link in its place leads to.
TEST(CopyAndMove, refuse_a_link_put_in_place_of_a_scanned_file) {
  TempDir dir;
  write_file(dir / "home/config.json", R"({"backendToken": "secret"})");
  fs::create_directories(dir / "cd/DICOM");
  fs::create_symlink(dir / "home/config.json", dir / "cd/DICOM/IM1");
  // ELOOP is what opening a final symbolic link without following it reports; neither the copy nor
  // the move reaches config.json.
  const auto copied = copy_file_to_dir(dir / "cd/DICOM/IM1", dir / "download");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Too many levels of symbolic links (os error 40)");
  const auto moved = move_to_dir(dir / "cd/DICOM/IM1", dir / "history");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_empty(dir / "download"));
  EXPECT_TRUE(fs::is_empty(dir / "history"));
  EXPECT_TRUE(fs::is_symlink(dir / "cd/DICOM/IM1"));
  EXPECT_EQ(read_file(dir / "home/config.json"), R"({"backendToken": "secret"})");
}

TEST(CopyFileToDir, a_missing_source_fails_with_the_system_text_after_creating_the_folder) {
  TempDir dir;
  // The destination folder is created before the source is opened, so it exists after the failure.
  const auto copied = copy_file_to_dir(dir / "missing.dcm", dir / "new/folder");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(dir / "new/folder"));
}

struct UnmakeableFolderCase {
  const char* name;
  const char* dest_dir;  // below a folder holding "a.dcm" and the plain file "blocker"
  const char* expected;
};

class UnmakeableDestination : public testing::TestWithParam<UnmakeableFolderCase> {};

TEST_P(UnmakeableDestination, fails_copy_and_move_with_the_system_text_and_keeps_the_source) {
  TempDir dir;
  write_file(dir / "a.dcm", "x");
  write_file(dir / "blocker", "a file where a folder should be");
  // blocker in the folder's place gives EEXIST, and blocker as a parent gives ENOTDIR; copy and
  // move fail alike.
  const auto copied = copy_file_to_dir(dir / "a.dcm", dir / GetParam().dest_dir);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), GetParam().expected);
  const auto moved = move_to_dir(dir / "a.dcm", dir / GetParam().dest_dir);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), GetParam().expected);
  EXPECT_EQ(read_file(dir / "a.dcm"), "x");
  EXPECT_EQ(read_file(dir / "blocker"), "a file where a folder should be");
}

INSTANTIATE_TEST_SUITE_P(Cases, UnmakeableDestination,
                         testing::Values(UnmakeableFolderCase{"file_in_the_folder_place", "blocker",
                                                              "File exists (os error 17)"},
                                         UnmakeableFolderCase{"file_as_a_parent", "blocker/sub",
                                                              "Not a directory (os error 20)"}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(CopyFileToDir, copying_into_the_source_folder_leaves_the_source_intact) {
  TempDir dir;
  write_file(dir / "study.zip", "precious content");
  // The destination is the source's own folder: the identical file is found under its own name, so
  // the result is the source path, with the content unchanged and no numbered copy.
  const auto copied = copy_file_to_dir(dir / "study.zip", dir.path());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, (dir / "study.zip").string());
  EXPECT_EQ(read_file(dir / "study.zip"), "precious content");
  const auto moved = move_to_dir(dir / "study.zip", dir.path());
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (dir / "study.zip").string());
  EXPECT_EQ(read_file(dir / "study.zip"), "precious content");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"study.zip"});
}

struct BadNameCase {
  const char* name;
  std::string src;
};

class UnusableSourceName : public testing::TestWithParam<BadNameCase> {};

TEST_P(UnusableSourceName, is_refused_by_copy_and_move_without_touching_anything) {
  TempDir dir;
  // Names are checked before the destination folder is created, unlike a missing source, so dest
  // never appears; copy and move report with different texts.
  const auto copied = copy_file_to_dir(GetParam().src, dir / "dest");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Invalid filename");
  const auto moved = move_to_dir(GetParam().src, dir / "dest");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Ungültiger Dateiname");
  EXPECT_FALSE(fs::exists(dir / "dest"));
}

// The cases are an empty path, the root, a path naming the current folder, one ending in .., and
// one holding a byte that is not valid UTF-8.
INSTANTIATE_TEST_SUITE_P(Cases, UnusableSourceName,
                         testing::Values(BadNameCase{"empty", ""}, BadNameCase{"root", "/"},
                                         BadNameCase{"current_folder", "./"},
                                         BadNameCase{"dot_dot", "/media/cdrom/DICOM/.."},
                                         BadNameCase{"not_utf8", "/media/cdrom/M\xFCller"}),
                         [](const auto& test_case) { return test_case.param.name; });

TEST(CopyFileToDir, a_nul_byte_in_a_path_is_refused_rather_than_cutting_the_path_short) {
  TempDir dir;
  write_file(dir / "cd/IM1", "image");
  const std::string nul(1, '\0');
  const struct {
    fs::path src;
    fs::path dest_dir;
  } cases[] = {{dir / ("cd/IM1" + nul + ".dcm"), dir / "dl"},
               {dir / "cd/IM1", dir / ("dl" + nul + "/elsewhere")}};
  // A NUL in the source or in the destination folder would shorten the path the system sees; both
  // fail with EINVAL, and nothing appears in dl under the shortened name.
  for (const auto& c : cases) {
    const auto copied = copy_file_to_dir(c.src, c.dest_dir);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Invalid argument (os error 22)");
    const auto moved = move_to_dir(c.src, c.dest_dir);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Invalid argument (os error 22)");
  }
  EXPECT_EQ(read_file(dir / "cd/IM1"), "image");
  EXPECT_TRUE(fs::is_empty(dir / "dl")) << "nothing lands under a shortened name";
}

TEST(MoveToDir, trailing_separators_and_dots_do_not_hide_the_final_component) {
  TempDir dir;
  write_file(dir / "work/study/IM1", "image");
  // "study//" names the folder study, not its parent "work": a folder is no file to file.
  const auto moved = move_to_dir((dir / "work/study").string() + "//", dir / "history");
  ASSERT_FALSE(moved);
  // EISDIR confirms study itself was taken as the source; history is created yet stays empty.
  EXPECT_EQ(moved.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(dir / "work/study/IM1"), "image");
  EXPECT_TRUE(fs::is_empty(dir / "history"));

  // A file named like a folder is still a file: opening it as one is what fails.
  const auto copied = copy_file_to_dir((dir / "work/study/IM1").string() + "/.", dir / "dl");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Not a directory (os error 20)");
}

TEST(MoveFolders, the_moves_of_one_batch_take_each_file_from_its_own_folder_into_its_own) {
  TempDir dir;
  write_file(dir / "cd1/IM1", "first");
  write_file(dir / "cd2/IM1", "second");
  write_file(dir / "cd1/IM2", "third");
  struct Move {
    fs::path src;
    fs::path dest_dir;
    fs::path filed;
  };
  const std::vector<Move> moves{
      {dir / "cd1/IM1", dir / "history/a", dir / "history/a/IM1"},
      {dir / "cd2/IM1", dir / "history/a", dir / "history/a/IM1 (2)"},
      {dir / "cd1/IM2", dir / "history/b", dir / "history/b/IM2"},
  };
  MoveFolders folders;
  for (const auto& move : moves) {
    // rename_to_dir answers with an optional path inside the result, and the second assertion
    // needs it present.
    const auto renamed = rename_to_dir(move.src, move.dest_dir, FolderFlush::later, folders);
    ASSERT_TRUE(renamed) << renamed.error();
    ASSERT_TRUE(*renamed) << move.src;
    // The second IM1 into history/a gets (2) because the batch's first move already took the name.
    EXPECT_EQ(fs::path(**renamed), move.filed);
  }
  EXPECT_EQ(read_file(dir / "history/a/IM1"), "first");
  EXPECT_EQ(read_file(dir / "history/a/IM1 (2)"), "second");
  EXPECT_EQ(read_file(dir / "history/b/IM2"), "third");
  EXPECT_TRUE(fs::is_empty(dir / "cd1"));
  EXPECT_TRUE(fs::is_empty(dir / "cd2"));
}

TEST(MoveFolders, a_medium_with_a_folder_for_each_file_keeps_few_folders_open) {
  TempDir dir;
  constexpr int files = 300;
  for (int i = 0; i < files; ++i) write_file(dir / "cd" / std::to_string(i) / "IM1", "image");
  const auto open_descriptors = [] {
    // The iterator holds a descriptor of its own while counting, equally in both counts, so it
    // cancels out.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  const auto before = open_descriptors();
  MoveFolders folders;
  // The batch passes through 300 source and 300 destination folders, while the bound after the
  // loop allows only 128 more descriptors than before.
  for (int i = 0; i < files; ++i) {
    const auto sub = std::to_string(i);
    const auto moved =
        move_to_dir(dir / "cd" / sub / "IM1", dir / "history" / sub, FolderFlush::later, folders);
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(fs::path(*moved), dir / "history" / sub / "IM1");
  }
  // Far fewer than the 600 folders the batch went through.
  EXPECT_LE(open_descriptors() - before, 2 * 64);
}

TEST(MoveFolders, a_destination_removed_during_the_batch_fails_its_later_moves_and_keeps_the_file) {
  TempDir dir;
  write_file(dir / "cd/IM1", "first");
  write_file(dir / "cd/IM2", "second");
  MoveFolders folders;
  ASSERT_TRUE(move_to_dir(dir / "cd/IM1", dir / "history", FolderFlush::later, folders));
  // Removes the folder the batch has already used.
  fs::remove_all(dir / "history");
  // The later move fails instead of recreating history, so IM2 stays in cd.
  EXPECT_FALSE(move_to_dir(dir / "cd/IM2", dir / "history", FolderFlush::later, folders));
  EXPECT_EQ(read_file(dir / "cd/IM2"), "second");
  EXPECT_FALSE(fs::exists(dir / "history"));
}

// A folder on another file system than the temporary folder (/dev/shm), removed with
// everything in it.
class OtherFileSystem {
 public:
  explicit OtherFileSystem(const TempDir& here) {
    // Without /dev/shm, path_ stays empty and usable_ stays false, so the destructor has nothing
    // to remove.
    if (!fs::is_directory("/dev/shm")) return;
    path_ = fs::path("/dev/shm") / here.path().filename();
    fs::create_directories(path_);
    struct stat a {};
    struct stat b {};
    // Usable only when the two folders are on different devices; if the TempDir itself lies in
    // /dev/shm, the tests that need this skip.
    usable_ = ::stat(here.path().c_str(), &a) == 0 && ::stat(path_.c_str(), &b) == 0 &&
              a.st_dev != b.st_dev;
  }
  OtherFileSystem(const OtherFileSystem&) = delete;
  OtherFileSystem& operator=(const OtherFileSystem&) = delete;
  ~OtherFileSystem() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  bool usable() const { return usable_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
  bool usable_ = false;
};

TEST(MoveToDir, a_move_across_file_systems_copies_then_deletes_the_source) {
  TempDir here;
  OtherFileSystem there(here);
  if (!there.usable()) GTEST_SKIP() << "no second file system";
  write_file(there / "IM1", "image");
  set_mtime(there / "IM1", days_ago(10));
  write_file(here / "history/IM1", "an earlier study's image");
  const auto moved = move_to_dir(there / "IM1", here / "history");
  ASSERT_TRUE(moved) << moved.error();
  // IM1 is taken by an unrelated file, so the copy lands as IM1 (2).
  EXPECT_EQ(*moved, (here / "history/IM1 (2)").string());
  EXPECT_EQ(read_file(here / "history/IM1 (2)"), "image");
  EXPECT_EQ(read_file(here / "history/IM1"), "an earlier study's image");
  EXPECT_FALSE(fs::exists(there / "IM1"));
  // The filed file's mtime is the time of the move, not the source's ten-day-old one.
  EXPECT_GT(mtime_of(here / "history/IM1 (2)").tv_sec, days_ago(1).tv_sec);
}

TEST(MoveToDir, a_move_across_file_systems_failing_half_way_keeps_the_source_and_the_old_file) {
  TempDir here;
  OtherFileSystem there(here);
  if (!there.usable()) GTEST_SKIP() << "no second file system";
  const std::string image(256 * 1024, 'x');
  write_file(there / "IM1", image);
  write_file(here / "history/IM1", "an earlier study's image");
  {
    // 256 KiB against a 64 KiB limit fails the copy part way, and the source, the old file and the
    // listing stay unchanged.
    FileSizeLimit limit(64 * 1024);
    const auto moved = move_to_dir(there / "IM1", here / "history");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_file(there / "IM1"), image);
  EXPECT_EQ(read_file(here / "history/IM1"), "an earlier study's image");
  EXPECT_EQ(listing(here / "history"), std::vector<std::string>{"IM1"});
}

enum class Filing { move_within, move_across, copy };

struct FilingCase {
  const char* name;
  Filing filing;
};

class FilingAnOldFile : public testing::TestWithParam<FilingCase> {};

// An image made 400 days ago whose send the PACS refused is filed in the error folder:
// its days there count from the filing, so the next start's clean-up keeps it.
TEST_P(FilingAnOldFile, counts_its_days_from_the_filing) {
  TempDir here;
  OtherFileSystem there(here);
  const Filing filing = GetParam().filing;
  if (filing == Filing::move_across && !there.usable()) GTEST_SKIP() << "no second file system";
  // The move_across source lies on the other file system; the other two cases use the same one.
  const fs::path src = filing == Filing::move_across ? there / "IM1" : here / "cd/IM1";
  write_file(src, "the only copy of an image");
  set_mtime(src, days_ago(400));
  const auto filed = filing == Filing::copy ? copy_file_to_dir(src, here / "errors")
                                            : move_to_dir(src, here / "errors");
  ASSERT_TRUE(filed) << filed.error();
  EXPECT_EQ(*filed, (here / "errors/IM1").string());
  // Filing gives the file a fresh mtime, so a 90-day clean-up right afterwards deletes nothing.
  EXPECT_GT(mtime_of(*filed).tv_sec, days_ago(1).tv_sec);
  const auto deleted = cleanup_old_files(here / "errors", 90);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 0U);
  EXPECT_EQ(read_file(here / "errors/IM1"), "the only copy of an image");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilingAnOldFile,
    testing::Values(FilingCase{"move_within_one_file_system", Filing::move_within},
                    FilingCase{"move_across_file_systems", Filing::move_across},
                    FilingCase{"copy", Filing::copy}),
    [](const auto& test_case) { return test_case.param.name; });

// Appends to `file` as soon as a pending copy appears in `folder` (bounded: gives up
// after ten seconds), as a program still writing the image would.
std::jthread append_once_a_copy_starts(const fs::path& folder, const fs::path& file) {
  // Watches for entries created in folder; on a setup failure it records a test failure and
  // returns an empty thread.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_CREATE) < 0) {
    ADD_FAILURE() << "inotify: " << std::strerror(errno);
    return {};
  }
  return std::jthread([watch, file] {
    struct pollfd ready {
      .fd = watch, .events = POLLIN, .revents = 0
    };
    // Waits at most 10 seconds; the first creation event, the pending copy, triggers a single
    // 4-byte append.
    if (::poll(&ready, 1, 10'000) == 1) {
      std::array<char, 4096> events{};
      if (::read(watch, events.data(), events.size()) > 0) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
          (void)!::write(fd, "late", 4);
          ::close(fd);
        }
      }
    }
    ::close(watch);
  });
}

TEST(MoveToDir, a_source_changed_while_copied_across_file_systems_is_kept_beside_its_copy) {
  TempDir here;
  OtherFileSystem there(here);
  if (!there.usable()) GTEST_SKIP() << "no second file system";
  // Large enough that copying and flushing it outlasts the writer's reaction many times.
  const std::string image(64 * 1024 * 1024, 'x');
  write_file(there / "IM1", image);
  fs::create_directories(here / "errors");
  // The watch is in place before the move starts, so the copy's creation is seen.
  std::jthread writer = append_once_a_copy_starts(here / "errors", there / "IM1");
  const auto moved = move_to_dir(there / "IM1", here / "errors");
  writer.join();
  ASSERT_FALSE(moved);
  // The move reports the change, naming the source, which it keeps, and the copy's path in errors.
  EXPECT_EQ(moved.error(),
            "Datei " + (there / "IM1").string() +
                " wurde während des Verschiebens verändert: sie bleibt, wo sie ist, und die "
                "Kopie liegt unter " +
                (here / "errors/IM1").string());
  // The source holds the appended bytes, and the errors folder holds only the copy.
  EXPECT_EQ(read_file(there / "IM1"), image + "late");
  EXPECT_EQ(listing(here / "errors"), std::vector<std::string>{"IM1"});
}

TEST(MoveToDir, a_source_that_cannot_be_removed_is_copied_and_stays) {
  TempDir dir;
  write_file(dir / "cdrom/DICOM/IM1", "image");
  WriteProtected medium(dir / "cdrom/DICOM/IM1");
  if (!medium.active()) GTEST_SKIP() << "cannot write-protect a file here";
  // The source cannot be removed, yet the move succeeds, with the copy in history and the source
  // left as it was.
  const auto moved = move_to_dir(dir / "cdrom/DICOM/IM1", dir / "history");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(*moved, (dir / "history/IM1").string());
  EXPECT_EQ(read_file(dir / "history/IM1"), "image");
  EXPECT_EQ(read_file(dir / "cdrom/DICOM/IM1"), "image");
}

TEST(CleanupOldFiles, a_missing_folder_counts_zero) {
  // A missing folder yields 0 rather than an error.
  const auto count = cleanup_old_files("/nonexistent/dederu/history", 30);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 0U);
}

TEST(CleanupOldFiles, nested_folders_lose_old_files_and_folders_left_empty) {
  TempDir dir;
  write_file(dir / "keep/2024/a.zip", "old");
  write_file(dir / "keep/2024/b.zip", "recent");
  write_file(dir / "gone/2023/c.zip", "old");
  write_file(dir / "gone/2023/d.zip", "old");
  fs::create_directories(dir / "empty/new");
  for (const char* old : {"keep/2024/a.zip", "gone/2023/c.zip", "gone/2023/d.zip"}) {
    // 31 days against a 30-day limit makes these three old, while b.zip was just written.
    set_mtime(dir / old, days_ago(31));
  }
  const auto count = cleanup_old_files(dir.path(), 30);
  ASSERT_TRUE(count);
  // Three files deleted: gone and gone/2023, emptied by them, go; the already empty empty/new goes
  // too; the top folder stays.
  EXPECT_EQ(*count, 3U);
  EXPECT_FALSE(fs::exists(dir / "keep/2024/a.zip"));
  EXPECT_TRUE(fs::exists(dir / "keep/2024/b.zip"));
  EXPECT_FALSE(fs::exists(dir / "gone"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(CleanupOldFiles, days_zero_deletes_everything_modified_before_the_call_but_keeps_the_folder) {
  TempDir dir;
  write_file(dir / "a", "1");
  write_file(dir / "sub/b", "2");
  set_mtime(dir / "a", days_ago(0));
  // With 0 days the cutoff is the call's own time; a's mtime and b's write both come before it, so
  // both go and sub is removed, but the folder itself stays.
  const auto count = cleanup_old_files(dir.path(), 0);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2U);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(DeleteOlderThan, a_file_modified_exactly_at_the_cutoff_stays) {
  TempDir dir;
  write_file(dir / "at", "x");
  write_file(dir / "before", "x");
  const struct timespec cutoff { .tv_sec = 1'700'000'000, .tv_nsec = 500 };
  set_mtime(dir / "at", cutoff);
  set_mtime(dir / "before", {.tv_sec = 1'700'000'000, .tv_nsec = 499});
  // Deletion needs an mtime strictly before the cutoff, to the nanosecond: 499 ns goes and 500
  // stays.
  EXPECT_EQ(delete_older_than(dir.path(), cutoff), 1U);
  EXPECT_TRUE(fs::exists(dir / "at"));
  EXPECT_FALSE(fs::exists(dir / "before"));
}

TEST(DeleteOlderThan, never_follows_a_symbolic_link_out_of_the_folder) {
  TempDir outside;
  TempDir dir;
  write_file(outside / "important.dcm", "x");
  set_mtime(outside / "important.dcm", days_ago(400));
  // The link points at a folder of old files, and only the link may go.
  fs::create_directory_symlink(outside.path(), dir / "link");
  // set_mtime does not follow the link, so the link itself becomes 400 days old.
  set_mtime(dir / "link", days_ago(400));
  const auto count = cleanup_old_files(dir.path(), 30);
  ASSERT_TRUE(count);
  EXPECT_TRUE(fs::exists(outside / "important.dcm"));
  EXPECT_EQ(*count, 1U) << "the old link itself is removed like a file";
}

// Another local user who can write in the history folder swaps a subfolder for a
// symbolic link to a folder of the victim and back, again and again, while the clean-up
// runs: not one file outside may go.
TEST(DeleteOlderThan, a_folder_swapped_for_a_link_while_cleaning_leads_nowhere_outside) {
  TempDir outside;
  TempDir history;
  constexpr int outside_files = 50;
  for (int i = 0; i < outside_files; ++i) {
    const fs::path file = outside / ("IM" + std::to_string(i));
    write_file(file, "the victim's file");
    set_mtime(file, days_ago(400));
  }
  write_file(history / "study/recent.zip", "kept: it keeps the folder in place");
  const fs::path sub = history / "study";
  const fs::path parked = history / "parked";

  std::atomic<bool> stop{false};
  // Loops: moves study aside, puts a link to outside in its place, then removes the link and puts
  // study back.
  std::thread swapper([&] {
    // Bounded: stops when told or after five seconds, whichever comes first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!stop && std::chrono::steady_clock::now() < until) {
      // Each state lasts a moment, so that a walk can both take the folder for a folder
      // and then meet the link in its place.
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      // If study cannot be moved aside this round, no link is made.
      if (::rename(sub.c_str(), parked.c_str()) != 0) continue;
      ::symlink(outside.path().c_str(), sub.c_str());
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      ::unlink(sub.c_str());
      ::rename(parked.c_str(), sub.c_str());
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int runs = 0;
  while (std::chrono::steady_clock::now() < until) {
    // Repeats the clean-up for three seconds so that runs overlap the swaps in every state; the
    // outside files are 400 days old, so any run that followed the link would delete them.
    delete_older_than(history.path(), days_ago(30));
    ++runs;
  }
  // Each swapper round ends with study back in place, so after the join the real folder is there
  // again.
  stop = true;
  swapper.join();

  int left = 0;
  for (int i = 0; i < outside_files; ++i) left += fs::exists(outside / ("IM" + std::to_string(i)));
  EXPECT_EQ(left, outside_files) << "after " << runs << " clean-ups";
  // The recent file in study survives as well, so the clean-up never removed the real folder's
  // contents.
  EXPECT_TRUE(fs::exists(history / "study/recent.zip"));
}

}  // namespace
}  // namespace dederu::files
