/*
 * Checks that settle_files can be rerun after a settling was cut off partway and still files each
 * image exactly once. The SettleTest fixture opens a journal, writes two images under "cd", starts
 * a run whose one study lists both, and keeps their ids. Each parameter replays the work done
 * before the cut-off: recorded outcomes and a number of renames into the history folder. The test
 * then expects both images in history, a filing record with a read fingerprint, and the same
 * result from a second call.
 */
#include "journal/batch_filing.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "files/housekeeping.hpp"
#include "journal_fixture.hpp"
#include "support/files.hpp"

namespace dederu::journal {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::write_file;

// Two sent images of one study, settled into a history folder on their own file system.
class SettleTest : public JournalTest {
 protected:
  void SetUp() override {
    journal_.emplace(open());
    for (const char* name : {"IM1", "IM2"}) {
      sources_.push_back(dir_.path() / "cd" / name);
      write_file(sources_.back(), std::string("DICM image ") + name);
    }
    // The study lists both sources in order, so run->studies[0].files yields ids in the same
    // order, and ids_ and sources_ pair up by index.
    auto run = journal_->start_run({"media",
                                    "dicom",
                                    "A@h:104",
                                    "{}",
                                    {{"1.2", "S", {sources_[0].string(), sources_[1].string()}}}});
    ASSERT_TRUE(run) << run.error();
    for (const auto& file : run->studies[0].files) ids_.push_back(file.id);
  }

  // Builds one item per file, each marked sent and bound for history_, the same input for the
  // first settling and the repeat.
  std::vector<SettleItem> items() const {
    std::vector<SettleItem> out;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      out.push_back({ids_[i], State::sent, std::nullopt, sources_[i], history_, nullptr});
    }
    return out;
  }

  std::optional<Journal> journal_;
  std::vector<fs::path> sources_;
  std::vector<Id> ids_;
  fs::path history_ = dir_.path() / "history";
};

// Where a settling may have been cut off, given as what it had done by then.
struct SettleCutOff {
  const char* name;
  bool outcomes_recorded;
  // The first `renamed` files were already moved into the history folder before the cut-off.
  std::size_t renamed;  // of the files, in order
};

class SettleRepeat : public SettleTest, public ::testing::WithParamInterface<SettleCutOff> {};

TEST_P(SettleRepeat, files_each_image_once_where_it_was_renamed_to) {
  const auto& cut = GetParam();
  if (cut.outcomes_recorded) {
    std::vector<FileOutcomeRecord> outcomes;
    for (std::size_t i = 0; i < ids_.size(); ++i) {
      // The fingerprint is taken before any rename, as a run that had recorded its outcomes but
      // not yet moved the files would have it.
      outcomes.push_back(
          {ids_[i], State::sent, std::nullopt, **move_fingerprint(sources_[i], history_)});
    }
    ASSERT_TRUE(journal_->record_outcomes(outcomes));
  }
  for (std::size_t i = 0; i < cut.renamed; ++i) {
    // Renaming by hand leaves a source missing, so settle_files must find the image already in
    // history rather than fail.
    ASSERT_TRUE(*files::rename_to_dir(sources_[i], history_));
  }

  auto settled = settle_files(*journal_, items());
  ASSERT_TRUE(settled) << settled.error();
  ASSERT_EQ(settled->size(), 2U);
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    const auto& file = (*settled)[i];
    EXPECT_FALSE(file.move_error) << *file.move_error;
    EXPECT_EQ(file.filed_to, (history_ / sources_[i].filename()).string());
    EXPECT_FALSE(fs::exists(sources_[i]));
    EXPECT_EQ(read_file(history_ / sources_[i].filename()),
              "DICM image " + sources_[i].filename().string());
    const auto filing = journal_->filing({EntryRef::Kind::file, ids_[i]});
    EXPECT_EQ(filing->filed_to, file.filed_to);
    ASSERT_TRUE(filing->fingerprint);
    EXPECT_TRUE(filing->fingerprint->identity) << "the content was read for a rename";
  }
  // Exactly two entries show that no image was copied or filed a second time under another name.
  EXPECT_EQ(std::distance(fs::directory_iterator(history_), fs::directory_iterator()), 2);
  // And once more, as a run cut off before it learned of the filings would.
  auto again = settle_files(*journal_, items());
  ASSERT_TRUE(again) << again.error();
  for (std::size_t i = 0; i < ids_.size(); ++i) {
    EXPECT_EQ((*again)[i].filed_to, (*settled)[i].filed_to);
  }
}

// Four cut-off points, from nothing done to both files renamed; each name becomes the test's
// suffix through the lambda below.
const SettleCutOff settle_cut_offs[] = {
    {"before_anything", false, 0},
    {"after_the_outcomes", true, 0},
    {"after_one_rename", true, 1},
    {"after_both_renames", true, 2},
};

INSTANTIATE_TEST_SUITE_P(Journal, SettleRepeat, ::testing::ValuesIn(settle_cut_offs),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dederu::journal
