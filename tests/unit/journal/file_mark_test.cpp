/*
 * Tests how a file's mark (the SOP instance, study, patient ID, issuer, name and birth date read
 * from a DICOM file) is taken and later compared, and how a journal run keeps and uses those
 * marks. write_image builds a small CT image with DCMTK from an Image record. One parameterised
 * suite changes the file at a fixed path between taking a mark and comparing, expecting same,
 * differs or missing. Another rewrites the file at an unchanged size, so the mark must come from
 * the bytes now present. MarkedRunTest starts a media run whose listed files carry marks and
 * checks that filing, batch settling and path lookups keep another disc's file out of the run. A
 * last test builds a layout-2 journal with the sqlite3 tool and opens it.
 */
#include "journal/file_mark.hpp"

#include <gtest/gtest.h>

// clang-format off
#include <dcmtk/config/osconfig.h>
// clang-format on
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dicom/file_description.hpp"
#include "journal/batch_filing.hpp"
#include "journal/filing.hpp"
#include "journal_fixture.hpp"
#include "support/files.hpp"

namespace dederu::journal {
namespace {

namespace fs = std::filesystem;
using testing_support::write_file;

// One image of one patient as a CD holds it.
struct Image {
  // Each field feeds one element in write_image and one member of InstanceMark, so tests build
  // variants with `with` instead of restating all six values.
  std::string sop = "1.2.826.0.1.3680043.10.9.1.1";
  std::string study = "1.2.826.0.1.3680043.10.9.1";
  std::string id = "EXT-4711";
  std::string issuer = "KLINIK-A";
  std::string name = "Muster^Max";
  std::string birth = "19600102";
};

// Each ASSERT here returns only from this helper, not from the calling test; the failure is still
// recorded against the test.
void write_image(const fs::path& path, const Image& image) {
  // Creating the parent folders lets tests write under cdrom/DICOM without preparing it first.
  fs::create_directories(path.parent_path());
  DcmFileFormat file;
  DcmDataset& data = *file.getDataset();
  ASSERT_TRUE(data.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage).good());
  ASSERT_TRUE(data.putAndInsertString(DCM_SOPInstanceUID, image.sop.c_str()).good());
  ASSERT_TRUE(data.putAndInsertString(DCM_StudyInstanceUID, image.study.c_str()).good());
  // The series UID is the study UID with ".1" appended, so an Image with another study also gets
  // another series.
  ASSERT_TRUE(data.putAndInsertString(DCM_SeriesInstanceUID, (image.study + ".1").c_str()).good());
  ASSERT_TRUE(data.putAndInsertString(DCM_PatientID, image.id.c_str()).good());
  ASSERT_TRUE(data.putAndInsertString(DCM_IssuerOfPatientID, image.issuer.c_str()).good());
  ASSERT_TRUE(data.putAndInsertString(DCM_PatientName, image.name.c_str()).good());
  ASSERT_TRUE(data.putAndInsertString(DCM_PatientBirthDate, image.birth.c_str()).good());
  ASSERT_TRUE(data.putAndInsertString(DCM_Modality, "CT").good());
  // Saved with explicit little-endian syntax; FileMarkAfterScan depends on two images with
  // same-length strings giving files of equal size.
  ASSERT_TRUE(file.saveFile(path.c_str(), EXS_LittleEndianExplicit).good());
}

// What lies at the listed path when the file is acted on again, and the verdict.
struct Later {
  // Turned into the test's name suffix by the INSTANTIATE name generator, so it must be a valid
  // identifier and unique in the table.
  const char* name;
  // Runs after the mark was taken and gets the path and the image first written there, so it can
  // change what lies at that path.
  std::function<void(const fs::path&, const Image&)> leave;
  Verdict verdict;
};

// Copies base and replaces one string member through a pointer to member; for example
// with(Image{}, &Image::id, "EXT-999") is the default image with only its patient ID changed.
Image with(const Image& base, std::string Image::*field, std::string value) {
  Image out = base;
  out.*field = std::move(value);
  return out;
}

// An untouched or identically rewritten image stays same, a change to any one of the six marked
// fields gives differs, and a removed or non-DICOM file gives missing.
const Later later[] = {
    {"the_same_file_untouched", [](const fs::path&, const Image&) {}, Verdict::same},
    // Copied back from elsewhere: a new inode and time, the same image.
    {"the_same_image_written_anew",
     [](const fs::path& path, const Image& image) {
       // Removing first makes write_image create a new file instead of writing into the old one.
       fs::remove(path);
       write_image(path, image);
     },
     Verdict::same},
    {"another_disc_with_the_same_names",
     [](const fs::path& path, const Image&) {
       fs::remove(path);
       // Every field differs from the default, as if another disc were mounted at the same path.
       write_image(path, Image{"1.2.826.0.1.3680043.10.9.2.1", "1.2.826.0.1.3680043.10.9.2",
                               "EXT-999", "KLINIK-A", "Anders^Anna", "19700304"});
     },
     Verdict::differs},
    {"the_same_image_under_another_id",
     [](const fs::path& path, const Image& image) {
       fs::remove(path);
       write_image(path, with(image, &Image::id, "EXT-999"));
     },
     Verdict::differs},
    {"the_same_id_of_another_issuer",
     [](const fs::path& path, const Image& image) {
       fs::remove(path);
       // Only the issuer changes: the same patient ID issued by another issuer is a different
       // patient.
       write_image(path, with(image, &Image::issuer, "KLINIK-B"));
     },
     Verdict::differs},
    {"the_same_id_with_another_name",
     [](const fs::path& path, const Image& image) {
       fs::remove(path);
       write_image(path, with(image, &Image::name, "Muster^Moritz"));
     },
     Verdict::differs},
    {"the_same_id_with_another_birth_date",
     [](const fs::path& path, const Image& image) {
       fs::remove(path);
       write_image(path, with(image, &Image::birth, "19610102"));
     },
     Verdict::differs},
    {"another_image_of_the_same_patient",
     [](const fs::path& path, const Image& image) {
       fs::remove(path);
       // Same patient and study, another SOP instance UID: the mark identifies the instance, not
       // just the patient.
       write_image(path, with(image, &Image::sop, "1.2.826.0.1.3680043.10.9.1.2"));
     },
     Verdict::differs},
    {"gone", [](const fs::path& path, const Image&) { fs::remove(path); }, Verdict::missing},
    {"no_dicom_file_any_more",
     [](const fs::path& path, const Image&) {
       fs::remove(path);
       // A file that is not DICOM is judged like an absent file, not as a differing one.
       write_file(path, "kein DICOM");
     },
     Verdict::missing},
};

// Each parameter runs in a fresh temporary folder held in dir_.
class FileMarkLater : public ::testing::TestWithParam<Later> {
 protected:
  testing_support::TempDir dir_;
};

TEST_P(FileMarkLater, the_file_at_the_listed_path_is_compared_with_what_was_listed) {
  const auto path = dir_.path() / "cdrom" / "DICOM" / "IM000001";
  const Image image;
  write_image(path, image);
  // The mark must hold exactly the six values write_image wrote, in InstanceMark's member order.
  auto mark = take_mark(path);
  ASSERT_TRUE(mark) << mark.error();
  EXPECT_EQ(mark->instance, (InstanceMark{image.sop, image.study, image.id, image.issuer,
                                          image.name, image.birth}));
  // The change happens between taking the mark and comparing with it.
  GetParam().leave(path, image);
  // compare_with reads the file at path again and judges it against the stored mark.
  EXPECT_EQ(compare_with(path, *mark).verdict, GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(Journal, FileMarkLater, ::testing::ValuesIn(later),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FileMark, the_marks_of_a_whole_medium_are_each_files_own_in_the_order_listed) {
  // Enough files for the marks to be read on several threads.
  testing_support::TempDir dir;
  std::vector<std::string> paths;
  // Indices with i % 7 == 3 (3, 10, 17, … 598, which is 86 of the 600) get non-DICOM bytes, so
  // failures are interleaved with successes.
  for (int i = 0; i < 600; ++i) {
    // Zero-padded to four digits, for example IM0003.
    const auto path = dir.path() / fmt::format("IM{:04}", i);
    if (i % 7 == 3) {
      write_file(path, "kein DICOM");
    } else {
      // The SOP UID ends in the file's index, so the mark at position i can be matched to its own
      // file.
      write_image(path,
                  with(Image{}, &Image::sop, fmt::format("1.2.826.0.1.3680043.10.9.1.{}", i)));
    }
    paths.push_back(path.string());
  }
  // One result per path, in the order given; a file without a mark gives an empty result at its
  // place instead of shortening the list.
  const auto marks = take_marks(paths);
  ASSERT_EQ(marks.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i % 7 == 3) {
      EXPECT_FALSE(marks[i]) << paths[i];
    } else {
      ASSERT_TRUE(marks[i]) << paths[i];
      // The index in the UID proves result i came from file i and not from a neighbour read on
      // another thread.
      EXPECT_EQ(marks[i]->instance.sop_instance_uid,
                fmt::format("1.2.826.0.1.3680043.10.9.1.{}", i));
      EXPECT_EQ(marks[i]->instance.patient_id, "EXT-4711");
    }
  }
}

// compare_with with std::nullopt as the stored mark.
TEST(FileMark, a_file_listed_without_a_mark_is_read_but_never_taken_for_the_listed_one) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "IM1";
  write_image(path, Image{});
  // With no stored mark the file is still read and returned in found, but the verdict is
  // unrecorded rather than same.
  const auto compared = compare_with(path, std::nullopt);
  EXPECT_EQ(compared.verdict, Verdict::unrecorded);
  ASSERT_TRUE(compared.found);
  EXPECT_EQ(compared.found->patient_id, "EXT-4711");
}

// How a file changes after the scan read its header, leaving its size as it was: a
// remembered header must never stand in for what the file holds now.
struct Changed {
  const char* name;
  // Gets the path and the other patient's image to leave there.
  std::function<void(const fs::path&, const Image&)> change;
};

// The bytes of `image` written over the file at `path`, which keeps its inode.
void write_over(const fs::path& path, const Image& image) {
  // The new image is written beside the target and its bytes copied into the existing file, so the
  // inode stays and only the content changes.
  const auto beside = fs::path(path.string() + ".new");
  write_image(beside, image);
  write_file(path, testing_support::read_file(beside));
  fs::remove(beside);
}

void set_modified(const fs::path& path, const timespec& modified) {
  // UTIME_OMIT in the first slot leaves the access time as it is; the second slot sets the
  // modification time.
  const timespec times[2] = {{0, UTIME_OMIT}, modified};
  // AT_FDCWD with flag 0 resolves the path from the working directory and follows symlinks.
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Three ways to replace the content while keeping the size: written in place with a new time, a
// new inode renamed over it, and written in place with the old modification time restored.
const Changed changed[] = {
    // A time of its own, so that no clock's coarseness can hide the change.
    {"written_over_in_place",
     [](const fs::path& path, const Image& image) {
       write_over(path, image);
       // A fixed time in seconds, unlike the time the scan read the file.
       set_modified(path, {978307200, 0});
     }},
    {"replaced_by_a_file_renamed_over_it",
     [](const fs::path& path, const Image& image) {
       const auto beside = fs::path(path.string() + ".new");
       write_image(beside, image);
       // The rename gives the path a new inode holding a file of the same size.
       fs::rename(beside, path);
     }},
    // Its modification time set back as it was: the change time still tells.
    {"written_over_with_its_time_set_back",
     [](const fs::path& path, const Image& image) {
       // Taken before the rewrite so the old modification and change times can be restored and
       // compared.
       struct stat before {};
       ASSERT_EQ(stat(path.c_str(), &before), 0);
       write_over(path, image);
       // Restoring the modification time itself updates the change time, which is then the only
       // sign of the rewrite.
       set_modified(path, before.st_mtim);
       struct stat after {};
       ASSERT_EQ(stat(path.c_str(), &after), 0);
       // If the change time is equal to the nanosecond, nothing but the content tells the files
       // apart, so the case is skipped instead of judged.
       if (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           after.st_ctim.tv_nsec == before.st_ctim.tv_nsec) {
         GTEST_SKIP() << "the file system's clock did not move between the two writes";
       }
     }},
};

// Each parameter runs in a fresh temporary folder held in dir_.
class FileMarkAfterScan : public ::testing::TestWithParam<Changed> {
 protected:
  testing_support::TempDir dir_;
};

TEST_P(FileMarkAfterScan, a_file_changed_since_the_scan_read_it_is_read_again) {
  const auto path = dir_.path() / "cdrom" / "DICOM" / "IM000001";
  const Image image;
  write_image(path, image);
  // The scan's read, as the card shows it.
  auto scanned = dicom::describe_dicom_file(path.string());
  ASSERT_TRUE(scanned) << scanned.error();
  ASSERT_EQ(scanned->patient_id, "EXT-4711");
  // Unchanged, it is what the scan read.
  auto unchanged = take_mark(path);
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(unchanged->instance.patient_id, "EXT-4711");

  // Another patient's image of the very same size.
  const auto other =
      with(with(image, &Image::id, "EXT-4712"), &Image::sop, "1.2.826.0.1.3680043.10.9.1.2");
  // other changes the patient ID from EXT-4711 to EXT-4712 and the SOP UID's last digit from 1 to
  // 2, both of equal length, so the rewritten file keeps this size.
  const auto size = fs::file_size(path);
  GetParam().change(path, other);
  // GTEST_SKIP in the lambda returns only from the lambda, so the test checks IsSkipped to stop
  // here.
  if (IsSkipped()) return;
  // An equal size means the size cannot reveal the change.
  ASSERT_EQ(fs::file_size(path), size);

  auto mark = take_mark(path);
  ASSERT_TRUE(mark) << mark.error();
  EXPECT_EQ(mark->instance, (InstanceMark{other.sop, other.study, other.id, other.issuer,
                                          other.name, other.birth}));
  // Judged against the mark taken before the change, the file now differs.
  EXPECT_EQ(compare_with(path, *unchanged).verdict, Verdict::differs);
  // The scan's own reader must also return the new patient, not a header remembered from its first
  // read.
  auto described = dicom::describe_dicom_file(path.string());
  ASSERT_TRUE(described) << described.error();
  EXPECT_EQ(described->patient_id, "EXT-4712");
}

INSTANTIATE_TEST_SUITE_P(Journal, FileMarkAfterScan, ::testing::ValuesIn(changed),
                         [](const auto& p) { return std::string(p.param.name); });

// Adds a journal and a disc of two marked images under dir_/cdrom/DICOM, plus an errors folder to
// file into.
class MarkedRunTest : public JournalTest {
 protected:
  // A media run listing the disc's two images, marked as they lie now.
  journal::Run start_media_run() {
    // The two images differ only in their SOP instance UID.
    write_image(im1_, Image{});
    write_image(im2_, with(Image{}, &Image::sop, "1.2.826.0.1.3680043.10.9.1.2"));
    // A media run to a DICOM destination with an empty source document; its study and marks are
    // added below.
    NewRun run{"media", "dicom", "PACS@10.0.0.5:104", "{}", {}};
    // One study listing both image paths, in the order im1_, im2_.
    run.studies.push_back({"1.2.826.0.1.3680043.10.9.1", "Muster", {im1_.string(), im2_.string()}});
    // Marks are taken after the images exist and are keyed by path string; a failed mark is
    // reported and the file is listed without one.
    for (const auto& path : {im1_, im2_}) {
      auto mark = take_mark(path);
      EXPECT_TRUE(mark) << mark.error();
      if (mark) run.marks.emplace(path.string(), std::move(*mark));
    }
    // The journal is opened only here, so journal_ is empty until start_media_run runs.
    journal_.emplace(open());
    auto started = journal_->start_run(run);
    EXPECT_TRUE(started) << started.error();
    return std::move(*started);
  }

  std::optional<Journal> journal_;
  // Built from the fixture's dir_, which the base class has already set up.
  fs::path im1_ = dir_.path() / "cdrom" / "DICOM" / "IM1";
  fs::path im2_ = dir_.path() / "cdrom" / "DICOM" / "IM2";
  fs::path errors_ = dir_.path() / "errors";
};

TEST_F(MarkedRunTest, the_run_keeps_what_each_listed_file_was) {
  const auto run = start_media_run();
  const auto& files = run.studies.at(0).files;
  ASSERT_EQ(files.size(), 2U);
  ASSERT_TRUE(files[0].mark);
  ASSERT_TRUE(files[1].mark);
  EXPECT_EQ(files[0].mark->instance.sop_instance_uid, "1.2.826.0.1.3680043.10.9.1.1");
  EXPECT_EQ(files[1].mark->instance.sop_instance_uid, "1.2.826.0.1.3680043.10.9.1.2");
  EXPECT_EQ(files[0].mark->instance.issuer_of_patient_id, "KLINIK-A");
  // recorded_file reads one listed file back by its id, together with the run that lists it.
  auto again = journal_->recorded_file(files[1].id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->run_id, run.id);
  // The mark's seen value survives being stored and read back.
  EXPECT_EQ(again->file.mark->seen, files[1].mark->seen);
}

TEST_F(MarkedRunTest, another_discs_file_at_the_listed_path_is_not_filed_as_the_runs) {
  const auto run = start_media_run();
  // Names the first listed file, IM1, as the entry to file.
  const EntryRef entry{EntryRef::Kind::file, run.studies.at(0).files.at(0).id};
  fs::remove(im1_);
  // Another disc's image at the same path, with an empty issuer.
  write_image(im1_, Image{"1.2.826.0.1.3680043.10.9.2.1", "1.2.826.0.1.3680043.10.9.2", "EXT-999",
                          "", "Anders^Anna", "19700304"});
  // move_recorded checks the file at the path against its listed mark before moving; here it
  // refuses, leaves the file where it is, and records neither a place nor a fingerprint.
  auto refused = move_recorded(*journal_, entry, im1_, errors_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), not_listed_text(im1_));
  EXPECT_TRUE(fs::exists(im1_));
  EXPECT_FALSE(fs::exists(errors_ / "IM1"));
  auto filing = journal_->filing(entry);
  ASSERT_TRUE(filing);
  EXPECT_FALSE(filing->filed_to);
  EXPECT_FALSE(filing->fingerprint);

  // The run's own disc back in place: filed as before.
  fs::remove(im1_);
  // The run's image written anew: a new inode but the listed mark, so the move goes ahead into
  // errors_ under its own name.
  write_image(im1_, Image{});
  auto moved = move_recorded(*journal_, entry, im1_, errors_);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(fs::path(*moved), errors_ / "IM1");
}

TEST_F(MarkedRunTest, a_batch_of_sent_files_records_and_files_only_the_runs_own) {
  const auto run = start_media_run();
  const auto& files = run.studies.at(0).files;
  fs::remove(im1_);
  write_image(im1_, Image{"1.2.826.0.1.3680043.10.9.2.1", "1.2.826.0.1.3680043.10.9.2", "EXT-999",
                          "", "Anders^Anna", "19700304"});
  std::vector<SettleItem> items;
  // Both files are reported sent, with errors_ as the folder to file into.
  for (const auto& [file, path] : {std::pair{files.at(0), im1_}, std::pair{files.at(1), im2_}}) {
    items.push_back({file.id, State::sent, std::nullopt, path, errors_, nullptr});
  }
  // One result per item, in order; the refusal of the first item is carried in its move_error
  // instead of failing the whole batch.
  auto settled = settle_files(*journal_, items);
  ASSERT_TRUE(settled) << settled.error();
  EXPECT_EQ((*settled)[0].move_error, not_listed_text(im1_));
  EXPECT_FALSE((*settled)[0].filed_to);
  EXPECT_EQ((*settled)[1].filed_to, (errors_ / "IM2").string());
  EXPECT_TRUE(fs::exists(im1_));
  auto after = journal_->run(run.id);
  ASSERT_TRUE(after);
  // The refused file goes back to waiting with no place; the accepted one is filed.
  EXPECT_EQ(after->studies.at(0).files.at(0).state, State::waiting);
  EXPECT_FALSE(after->studies.at(0).files.at(0).filed_to);
  EXPECT_EQ(after->studies.at(0).files.at(1).state, State::filed);
}

TEST_F(MarkedRunTest, a_path_is_known_by_any_run_that_files_or_lists_it) {
  const auto run = start_media_run();
  const auto file = run.studies.at(0).files.at(1);
  // File 2 failed and was filed to /err/cd/IM2.
  ASSERT_TRUE(
      journal_->set_files(std::vector<Id>{file.id}, {State::failed, "abgelehnt", "/err/cd/IM2"}));
  auto dlx = journal_->start_run(dlx_run(1));
  ASSERT_TRUE(dlx);
  // A dlx study failed, with its container in the work folder and filed to /err/dlx-1.zip.
  ASSERT_TRUE(journal_->set_study(
      dlx->studies[0].id, {State::failed, "abgelehnt", {}, "/w/dlx-1.zip", "/err/dlx-1.zip"}));
  // One optional answer per asked path, in order: a failed file's filed place, a failed study's
  // filed place, a listed file still in place, a listed file since filed elsewhere, and a path no
  // run names.
  auto known = journal_->known_paths(
      {"/err/cd/IM2", "/err/dlx-1.zip", im1_.string(), im2_.string(), "/err/other.dcm"});
  ASSERT_TRUE(known) << known.error();
  ASSERT_EQ(known->size(), 5U);
  ASSERT_TRUE((*known)[0]);
  EXPECT_EQ((*known)[0]->run_id, run.id);
  EXPECT_EQ((*known)[0]->file_id, file.id);
  ASSERT_TRUE((*known)[1]);
  EXPECT_EQ((*known)[1]->run_id, dlx->id);
  EXPECT_EQ((*known)[1]->study_id, dlx->studies[0].id);
  // A study's container is known by run and study, with no file id.
  EXPECT_FALSE((*known)[1]->file_id);
  // Listed where it still lies.
  ASSERT_TRUE((*known)[2]);
  EXPECT_EQ((*known)[2]->file_id, run.studies.at(0).files.at(0).id);
  // Filed elsewhere since: its old place names it no more.
  EXPECT_FALSE((*known)[3]);
  // No run names this path.
  EXPECT_FALSE((*known)[4]);
}

// The tables of an earlier version (layout 2), with an unfinished media run in them.
constexpr const char* layout_2 = R"sql(
CREATE TABLE runs(id INTEGER PRIMARY KEY, kind TEXT NOT NULL, mode TEXT NOT NULL,
  destination TEXT NOT NULL, source TEXT NOT NULL, started TEXT NOT NULL, ended TEXT,
  state TEXT NOT NULL);
CREATE TABLE studies(id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE, key TEXT NOT NULL,
  label TEXT NOT NULL, state TEXT NOT NULL, error TEXT, next_try TEXT, container TEXT,
  filed_to TEXT, size INTEGER, sha256 BLOB, device INTEGER, inode INTEGER);
CREATE INDEX studies_of_run ON studies(run_id);
CREATE TABLE files(id INTEGER PRIMARY KEY,
  study_id INTEGER NOT NULL REFERENCES studies(id) ON DELETE CASCADE, path TEXT NOT NULL,
  state TEXT NOT NULL, error TEXT, filed_to TEXT, size INTEGER, sha256 BLOB, device INTEGER,
  inode INTEGER, UNIQUE(study_id, path));
CREATE TABLE send_log(id INTEGER PRIMARY KEY,
  run_id INTEGER REFERENCES runs(id) ON DELETE CASCADE,
  study_id INTEGER REFERENCES studies(id) ON DELETE CASCADE,
  file_id INTEGER REFERENCES files(id) ON DELETE CASCADE, at TEXT NOT NULL, entry TEXT NOT NULL,
  resendable INTEGER NOT NULL);
CREATE INDEX send_log_of_run ON send_log(run_id);
CREATE INDEX send_log_of_study ON send_log(study_id);
CREATE INDEX send_log_of_file ON send_log(file_id);
CREATE INDEX send_log_at ON send_log(at);
INSERT INTO runs VALUES(1, 'media', 'dicom', 'PACS@10.0.0.5:104', '{"folder":"/media/cdrom"}',
  '2026-12-12T09:00:00.000Z', NULL, 'running');
INSERT INTO studies(id, run_id, key, label, state) VALUES(1, 1, '1.2.3', 'Muster', 'sending');
INSERT INTO files(id, study_id, path, state) VALUES(1, 1, '/media/cdrom/DICOM/IM1', 'sent');
INSERT INTO files(id, study_id, path, state) VALUES(2, 1, '/media/cdrom/DICOM/IM2', 'waiting');
INSERT INTO runs VALUES(2, 'dlx', 'dicom', 'PACS@10.0.0.5:104',
  '{"base":"https://dlx.example","accessToken":"JWT-of-an-ended-run"}',
  '2026-12-11T09:00:00.000Z', '2026-12-11T10:00:00.000Z', 'done');
PRAGMA user_version=2;
)sql";

// Builds a journal file in the layout-2 form and opens it with the current code.
TEST_F(JournalTest, an_earlier_versions_journal_is_brought_up_to_date_with_its_unfinished_run) {
  fs::create_directories(folder());
  const auto sql = dir_.path() / "layout-2.sql";
  write_file(sql, layout_2);
  // Runs the sqlite3 command-line tool on the script; std::system returns 0 when it succeeds.
  const auto command = "sqlite3 '" + file().string() + "' < '" + sql.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto journal = open();  // fails the test when it was set aside
  auto unfinished = journal.unfinished();
  ASSERT_TRUE(unfinished) << unfinished.error();
  // The outer result is the query, the inner optional the run; run 1 was left running.
  ASSERT_TRUE(*unfinished);
  EXPECT_EQ((*unfinished)->id, 1);
  const auto& files = (*unfinished)->studies.at(0).files;
  ASSERT_EQ(files.size(), 2U);
  EXPECT_EQ(files[0].state, State::sent);
  // Files come back in their stored order: IM1 sent, then IM2.
  EXPECT_EQ(files[1].path, "/media/cdrom/DICOM/IM2");
  // Listed before marks were kept: nothing to know it by.
  EXPECT_FALSE(files[1].mark);
  // A run that ended before keeps no access token.
  EXPECT_EQ(journal.run(2)->source, R"({"base":"https://dlx.example"})");
  // Who started a run was not recorded then: none, not today's account.
  EXPECT_EQ((*unfinished)->user, std::nullopt);
  EXPECT_EQ((*unfinished)->host, std::nullopt);
  // Steps go on in the brought-up journal, and it is not brought up twice.
  ASSERT_TRUE(journal.set_files(std::vector<Id>{files[1].id}, {State::sending}));
  // Reopening through open_checked: set_aside false means the journal was opened in place, and the
  // change made before reopening is kept.
  auto again = Journal::open_checked(folder(), clock());
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->set_aside);
  auto run = again->journal.run(1);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->studies.at(0).files.at(1).state, State::sending);
}

}  // namespace
}  // namespace dederu::journal
