/*
 * Tests how files are placed under a name in a folder. numbered_name builds the "name (n)"
 * candidates, and write_file writes bytes under a name with a Placement. PendingFile stages
 * content in the folder first and commits it under a name, optionally going on through a
 * NameSeries. With keep_others, a different file, a link or a folder already in the name's place
 * is never overwritten and the new file takes the next free number; replace overwrites. Exact mode
 * gives the file its bits regardless of the creation mask.
 */
#include "common/file_writer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace dederu {
namespace {

using testing_support::listing;
using testing_support::read_file;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Views the text's own bytes as the span write_file takes, without copying.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(NumberedName, puts_the_number_before_the_extension_as_a_file_manager_does) {
  const struct {
    const char* name;
    unsigned n;
    const char* expected;
  } cases[] = {
      {"IM000001", 2, "IM000001 (2)"},     {"study.zip", 2, "study (2).zip"},
      {"study.zip", 13, "study (13).zip"}, {".hidden", 2, ".hidden (2)"},
      {"trailing.", 3, "trailing. (3)"},   {"a.tar.gz", 2, "a.tar (2).gz"},
  };
  // The number goes before the last dot. "a.tar.gz" becomes "a.tar (2).gz", while a name that only
  // starts with a dot (".hidden") or ends with one ("trailing.") gets the number at its end.
  for (const auto& c : cases) EXPECT_EQ(numbered_name(c.name, c.n), c.expected) << c.name;
}

TEST(WriteFile, keeps_a_file_of_other_content_and_files_the_new_one_beside_it) {
  TempDir dir;
  std::ofstream(dir / "IM1") << "first";
  // "IM1" holds "first", so "second" goes to "IM1 (2)"; "third" then finds (2) taken as well and
  // goes to "IM1 (3)".
  const auto second =
      write_file(dir.path(), "IM1", bytes_of("second"), 0600, Placement::keep_others);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, dir / "IM1 (2)");
  const auto third = write_file(dir.path(), "IM1", bytes_of("third"), 0600, Placement::keep_others);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(*third, dir / "IM1 (3)");
  EXPECT_EQ(read_file(dir / "IM1"), "first");
  EXPECT_EQ(read_file(dir / "IM1 (2)"), "second");
  EXPECT_EQ(read_file(dir / "IM1 (3)"), "third");
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"IM1", "IM1 (2)", "IM1 (3)"}));
}

TEST(WriteFile, replaces_a_file_of_the_same_content_under_its_own_name) {
  TempDir dir;
  std::ofstream(dir / "IM1") << "same";
  const auto written =
      write_file(dir.path(), "IM1", bytes_of("same"), 0600, Placement::keep_others);
  ASSERT_TRUE(written) << written.error();
  // The content equals the existing file, so the returned path is "IM1" itself and no numbered
  // copy appears.
  EXPECT_EQ(*written, dir / "IM1");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"IM1"});
}

TEST(WriteFile, never_replaces_a_symbolic_link_or_folder_in_the_name_place) {
  TempDir dir;
  std::ofstream(dir / "outside") << "same";
  fs::create_directory_symlink(dir.path(), dir / "linked");
  fs::create_symlink(dir / "outside", dir / "link");
  fs::create_directory(dir / "folder");
  // The link leads to a file holding the same "same" bytes, yet both the link and the folder count
  // as occupied, so each new file lands at "name (2)".
  for (const char* name : {"link", "folder"}) {
    const auto written =
        write_file(dir.path(), name, bytes_of("same"), 0600, Placement::keep_others);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, dir / (std::string(name) + " (2)"));
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  // The file the link leads to keeps its content: nothing was written through the link.
  EXPECT_EQ(read_file(dir / "outside"), "same");
}

// A series goes on after the number it took last; past the last number there is no
// free name, and the text says how many files of the name are there.
TEST(PendingFile, a_series_of_one_name_goes_on_after_its_last_number_and_ends_with_a_text) {
  TempDir dir;
  std::ofstream(dir / "IM1") << "the first image";
  std::ofstream(dir / "IM1 (3)") << "the third image";
  // With last at 3, commit starts at 4 even though "IM1 (2)" is free, and moves last on to 4.
  NameSeries series{.last = 3};
  auto fourth = PendingFile::create(dir.path(), 0600);
  ASSERT_TRUE(fourth) << fourth.error();
  // 16 is the length of the text, so the whole text is staged.
  ASSERT_TRUE(fourth->write("the fourth image", 16));
  const auto placed = fourth->commit("IM1", Placement::keep_others, &series);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(*placed, dir / "IM1 (4)");
  EXPECT_EQ(series.last, 4U);

  std::ofstream(dir / "IM1 (10000)") << "the last image";
  // 10000 is the last number, so no name is left: commit refuses with a German text that counts
  // the 10000 files already there.
  series.last = 10000;
  auto one_more = PendingFile::create(dir.path(), 0600);
  ASSERT_TRUE(one_more) << one_more.error();
  ASSERT_TRUE(one_more->write("one image more", 14));
  const auto refused = one_more->commit("IM1", Placement::keep_others, &series);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Kein freier Name für \"IM1\" in " + dir.path().string() +
                                 ": dort liegen schon 10000 Dateien dieses Namens");
  // The refused staged file is gone as well; only the four named files remain.
  EXPECT_EQ(listing(dir.path()),
            (std::vector<std::string>{"IM1", "IM1 (10000)", "IM1 (3)", "IM1 (4)"}));
}

TEST(WriteFile, replace_placement_overwrites_the_program_own_file) {
  TempDir dir;
  std::ofstream(dir / "config.json") << "old";
  const auto written =
      write_file(dir.path(), "config.json", bytes_of("new"), 0600, Placement::replace);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_file(dir / "config.json"), "new");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(WriteFile, exact_mode_gives_the_file_exactly_its_bits_whatever_the_mask) {
  TempDir dir;
  // With the mask cleared, both files keep the exact bits asked for: 0600 for the exact one and
  // 0666 for the other.
  const mode_t old_mask = ::umask(0);
  const auto exact = write_file(dir.path(), "exact", bytes_of("x"), 0600, Placement::replace, true);
  const auto masked = write_file(dir.path(), "masked", bytes_of("x"), 0666, Placement::replace);
  ::umask(old_mask);
  ASSERT_TRUE(exact) << exact.error();
  ASSERT_TRUE(masked) << masked.error();
  EXPECT_EQ(fs::status(*exact).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(*masked).permissions(), fs::perms(0666));
}

TEST(PendingFile, leaves_nothing_behind_when_dropped_without_commit) {
  TempDir dir;
  std::ofstream(dir / "IM1") << "whole";
  {
    // The pending file goes out of scope without a commit, and the listing shows its staged copy
    // was removed.
    auto pending = PendingFile::create(dir.path(), 0600);
    ASSERT_TRUE(pending) << pending.error();
    ASSERT_TRUE(pending->write("half", 4));
  }
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"IM1"});
  EXPECT_EQ(read_file(dir / "IM1"), "whole");
}

TEST(PendingFile, exact_mode_ignores_the_file_creation_mask) {
  TempDir dir;
  // A mask of 077 would cut 0644 down to 0644 & ~077 = 0600; exact mode keeps 0644.
  const mode_t old_mask = ::umask(077);
  auto pending = PendingFile::create(dir.path(), 0644, true);
  ::umask(old_mask);
  ASSERT_TRUE(pending) << pending.error();
  // Commits without a NameSeries; "f" is free, so the file keeps its own name.
  const auto placed = pending->commit("f", Placement::keep_others);
  ASSERT_TRUE(placed) << placed.error();
  struct stat info {};
  ASSERT_EQ(::stat(placed->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644U);
}

TEST(PendingFile, fails_with_the_system_text_for_a_missing_folder) {
  TempDir dir;
  // The folder to stage in does not exist, so create fails with error 2.
  const auto pending = PendingFile::create(dir / "missing", 0600);
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace dederu
