/*
 * Tests how Journal::open_checked deals with a journal folder that is damaged, tampered with,
 * raced for or loosened. A parameterised suite spoils a good journal in ten ways. In each case the
 * first open must move the journal aside, once, under a timestamped name in the same folder, then
 * start a fresh journal that only the user may read, leave the user's other file alone, and find
 * that journal good on the next open. The other tests fork child processes to leave a WAL behind
 * or to race several openers on an empty folder. They also cover name clashes within one second,
 * the stricter plain Journal::open, narrowing of modes, refusal of a foreign or linked folder, and
 * the SQLite settings a new journal gets.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "journal/journal.hpp"
#include "journal_fixture.hpp"
#include "support/files.hpp"
#include "support/unprivileged.hpp"

namespace dederu::journal {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Uses lstat, so a symlink reports its own mode rather than its target's; the 07777 mask drops the
// file-type bits and keeps permissions plus setuid, setgid and sticky.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A journal holding one run, closed again; its bytes as they are on disk.
void make_journal(const fs::path& folder, const Clock& clock) {
  // Two studies give the file committed rows, so the damaged cases start from a real journal
  // rather than an empty one.
  auto opened = Journal::open_checked(folder, clock);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->journal.start_run(dlx_run(2)));
}

// One row of the parameterised suite; name also becomes the suffix of the generated test name.
struct Damage {
  const char* name;
  // Spoils the journal folder (which holds a good journal already).
  std::function<void(const fs::path& folder, const fs::path& outside)> spoil;
  // The file that must be found, unchanged, where the journal was set aside.
  bool kept_as_file;
};

// Combines JournalTest's temporary folder and settable clock with one Damage row per
// instantiation.
class JournalDamage : public JournalTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(JournalDamage, is_set_aside_under_a_new_name_once_and_a_fresh_journal_started) {
  make_journal(folder(), clock());
  const auto outside = dir_.path() / "elsewhere.txt";
  write_file(outside, "another file of the user");
  GetParam().spoil(folder(), outside);
  // Read before opening, so the later comparison shows that the file was moved and not rewritten;
  // cases with kept_as_file false leave a link, a folder or bytes that are not compared, so
  // nothing is read for them.
  const std::string spoiled_bytes = GetParam().kept_as_file ? read_file(file()) : "";

  auto opened = Journal::open_checked(folder(), clock());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->set_aside);
  EXPECT_EQ(opened->set_aside->parent_path(), folder());
  // The clock is never advanced in this test, so the timestamp in the name is fixed; it has no
  // colons and keeps the .sqlite extension after the damaged- marker.
  EXPECT_EQ(opened->set_aside->filename(), "imports.damaged-2026-12-13T000000Z.sqlite");
  if (GetParam().kept_as_file) {
    EXPECT_TRUE(read_file(*opened->set_aside) == spoiled_bytes) << "changed when set aside";
  }
  // The fresh journal works and is the user's alone.
  EXPECT_FALSE(*opened->journal.unfinished());
  // Proves the fresh journal takes writes, and leaves an unfinished run behind for the reopen
  // below to find.
  EXPECT_TRUE(opened->journal.start_run(dlx_run(1)));
  // In the link cases the link itself must have been moved aside and replaced by a regular file,
  // never followed.
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(mode_of(file()), 0600);
  // Unchanged bytes show that nothing was written through a planted link.
  EXPECT_EQ(read_file(outside), "another file of the user");

  // Said once: the next start finds the fresh journal good.
  auto again = Journal::open_checked(folder(), clock());
  ASSERT_TRUE(again) << again.error();
  // The run started above is still unfinished, so this open used the fresh journal instead of
  // setting it aside a second time.
  EXPECT_FALSE(again->set_aside);
  EXPECT_TRUE(*again->journal.unfinished());
}

// Ten ways to spoil a good journal; each lambda runs after make_journal and before the open under
// test.
const Damage damages[] = {
    {"garbage",
     [](const fs::path& folder, const fs::path&) {
       // The WAL and SHM go first, so SQLite cannot rebuild anything from them and only the
       // overwritten main file is left.
       fs::remove(folder / "imports.sqlite-wal");
       fs::remove(folder / "imports.sqlite-shm");
       // 8192 bytes of a single repeated byte, with no valid SQLite header.
       write_file(folder / "imports.sqlite", std::string(8192, '\x5a'));
     },
     true},
    {"truncated",
     [](const fs::path& folder, const fs::path&) {
       fs::remove(folder / "imports.sqlite-wal");
       fs::remove(folder / "imports.sqlite-shm");
       // Keeps only SQLite's 100-byte file header; every page after it is gone.
       fs::resize_file(folder / "imports.sqlite", 100);
     },
     true},
    {"damaged_pages",
     [](const fs::path& folder, const fs::path&) {
       // The pages written so far live in the WAL; bring them home, then spoil every
       // page after the schema's (the tables' pages, and the pointer map that incremental
       // auto_vacuum keeps in the second).
       {
         // Opening and closing again checkpoints the WAL into the main file, so the overwrite
         // below reaches the real table pages.
         auto opened = Journal::open(folder);
         ASSERT_TRUE(opened);
       }
       const int fd = ::open((folder / "imports.sqlite").c_str(), O_WRONLY);
       ASSERT_GE(fd, 0);
       const std::string junk(4096, '\x13');
       const auto size = static_cast<off_t>(fs::file_size(folder / "imports.sqlite"));
       // Assumes 4096-byte pages and leaves page one, the schema, intact; a 20480-byte file has
       // offsets 4096, 8192, 12288 and 16384 overwritten.
       for (off_t at = 4096; at < size; at += 4096) {
         ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), at), 4096);
       }
       ::close(fd);
     },
     false},
    {"link_planted_in_its_place",
     [](const fs::path& folder, const fs::path& outside) {
       fs::remove(folder / "imports.sqlite");
       fs::remove(folder / "imports.sqlite-wal");
       fs::remove(folder / "imports.sqlite-shm");
       // The link points at the user's other file, which the test later checks is untouched.
       fs::create_symlink(outside, folder / "imports.sqlite");
     },
     false},
    {"link_planted_as_its_wal",
     [](const fs::path& folder, const fs::path& outside) {
       fs::remove(folder / "imports.sqlite-wal");
       // If followed, SQLite would write log frames into the user's other file.
       fs::create_symlink(outside, folder / "imports.sqlite-wal");
     },
     false},
    {"folder_in_its_place",
     [](const fs::path& folder, const fs::path&) {
       fs::remove(folder / "imports.sqlite");
       fs::remove(folder / "imports.sqlite-wal");
       fs::remove(folder / "imports.sqlite-shm");
       // A directory with the journal's name; a file of this kind cannot be compared byte for
       // byte, hence false.
       fs::create_directory(folder / "imports.sqlite");
     },
     false},
    {"hard_link_to_it_elsewhere",
     [](const fs::path& folder, const fs::path&) {
       // The journal now has a second name outside its folder, through which it can be read;
       // opening must treat that as damage.
       fs::create_hard_link(folder / "imports.sqlite", folder.parent_path() / "read-along");
     },
     true},
    {"another_programs_database",
     [](const fs::path& folder, const fs::path&) {
       fs::remove(folder / "imports.sqlite");
       fs::remove(folder / "imports.sqlite-wal");
       fs::remove(folder / "imports.sqlite-shm");
       // Needs the sqlite3 command-line tool on PATH; it builds a valid database whose only table
       // is unrelated to the journal.
       ASSERT_EQ(std::system(("sqlite3 '" + (folder / "imports.sqlite").string() +
                              "' 'CREATE TABLE contacts(name TEXT)'")
                                 .c_str()),
                 0);
     },
     true},
    {"a_newer_programs_journal",
     [](const fs::path& folder, const fs::path&) {
       // A layout version above the 6 that a new journal carries.
       ASSERT_EQ(std::system(("sqlite3 '" + (folder / "imports.sqlite").string() +
                              "' 'PRAGMA user_version=7'")
                                 .c_str()),
                 0);
     },
     false},
    {"an_earlier_layouts_journal",
     [](const fs::path& folder, const fs::path&) {
       // A layout version below 6.
       ASSERT_EQ(std::system(("sqlite3 '" + (folder / "imports.sqlite").string() +
                              "' 'PRAGMA user_version=1'")
                                 .c_str()),
                 0);
     },
     false},
};

// gtest needs test names made of letters, digits and underscores, which the Damage names keep to.
INSTANTIATE_TEST_SUITE_P(Journal, JournalDamage, ::testing::ValuesIn(damages),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(JournalTest, the_wal_goes_aside_with_its_journal_and_nothing_is_deleted) {
  // Left as a killed program leaves it: committed steps still in the WAL.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens and writes, then leaves through _exit, which skips destructors; the connection
  // is never closed and the committed pages stay in the WAL.
  if (child == 0) {
    auto opened = Journal::open_checked(folder(), clock());
    if (opened) (void)opened->journal.start_run(dlx_run(2));
    ::_exit(opened ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that could not open the journal exits with 1, which fails here before anything is
  // inspected.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // On failure this prints what the folder holds.
  ASSERT_TRUE(fs::exists(folder() / "imports.sqlite-wal")) << ::testing::PrintToString(
      std::vector<fs::path>(fs::directory_iterator(folder()), fs::directory_iterator()));
  const auto wal = read_file(folder() / "imports.sqlite-wal");
  // The second name, outside the folder, makes the journal count as damaged and forces it aside
  // while its WAL still holds committed pages.
  fs::create_hard_link(file(), dir_.path() / "read-along");
  auto opened = Journal::open_checked(folder(), clock());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->set_aside);
  // The set-aside file's WAL matches byte for byte, so the journal and its log moved together and
  // nothing was checkpointed or lost.
  EXPECT_TRUE(read_file(opened->set_aside->string() + "-wal") == wal) << "changed when set aside";
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) {
    names.insert(entry.path().filename().string());
  }
  const std::string aside = "imports.damaged-2026-12-13T000000Z.sqlite";
  // Exactly six names: the fresh journal with its WAL and SHM, and the set-aside journal with its
  // own. Nothing was deleted, and the read-along link sits in dir_, outside this listing.
  EXPECT_EQ(names,
            (std::set<std::string>{"imports.sqlite", "imports.sqlite-wal", "imports.sqlite-shm",
                                   aside, aside + "-wal", aside + "-shm"}));
}

TEST_F(JournalTest, windows_started_together_on_a_fresh_folder_all_open_the_one_journal) {
  // Each window lays out a missing journal; the one that waits for the other's layout
  // finds it done. Several rounds, as the windows meet at another moment each time.
  constexpr int rounds = 12;
  constexpr int windows = 4;
  for (int round = 0; round < rounds; ++round) {
    const auto settings = dir_.path() / ("round" + std::to_string(round));
    // A pipe used as a starting gate, so that all the children open at about the same moment.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < windows; ++w) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(go[1]);
        char byte = 0;
        (void)::read(go[0], &byte, 1);  // all start once the parent closes its end
        auto opened = Journal::open_checked(settings, clock());
        if (!opened) std::fprintf(stderr, "round %d: %s\n", round, opened.error().c_str());
        ::_exit(opened && !opened->set_aside ? 0 : 1);
      }
      children.push_back(child);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    // A last open on the folder must also find one good journal.
    auto opened = Journal::open_checked(settings, clock());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_FALSE(opened->set_aside);
  }
}

TEST_F(JournalTest, a_second_journal_set_aside_in_the_same_second_takes_the_next_free_name) {
  for (const char* expected : {"imports.damaged-2026-12-13T000000Z.sqlite",
                               "imports.damaged-2026-12-13T000000Z (2).sqlite"}) {
    // Creates the folder on the first pass; on the second it already exists and nothing happens.
    fs::create_directories(folder());
    // Not a valid SQLite header, so each pass sets the file aside. The clock stays put, so the
    // second pass gets the same timestamp and must add " (2)".
    write_file(file(), "no journal at all, but long enough to be read as one");
    auto opened = Journal::open_checked(folder(), clock());
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->set_aside);
    EXPECT_EQ(opened->set_aside->filename(), expected);
  }
}

TEST_F(JournalTest, the_step_recorder_refuses_a_damaged_journal_instead_of_setting_it_aside) {
  fs::create_directories(folder());
  write_file(file(), std::string(8192, 'x'));
  // The two-argument Journal::open only reports the damage: it returns an error and leaves the
  // file's bytes as they were.
  auto opened = Journal::open(folder(), clock());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Importjournal nicht nutzbar: ")) << opened.error();
  EXPECT_EQ(read_file(file()), std::string(8192, 'x'));
}

TEST_F(JournalTest, journal_and_folder_are_made_the_users_alone) {
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0755);
  {
    // The scope closes the journal before the modes are loosened again.
    auto journal = open();
    ASSERT_TRUE(journal.start_run(dlx_run(1)));
    EXPECT_EQ(mode_of(folder()), 0700);
    // The WAL and SHM must be narrowed as well, not only the main file.
    for (const char* name : {"imports.sqlite", "imports.sqlite-wal", "imports.sqlite-shm"}) {
      EXPECT_EQ(mode_of(folder() / name), 0600) << name;
    }
  }
  // Loosened since, by hand or by an older version: narrowed again.
  ::chmod(file().c_str(), 0644);
  ::chmod(folder().c_str(), 0777);
  // A plain reopen must narrow the modes a second time.
  auto journal = open();
  EXPECT_EQ(mode_of(file()), 0600);
  EXPECT_EQ(mode_of(folder()), 0700);
}

TEST_F(JournalTest, a_folder_of_another_user_is_refused) {
  // Handing the folder to another user needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  fs::create_directories(folder());
  ASSERT_EQ(
      ::chown(folder().c_str(), testing_support::unprivileged_id, testing_support::unprivileged_id),
      0);
  auto opened = Journal::open_checked(folder(), clock());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Importjournal nicht nutzbar: der Ordner " + folder().string() +
                                " gehört einem anderen Benutzer");
  // Refused before anything is created inside the foreign folder.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(JournalTest, a_link_in_place_of_the_folder_is_refused) {
  const auto real = dir_.path() / "real";
  fs::create_directories(real);
  // The folder path is itself a symlink to a real directory.
  fs::create_symlink(real, folder());
  auto opened = Journal::open_checked(folder(), clock());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("Importjournal nicht nutzbar: ")) << opened.error();
  // Still empty, so nothing was created through the link.
  EXPECT_TRUE(fs::is_empty(real));
}

TEST_F(JournalTest, it_is_a_write_ahead_journal_of_a_known_layout) {
  auto journal = open();
  ASSERT_TRUE(journal.start_run(dlx_run(1)));
  const auto out = [&](const char* sql) {
    std::string command = "sqlite3 '" + file().string() + "' '" + sql + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[64] = {};
    const auto n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    ::pclose(pipe);
    return std::string(buffer, n);
  };
  EXPECT_EQ(out("PRAGMA journal_mode"), "wal\n");
  // The layout version that the damage cases above step above (7) and below (1).
  EXPECT_EQ(out("PRAGMA user_version"), "6\n");
  // Pages freed by a prune can be given back to the file system (2: incremental).
  EXPECT_EQ(out("PRAGMA auto_vacuum"), "2\n");
}

}  // namespace
}  // namespace dederu::journal
