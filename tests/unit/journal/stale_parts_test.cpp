/*
 * Checks the sweep that deletes partial files left behind by processes that have ended. Only
 * regular files named .dederu-, a pid, a dash, a number and .part are removed, and only while that
 * pid no longer runs. The sweep returns the number of files it removed. One test covers the naming
 * rule and which entries stay; the other covers how deep the sweep goes and that it follows no
 * link.
 */
#include "journal/stale_parts.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace dederu::journal {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Forks a child that exits at once and reaps it, so the returned pid names a process that has
// ended.
pid_t ended_process() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(StaleParts, only_the_programs_own_leftovers_of_ended_processes_go) {
  testing_support::TempDir dir;
  const auto dead = std::to_string(ended_process());
  const auto own = std::to_string(::getpid());
  struct Entry {
    std::string name;
    bool removed;
  };
  const Entry entries[] = {
      {".dederu-" + dead + "-0.part", true},
      {".dederu-" + dead + "-17.part", true},
      {".dederu-" + own + "-3.part", false},  // this process is writing it
      {".dederu-1-3.part", false},            // a process of that number runs
      {".dederu-" + dead + "-x.part", false},
      {".dederu-" + dead + "-1.part.zip", false},
      {"dederu-" + dead + "-1.part", false},
      {"IM000001", false},
  };
  for (const auto& e : entries) write_file(dir / e.name, "half a study");
  // Neither followed nor removed: a link or a folder of that name.
  write_file(dir / "elsewhere", "the user's file");
  fs::create_symlink(dir / "elsewhere", dir / (".dederu-" + dead + "-5.part"));
  fs::create_directory(dir / (".dederu-" + dead + "-6.part"));

  // Only the two well-formed names with the dead pid count. The link and the folder with matching
  // names are left alone. A folder that does not exist yields 0 rather than an error.
  EXPECT_EQ(remove_stale_parts(dir.path()), 2U);
  for (const auto& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_symlink(dir / (".dederu-" + dead + "-5.part")));
  EXPECT_TRUE(fs::is_directory(dir / (".dederu-" + dead + "-6.part")));
  EXPECT_EQ(read_file(dir / "elsewhere"), "the user's file");
  EXPECT_EQ(remove_stale_parts(dir / "missing"), 0U);
}

TEST(StaleParts, the_folders_a_medium_was_filed_into_are_swept_too_but_no_link_is_followed) {
  testing_support::TempDir dir;
  const auto part = ".dederu-" + std::to_string(ended_process()) + "-1.part";
  const auto series = dir / "Muster^Max" / "CT" / "SE1";
  write_file(series / part, "half an image");
  // A folder reached through a link lies elsewhere: its files are not the sweep's.
  testing_support::TempDir elsewhere;
  write_file(elsewhere / part, "someone else's");
  fs::create_symlink(elsewhere.path(), dir / "link");
  // Deeper than any medium's folders: left alone.
  auto deep = dir.path();
  // The loop adds stale_part_depth + 1 levels, putting the file one folder past the deepest one
  // the sweep enters.
  for (unsigned level = 0; level <= stale_part_depth; ++level) deep /= "d";
  write_file(deep / part, "too deep");

  EXPECT_EQ(remove_stale_parts(dir.path()), 1U);
  EXPECT_FALSE(fs::exists(series / part));
  EXPECT_TRUE(fs::exists(elsewhere / part));
  EXPECT_TRUE(fs::exists(deep / part));
  // One level less deep is reached.
  fs::rename(deep / part, deep.parent_path() / part);
  EXPECT_EQ(remove_stale_parts(dir.path()), 1U);
}

}  // namespace
}  // namespace dederu::journal
