/*
 * Tests move_recorded, which moves a study's container or a run's file into a folder and records
 * where it went. A run cut off at any step of such a move and repeated must end with exactly one
 * filed copy, recorded in the journal. Before moving, a fingerprint is recorded: the file's
 * identity (device and inode) when it can be renamed, or its size and SHA-256 when it must be
 * copied. The cut-off suite drives each intermediate state, and the impostor suite checks that a
 * file of the same name, size and bytes is not taken for one recorded by identity. Further tests
 * cover another file system, missing sources, onward moves and the fingerprint itself.
 */
#include "journal/filing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "files/housekeeping.hpp"
#include "journal_fixture.hpp"
#include "support/files.hpp"

namespace dederu::journal {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Counts regular files only, to show that a repeated move left no extra copy.
std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

class FilingTest : public JournalTest {
 protected:
  // Each test starts with a journal holding a one-study dlx run, whose study is the entry moved,
  // and a source container under work/.
  void SetUp() override {
    journal_.emplace(open());
    auto run = journal_->start_run(dlx_run(1));
    ASSERT_TRUE(run);
    study_ = {EntryRef::Kind::study, run->studies[0].id};
    write_file(src_, "PK container of study 1");
    fs::create_directories(history_);
  }

  std::optional<Journal> journal_;
  EntryRef study_;
  fs::path src_ = dir_.path() / "work" / "s1.zip";
  fs::path history_ = dir_.path() / "history";
};

// Where a run may have been cut off during a move, and what the repeat must find.
struct CutOff {
  const char* name;
  // Brings the folders and the journal to the state the cut left them in.
  std::function<void(Journal&, const EntryRef&, const fs::path& src, const fs::path& history)>
      leave;
  // The name the container must end up under in history; it also sets how many files history then
  // holds.
  const char* filed_as;
};

class FilingCutOff : public FilingTest, public ::testing::WithParamInterface<CutOff> {};

TEST_P(FilingCutOff, a_repeated_move_files_the_container_exactly_once) {
  // Brings the folders and journal to the cut state before the repeat.
  GetParam().leave(*journal_, study_, src_, history_);
  auto moved = move_recorded(*journal_, study_, src_, history_);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(fs::path(*moved), history_ / GetParam().filed_as);
  EXPECT_EQ(read_file(*moved), "PK container of study 1");
  EXPECT_FALSE(fs::exists(src_));
  // s1.zip means history holds only the container; s1 (2).zip adds one earlier file; s1 (3).zip
  // adds two.
  EXPECT_EQ(files_in(history_), GetParam().filed_as == std::string("s1.zip")       ? 1U
                                : GetParam().filed_as == std::string("s1 (2).zip") ? 2U
                                                                                   : 3U);
  // The journal's filed place is the path the repeat returned.
  EXPECT_EQ(journal_->filing(study_)->filed_to, *moved);
  // And once more, as a run cut off right after it would.
  EXPECT_EQ(move_recorded(*journal_, study_, src_, history_), *moved);
}

// Each case stops one step further into a move: content fingerprint, move, numbered move, copy
// without deleting the source, identity, rename, numbered rename, and the full move.
const CutOff cut_offs[] = {
    {"before_anything", [](Journal&, const EntryRef&, const fs::path&, const fs::path&) {},
     "s1.zip"},
    {"after_the_fingerprint",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path&) {
       // fingerprint_path returns a result holding an optional fingerprint; ** unwraps both.
       ASSERT_TRUE(j.record_fingerprint(e, **fingerprint_path(src)));
     },
     "s1.zip"},
    {"after_the_move_before_it_was_recorded",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       ASSERT_TRUE(j.record_fingerprint(e, **fingerprint_path(src)));
       // Moved, but the journal still holds no filed place.
       ASSERT_TRUE(files::move_to_dir(src, history));
     },
     "s1.zip"},
    {"after_a_move_that_took_a_numbered_name",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       // The name s1.zip is taken, so the move takes s1 (2).zip and the repeat must pick it by
       // content among two files.
       write_file(history / "s1.zip", "an earlier study's container");
       ASSERT_TRUE(j.record_fingerprint(e, **fingerprint_path(src)));
       ASSERT_TRUE(files::move_to_dir(src, history));
     },
     "s1 (2).zip"},
    {"after_a_copy_across_file_systems_before_its_source_was_deleted",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       ASSERT_TRUE(j.record_fingerprint(e, **fingerprint_path(src)));
       // Copied but the source kept; the repeat must not make a second copy.
       ASSERT_TRUE(files::copy_file_to_dir(src, history));
     },
     "s1.zip"},
    {"after_the_identity",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       // Same device, so move_fingerprint gives the identity instead of a content digest.
       ASSERT_TRUE(j.record_fingerprint(e, **move_fingerprint(src, history)));
     },
     "s1.zip"},
    {"after_a_rename_by_identity_before_it_was_recorded",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       ASSERT_TRUE(j.record_fingerprint(e, **move_fingerprint(src, history)));
       ASSERT_TRUE(*files::rename_to_dir(src, history));
     },
     "s1.zip"},
    {"after_a_rename_by_identity_that_took_a_numbered_name",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       // Two taken names push the rename to s1 (3).zip, which the repeat must find by identity.
       write_file(history / "s1.zip", "PK container of study 8");
       write_file(history / "s1 (2).zip", "PK container of study 9");
       ASSERT_TRUE(j.record_fingerprint(e, **move_fingerprint(src, history)));
       ASSERT_TRUE(*files::rename_to_dir(src, history));
     },
     "s1 (3).zip"},
    {"after_everything",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       // A finished move; the repeat only returns the recorded place.
       ASSERT_TRUE(move_recorded(j, e, src, history));
     },
     "s1.zip"},
};

INSTANTIATE_TEST_SUITE_P(Journal, FilingCutOff, ::testing::ValuesIn(cut_offs),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FilingTest, a_missing_source_whose_bytes_are_nowhere_fails_with_a_text) {
  // A content fingerprint is recorded, the source removed, and a file of the same name but other
  // bytes put in history.
  ASSERT_TRUE(journal_->record_fingerprint(study_, **fingerprint_path(src_)));
  fs::remove(src_);
  write_file(history_ / "s1.zip", "another container of that name");
  auto moved = move_recorded(*journal_, study_, src_, history_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Datei " + src_.string() + " fehlt, und in " + history_.string() +
                               " liegt keine Datei mit ihrem Inhalt");
}

// A file moved by rename is known by its identity: a file that took its place, of the
// same name and size and even the same bytes, is not it.
struct Impostor {
  const char* name;
  // Leaves the journal holding the identity of src, src gone, and an impostor in history.
  std::function<void(Journal&, const EntryRef&, const fs::path& src, const fs::path& history)>
      leave;
};

class FilingImpostor : public FilingTest, public ::testing::WithParamInterface<Impostor> {};

TEST_P(FilingImpostor, is_not_taken_for_the_moved_file) {
  GetParam().leave(*journal_, study_, src_, history_);
  ASSERT_FALSE(fs::exists(src_));
  auto moved = move_recorded(*journal_, study_, src_, history_);
  // On an unexpected success, the returned path is printed.
  ASSERT_FALSE(moved) << *moved;
  EXPECT_EQ(moved.error(), "Datei " + src_.string() + " fehlt, und in " + history_.string() +
                               " liegt keine Datei mit ihrem Inhalt");
  // The impostor stays untouched and no further file is added.
  EXPECT_EQ(read_file(history_ / "s1.zip"), "PK container of study 1");
  EXPECT_EQ(files_in(history_), 1U);
}

const Impostor impostors[] = {
    {"in_the_source_names_place",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       // The source's identity is recorded, then a copy with a new inode but the same bytes takes
       // the name in history and the source is removed.
       ASSERT_TRUE(j.record_fingerprint(e, **move_fingerprint(src, history)));
       const auto copy = src.parent_path() / "copy";
       fs::copy_file(src, copy);
       fs::remove(src);
       fs::rename(copy, history / "s1.zip");
     }},
    {"in_place_of_the_recorded_filing",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       // After a full move, the filed file is replaced by a copy with a new inode and the same
       // bytes.
       ASSERT_TRUE(move_recorded(j, e, src, history));
       const auto copy = src.parent_path() / "copy";
       fs::copy_file(history / "s1.zip", copy);
       fs::remove(history / "s1.zip");
       fs::rename(copy, history / "s1.zip");
     }},
};

INSTANTIATE_TEST_SUITE_P(Journal, FilingImpostor, ::testing::ValuesIn(impostors),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FilingTest, a_rename_is_recorded_by_identity_without_reading_the_content) {
  ASSERT_TRUE(move_recorded(*journal_, study_, src_, history_));
  const auto print = journal_->filing(study_)->fingerprint;
  ASSERT_TRUE(print);
  // The filed file's device and inode must equal the recorded identity; an empty sha256 shows the
  // content was not hashed.
  struct stat filed {};
  ASSERT_EQ(::stat((history_ / "s1.zip").c_str(), &filed), 0);
  ASSERT_TRUE(print->identity);
  EXPECT_EQ(print->identity->device, filed.st_dev);
  EXPECT_EQ(print->identity->inode, filed.st_ino);
  EXPECT_EQ(print->size, std::string("PK container of study 1").size());
  EXPECT_TRUE(print->sha256.empty());
}

// A folder on another file system than the test's own (memory), when there is one.
class OtherFileSystem {
 public:
  OtherFileSystem() {
    // TMPDIR points to /dev/shm only while the folder is made; ScopedEnv restores it afterwards.
    const testing_support::ScopedEnv in_memory("TMPDIR", "/dev/shm");
    dir_.emplace();
  }
  // Gives the folder only if it exists and lies on another device than here; otherwise nullopt,
  // and the caller skips.
  std::optional<fs::path> folder(const fs::path& here) const {
    struct stat there {};
    struct stat ours {};
    if (dir_->path().empty() || ::stat(dir_->path().c_str(), &there) != 0 ||
        ::stat(here.c_str(), &ours) != 0 || there.st_dev == ours.st_dev) {
      return std::nullopt;
    }
    return dir_->path();
  }

 private:
  std::optional<testing_support::TempDir> dir_;
};

TEST_F(FilingTest, a_move_across_file_systems_is_recorded_and_found_by_content) {
  const OtherFileSystem other;
  const auto elsewhere = other.folder(dir_.path());
  if (!elsewhere) GTEST_SKIP() << "/dev/shm lies on the test folder's file system";
  const auto history = *elsewhere / "history";
  // Cut off after the copy and the deletion of its source, before the filing was recorded.
  const auto print = **move_fingerprint(src_, history);
  EXPECT_FALSE(print.identity);
  EXPECT_EQ(print, **fingerprint_path(src_));
  ASSERT_TRUE(journal_->record_fingerprint(study_, print));
  // Moved after the fingerprint was recorded; the repeat must find the copy by its content.
  ASSERT_TRUE(files::move_to_dir(src_, history));
  auto moved = move_recorded(*journal_, study_, src_, history);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(fs::path(*moved), history / "s1.zip");
  EXPECT_EQ(journal_->filing(study_)->filed_to, *moved);
}

TEST_F(FilingTest, a_file_known_by_identity_that_cannot_be_renamed_is_recorded_by_content_first) {
  // As when one file system is reached through two mounts: the devices looked equal, the
  // rename fails and the file is copied.
  const OtherFileSystem other;
  const auto elsewhere = other.folder(dir_.path());
  if (!elsewhere) GTEST_SKIP() << "/dev/shm lies on the test folder's file system";
  const auto history = *elsewhere / "history";
  // Taken against dir_ itself, on the same device, so it holds an identity even though the real
  // target is elsewhere.
  const auto identity = **move_fingerprint(src_, dir_.path());
  ASSERT_TRUE(identity.identity);
  const auto content = **fingerprint_path(src_);
  ASSERT_TRUE(journal_->record_fingerprint(study_, identity));
  // A filing with no filed place and the identity as its fingerprint.
  Filing recorded{std::nullopt, identity};
  files::MoveFolders folders;
  // The rename across devices fails and the file is copied; before that the journal's fingerprint
  // is changed to the content one, as checked below.
  auto placed = place_as_recorded(*journal_, study_, recorded, identity, src_, history,
                                  files::FolderFlush::now, folders);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(fs::path(*placed), history / "s1.zip");
  EXPECT_FALSE(fs::exists(src_));
  EXPECT_EQ(journal_->filing(study_)->fingerprint, content);
  // Cut off before the filing was recorded: the repeat knows the copy by its content.
  auto again = move_recorded(*journal_, study_, src_, history);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *placed);
}

TEST_F(FilingTest, a_source_never_seen_fails_with_the_moves_own_text) {
  fs::remove(src_);
  auto moved = move_recorded(*journal_, study_, src_, history_);
  ASSERT_FALSE(moved);
  // With nothing recorded and no source, the result equals move_to_dir's own for the same
  // arguments.
  EXPECT_EQ(moved, files::move_to_dir(src_, history_));
}

TEST_F(FilingTest, a_container_filed_as_failed_moves_on_to_the_history_after_a_resend) {
  const auto errors = dir_.path() / "errors";
  auto failed = move_recorded(*journal_, study_, src_, errors);
  ASSERT_TRUE(failed);
  EXPECT_EQ(fs::path(*failed), errors / "s1.zip");
  // Moving from the errors place onward to history removes the file from errors.
  auto filed = move_recorded(*journal_, study_, *failed, history_);
  ASSERT_TRUE(filed) << filed.error();
  EXPECT_EQ(fs::path(*filed), history_ / "s1.zip");
  EXPECT_FALSE(fs::exists(errors / "s1.zip"));
}

TEST_F(FilingTest, files_are_recorded_apart_from_their_study) {
  // A media run with one listed file, whose filing is kept apart from the dlx study's.
  auto run = journal_->start_run({"media", "dicom", "A@h:104", "{}", {{"1.2", "S", {"/cd/IM1"}}}});
  const EntryRef file{EntryRef::Kind::file, run->studies[0].files[0].id};
  const auto image = dir_.path() / "cd" / "IM1";
  write_file(image, "DICM image");
  auto moved = move_recorded(*journal_, file, image, history_);
  ASSERT_TRUE(moved);
  EXPECT_EQ(journal_->filing(file)->filed_to, *moved);
  EXPECT_FALSE(journal_->filing(study_)->filed_to);
  EXPECT_FALSE(journal_->filing(study_)->fingerprint);
}

TEST(Fingerprint, is_the_size_and_sha256_of_the_content) {
  testing_support::TempDir dir;
  write_file(dir / "abc", "abc");
  const auto print = **fingerprint_path(dir / "abc");
  EXPECT_EQ(print.size, 3U);
  // The expected digest is compared as 32 raw bytes, not as hex text.
  const unsigned char sha_of_abc[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                      0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                      0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                      0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(print.sha256, std::string(reinterpret_cast<const char*>(sha_of_abc), 32));
  // A missing file: the call succeeds with an empty fingerprint.
  EXPECT_FALSE(*fingerprint_path(dir / "missing"));
  fs::create_symlink(dir / "abc", dir / "link");
  // A symlink: the call itself fails.
  EXPECT_FALSE(fingerprint_path(dir / "link"));
}

}  // namespace
}  // namespace dederu::journal
