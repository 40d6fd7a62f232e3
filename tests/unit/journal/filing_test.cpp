#include "journal/filing.hpp"

#include <gtest/gtest.h>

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

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

class FilingTest : public JournalTest {
 protected:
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
  const char* filed_as;
};

class FilingCutOff : public FilingTest, public ::testing::WithParamInterface<CutOff> {};

TEST_P(FilingCutOff, a_repeated_move_files_the_container_exactly_once) {
  GetParam().leave(*journal_, study_, src_, history_);
  auto moved = move_recorded(*journal_, study_, src_, history_);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(fs::path(*moved), history_ / GetParam().filed_as);
  EXPECT_EQ(read_file(*moved), "PK container of study 1");
  EXPECT_FALSE(fs::exists(src_));
  EXPECT_EQ(files_in(history_), GetParam().filed_as == std::string("s1.zip") ? 1U : 2U);
  EXPECT_EQ(journal_->filing(study_)->filed_to, *moved);
  // And once more, as a run cut off right after it would.
  EXPECT_EQ(move_recorded(*journal_, study_, src_, history_), *moved);
}

const CutOff cut_offs[] = {
    {"before_anything", [](Journal&, const EntryRef&, const fs::path&, const fs::path&) {},
     "s1.zip"},
    {"after_the_fingerprint",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path&) {
       ASSERT_TRUE(j.record_fingerprint(e, **fingerprint_path(src)));
     },
     "s1.zip"},
    {"after_the_move_before_it_was_recorded",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       ASSERT_TRUE(j.record_fingerprint(e, **fingerprint_path(src)));
       ASSERT_TRUE(files::move_to_dir(src, history));
     },
     "s1.zip"},
    {"after_a_move_that_took_a_numbered_name",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       write_file(history / "s1.zip", "an earlier study's container");
       ASSERT_TRUE(j.record_fingerprint(e, **fingerprint_path(src)));
       ASSERT_TRUE(files::move_to_dir(src, history));
     },
     "s1 (2).zip"},
    {"after_a_copy_across_file_systems_before_its_source_was_deleted",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       ASSERT_TRUE(j.record_fingerprint(e, **fingerprint_path(src)));
       ASSERT_TRUE(files::copy_file_to_dir(src, history));
     },
     "s1.zip"},
    {"after_everything",
     [](Journal& j, const EntryRef& e, const fs::path& src, const fs::path& history) {
       ASSERT_TRUE(move_recorded(j, e, src, history));
     },
     "s1.zip"},
};

INSTANTIATE_TEST_SUITE_P(Journal, FilingCutOff, ::testing::ValuesIn(cut_offs),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(FilingTest, a_missing_source_whose_bytes_are_nowhere_fails_with_a_text) {
  ASSERT_TRUE(journal_->record_fingerprint(study_, **fingerprint_path(src_)));
  fs::remove(src_);
  write_file(history_ / "s1.zip", "another container of that name");
  auto moved = move_recorded(*journal_, study_, src_, history_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Datei " + src_.string() + " fehlt, und in " + history_.string() +
                               " liegt keine Datei mit ihrem Inhalt");
}

TEST_F(FilingTest, a_source_never_seen_fails_with_the_moves_own_text) {
  fs::remove(src_);
  auto moved = move_recorded(*journal_, study_, src_, history_);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved, files::move_to_dir(src_, history_));
}

TEST_F(FilingTest, a_container_filed_as_failed_moves_on_to_the_history_after_a_resend) {
  const auto errors = dir_.path() / "errors";
  auto failed = move_recorded(*journal_, study_, src_, errors);
  ASSERT_TRUE(failed);
  EXPECT_EQ(fs::path(*failed), errors / "s1.zip");
  auto filed = move_recorded(*journal_, study_, *failed, history_);
  ASSERT_TRUE(filed) << filed.error();
  EXPECT_EQ(fs::path(*filed), history_ / "s1.zip");
  EXPECT_FALSE(fs::exists(errors / "s1.zip"));
}

TEST_F(FilingTest, files_are_recorded_apart_from_their_study) {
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
  const unsigned char sha_of_abc[] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                      0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                      0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                      0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(print.sha256, std::string(reinterpret_cast<const char*>(sha_of_abc), 32));
  EXPECT_FALSE(*fingerprint_path(dir / "missing"));
  fs::create_symlink(dir / "abc", dir / "link");
  EXPECT_FALSE(fingerprint_path(dir / "link"));
}

}  // namespace
}  // namespace dederu::journal
