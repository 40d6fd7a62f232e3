/*
 * Checks which recorded files of one study can be sent again for a list of asked instance UIDs. A
 * fixture writes small CT images into a history folder and takes a mark of each. It then builds a
 * run whose study records every file as filed with that mark. Each test alters, drops or adds
 * files before asking. A table of cases covers what can happen to one filed file between the send
 * and the resend. A separate test covers container studies, whose files are picked from a fresh
 * unpacking rather than from the journal.
 */
#include "journal/missing_files.hpp"

#include <gtest/gtest.h>

// clang-format off
#include <dcmtk/config/osconfig.h>
// clang-format on
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "journal/file_mark.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace dederu::journal {
namespace {

namespace fs = std::filesystem;

const std::string study_uid = "1.2.826.0.1.3680043.10.9.1";
const std::string other_study = "1.2.826.0.1.3680043.10.9.2";

// Instance UIDs are study_uid plus ".1." and n, so sop(2) and sop(9) differ only in their last
// component and both still start with study_uid.
std::string sop(int n) {
  return study_uid + ".1." + std::to_string(n);
}

// Writes a minimal CT file holding only the identifying tags the lookup compares. ASSERT_TRUE
// inside a void helper returns only from this helper, so a failed write is recorded but does not
// end the calling test by itself.
void write_image(const fs::path& path, const std::string& instance, const std::string& study) {
  fs::create_directories(path.parent_path());
  DcmFileFormat file;
  DcmDataset& data = *file.getDataset();
  ASSERT_TRUE(data.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage).good());
  ASSERT_TRUE(data.putAndInsertString(DCM_SOPInstanceUID, instance.c_str()).good());
  ASSERT_TRUE(data.putAndInsertString(DCM_StudyInstanceUID, study.c_str()).good());
  ASSERT_TRUE(data.putAndInsertString(DCM_SeriesInstanceUID, (study + ".1").c_str()).good());
  ASSERT_TRUE(data.putAndInsertString(DCM_PatientID, "EXT-4711").good());
  ASSERT_TRUE(data.putAndInsertString(DCM_PatientName, "Muster^Max").good());
  ASSERT_TRUE(data.putAndInsertString(DCM_Modality, "CT").good());
  ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
}

// A media run of one study whose files were filed into the history folder: file n holds
// instance n, recorded as its run listed it.
class MissingFilesTest : public ::testing::Test {
 protected:
  // listed(n) is where the run first saw file n and filed(n) is where it lies now. Only the filed
  // path is ever written, so every hit the tests expect points at filed(n).
  fs::path listed(int n) const { return dir_.path() / "cd" / ("IM" + std::to_string(n)); }
  fs::path filed(int n) const { return dir_.path() / "verlauf" / ("IM" + std::to_string(n)); }

  // Each image is written before its mark is taken, so the mark describes the file as it was when
  // filed. Run id 3 and study id 7 are the ids the tests later pass to missing_files.
  journal::Run run_of(int files) {
    journal::Run run;
    run.id = 3;
    run.kind = "media";
    StudyEntry study;
    study.id = 7;
    for (int n = 1; n <= files; ++n) {
      write_image(filed(n), sop(n), study_uid);
      auto mark = take_mark(filed(n));
      EXPECT_TRUE(mark) << mark.error();
      // The file id equals n, so file id 2 in the tests below always names instance 2.
      study.files.push_back(
          {n, listed(n).string(), State::filed, std::nullopt, filed(n).string(), *mark});
    }
    run.studies.push_back(std::move(study));
    return run;
  }

  testing_support::TempDir dir_;
};

// Keeps the picked instance UIDs in result order, so tests can compare them against the order they
// asked in.
std::vector<std::string> sops_of(const MissingFiles& missing) {
  std::vector<std::string> out;
  for (const auto& file : missing.files) out.push_back(file.sop_instance_uid);
  return out;
}

// What became of file 2 (instance 2) between the send and the resend.
struct Later {
  const char* name;
  std::function<void(const fs::path&)> leave;
  // Whether instance 2 is sent again, else why it is left out.
  bool sent;
  LeftOutFile::Why why;
};

// Each row changes only file 2 after its mark was taken. Rewriting the same image is still sent,
// so the decision rests on what the file holds rather than on the file being untouched. Another
// instance or another study counts as other_image, while a removed file or a non-DICOM file counts
// as gone.
const Later later[] = {
    {"untouched", [](const fs::path&) {}, true, {}},
    {"written_anew_with_the_same_image",
     [](const fs::path& path) {
       fs::remove(path);
       write_image(path, sop(2), study_uid);
     },
     true,
     {}},
    {"removed_when_the_history_period_ended", [](const fs::path& path) { fs::remove(path); }, false,
     LeftOutFile::Why::gone},
    {"replaced_by_another_instance",
     [](const fs::path& path) {
       fs::remove(path);
       write_image(path, sop(9), study_uid);
     },
     false, LeftOutFile::Why::other_image},
    {"replaced_by_an_image_of_another_study",
     [](const fs::path& path) {
       fs::remove(path);
       write_image(path, sop(2), other_study);
     },
     false, LeftOutFile::Why::other_image},
    {"replaced_by_no_dicom_file",
     [](const fs::path& path) {
       fs::remove(path);
       testing_support::write_file(path, "kein DICOM");
     },
     false, LeftOutFile::Why::gone},
};

class MissingFileLater : public MissingFilesTest, public ::testing::WithParamInterface<Later> {};

// Only instances 2 and 3 are asked for, so instance 1 never shows up. A media run has no
// container, and both asked instances are recorded, so not_found stays empty in every row.
TEST_P(MissingFileLater, IsSentOnlyWhileItIsTheInstanceItWasRecordedAs) {
  const auto run = run_of(3);
  GetParam().leave(filed(2));
  const auto missing = missing_files(run, 7, study_uid, {sop(2), sop(3)});
  EXPECT_FALSE(missing.container);
  EXPECT_TRUE(missing.not_found.empty());
  if (GetParam().sent) {
    EXPECT_EQ(sops_of(missing), (std::vector{sop(2), sop(3)}));
    EXPECT_TRUE(missing.left_out.empty());
    ASSERT_EQ(missing.files.size(), 2U);
    EXPECT_EQ(missing.files[0].file_id, Id{2});
    EXPECT_EQ(missing.files[0].path, filed(2).string());
  } else {
    EXPECT_EQ(sops_of(missing), (std::vector{sop(3)}));
    ASSERT_EQ(missing.left_out.size(), 1U);
    EXPECT_EQ(missing.left_out[0].sop_instance_uid, sop(2));
    EXPECT_EQ(missing.left_out[0].path, filed(2).string());
    EXPECT_EQ(missing.left_out[0].why, GetParam().why);
  }
}

// Each row's name becomes the test name's suffix, so names must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(Journal, MissingFileLater, ::testing::ValuesIn(later),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(MissingFilesTest, PicksOnlyTheMissingInstancesOfThatStudyInTheOrderAsked) {
  auto run = run_of(4);
  // Another study of the run holds a file of the same instance: it is not this study's.
  StudyEntry other = run.studies[0];
  // The copy keeps file 1's path and mark but sits before study 7 in the run. A lookup that
  // ignored the study id would therefore find file 40 first.
  other.id = 8;
  other.files.resize(1);
  other.files[0].id = 40;
  run.studies.insert(run.studies.begin(), other);

  // sop(4) is asked twice yet picked once, and sop(6) has no file because run_of(4) makes only
  // instances 1 to 4. The result keeps the asked order: 4, then 1.
  const auto missing = missing_files(run, 7, study_uid, {sop(4), sop(1), sop(4), sop(6)});
  EXPECT_EQ(sops_of(missing), (std::vector{sop(4), sop(1)}));
  // The second pick is instance 1 under file id 1, not the other study's file 40.
  EXPECT_EQ(missing.files[1].file_id, Id{1});
  // An instance no file of the study records is named, not guessed.
  EXPECT_EQ(missing.not_found, (std::vector{sop(6)}));
}

TEST_F(MissingFilesTest, AFileListedWithoutWhatItHeldIsNeverTakenForAnInstance) {
  auto run = run_of(2);
  // Dropping file 2's mark leaves its path and state intact. Instance 2 then lands in not_found
  // rather than left_out, since nothing records that the file held it.
  run.studies[0].files[1].mark.reset();
  const auto missing = missing_files(run, 7, study_uid, {sop(1), sop(2)});
  EXPECT_EQ(sops_of(missing), (std::vector{sop(1)}));
  EXPECT_EQ(missing.not_found, (std::vector{sop(2)}));
}

TEST_F(MissingFilesTest, AnUnknownStudyFindsNothing) {
  // Study 99 is not in the run, so every asked instance is reported as not found.
  const auto missing = missing_files(run_of(1), 99, study_uid, {sop(1)});
  EXPECT_TRUE(missing.files.empty());
  EXPECT_EQ(missing.not_found, (std::vector{sop(1)}));
}

// The recorded file lies in a temporary folder that no longer exists. The lookup therefore answers
// only with where the container was filed, and the test then plays the caller by writing unpacked
// files itself.
TEST_F(MissingFilesTest, AContainerStudyIsPickedFromItsFilesUnpackedAgain) {
  journal::Run run;
  run.id = 4;
  run.kind = "dlx";
  StudyEntry study;
  study.id = 9;
  study.container = (dir_.path() / "dlx-tmp" / "dlx-1.zip").string();
  study.filed_to = (dir_.path() / "verlauf" / "dlx-1.zip").string();
  // The files it was unpacked to once, gone with their folder.
  study.files.push_back({1, (dir_.path() / "dlx-tmp" / "x" / "a.dcm").string(), State::sent,
                         std::nullopt, std::nullopt, std::nullopt});
  run.studies.push_back(study);
  // Nothing is picked from the journal here; container carries study.filed_to, the archive in the
  // history folder.
  const auto recorded = missing_files(run, 9, study_uid, {sop(2)});
  EXPECT_EQ(recorded.container, study.filed_to);
  EXPECT_TRUE(recorded.files.empty());

  const auto unpacked = dir_.path() / "erneut";
  write_image(unpacked / "a.dcm", sop(1), study_uid);
  write_image(unpacked / "b.dcm", sop(2), study_uid);
  // The same instance under another study's UID is another image.
  write_image(unpacked / "c.dcm", sop(3), other_study);
  testing_support::write_file(unpacked / "README.TXT", "kein DICOM");
  // The non-DICOM file comes first to show it is skipped. c.dcm holds sop(3) under other_study, so
  // sop(3) ends in not_found even though a file of that instance exists.
  const auto picked = missing_in_unpacked(
      {unpacked / "README.TXT", unpacked / "a.dcm", unpacked / "b.dcm", unpacked / "c.dcm"},
      study_uid, {sop(2), sop(3)});
  EXPECT_EQ(sops_of(picked), (std::vector{sop(2)}));
  EXPECT_EQ(picked.files[0].path, (unpacked / "b.dcm").string());
  // Unpacked files have no journal record, so file_id stays empty.
  EXPECT_FALSE(picked.files[0].file_id);
  EXPECT_EQ(picked.not_found, (std::vector{sop(3)}));
}

}  // namespace
}  // namespace dederu::journal
