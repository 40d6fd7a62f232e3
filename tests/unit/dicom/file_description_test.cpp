/*
 * Tests describe_dicom_file, which reads a DICOM file's header fields into a FileDescription or
 * returns a German reason why it cannot. The fixture runs a Python script once per suite to write
 * all sample files into one shared temporary folder, and each test opens files from there by name.
 * Expected results start from ct_study with single fields changed and are compared field by field.
 */
#include "dicom/file_description.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace dederu::dicom {
namespace {

namespace fs = std::filesystem;

// The files are written once for all cases by describe_fixtures.py (pydicom, dcmconv,
// dcmcjpeg), so every case reads what a real writer produced.
class DescribedFiles : public ::testing::Test {
 protected:
  // Runs once before the suite. DEDERU_DESCRIBE_FIXTURES is the script path, defined as a macro,
  // and the script's output is discarded. A nonzero exit fails setup and shows the command.
  static void SetUpTestSuite() {
    folder_ = std::make_unique<testing_support::TempDir>();
    const std::string command = std::string("/usr/bin/python3 ") + DEDERU_DESCRIBE_FIXTURES + " " +
                                folder_->path().string() + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  // Releases the shared folder after the suite's last test.
  static void TearDownTestSuite() { folder_.reset(); }

  // Joins a name onto the shared folder, so it is usable only between suite setup and teardown.
  static std::string file(const std::string& name) { return (*folder_ / name).string(); }

  static std::unique_ptr<testing_support::TempDir> folder_;
};

std::unique_ptr<testing_support::TempDir> DescribedFiles::folder_;

// The header the samples are written with unless a case changes it; the patient name is a
// parameter because the character-set cases mostly differ there.
FileDescription ct_study(std::string patient_name = "Muster^Max") {
  FileDescription d;
  d.patient_name = std::move(patient_name);
  d.patient_id = "4711";
  d.patient_birth_date = "19700203";
  d.patient_sex = "M";
  d.study_instance_uid = "1.2.826.0.1.3680043.10.1.77";
  d.study_date = "20240105";
  d.study_time = "093000";
  d.study_description = "CT Thorax";
  d.accession_number = "A-4711";
  d.referring_physician = "Doktor^Dora";
  d.series_instance_uid = "1.2.826.0.1.3680043.10.1.77.3";
  d.series_number = 3;
  d.series_description = "Weichteil";
  d.modality = "CT";
  d.sop_class_uid = "1.2.840.10008.5.1.4.1.1.2";
  return d;
}

// Compares every field including number_of_frames, so a default-constructed want also checks that
// unset numbers stay unset; SCOPED_TRACE tags each failure with the file.
void expect_same(const FileDescription& got, const FileDescription& want, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_EQ(got.patient_name, want.patient_name);
  EXPECT_EQ(got.patient_id, want.patient_id);
  EXPECT_EQ(got.patient_birth_date, want.patient_birth_date);
  EXPECT_EQ(got.patient_sex, want.patient_sex);
  EXPECT_EQ(got.study_instance_uid, want.study_instance_uid);
  EXPECT_EQ(got.study_date, want.study_date);
  EXPECT_EQ(got.study_time, want.study_time);
  EXPECT_EQ(got.study_description, want.study_description);
  EXPECT_EQ(got.accession_number, want.accession_number);
  EXPECT_EQ(got.referring_physician, want.referring_physician);
  EXPECT_EQ(got.series_instance_uid, want.series_instance_uid);
  EXPECT_EQ(got.series_number, want.series_number);
  EXPECT_EQ(got.series_description, want.series_description);
  EXPECT_EQ(got.modality, want.modality);
  EXPECT_EQ(got.sop_class_uid, want.sop_class_uid);
  EXPECT_EQ(got.number_of_frames, want.number_of_frames);
}

TEST_F(DescribedFiles, header_fields_are_read_in_every_transfer_syntax_and_character_set) {
  auto mr = ct_study();
  // The MR sample changes modality and SOP class UID together.
  mr.modality = "MR";
  mr.sop_class_uid = "1.2.840.10008.5.1.4.1.1.4";
  auto latin1 = ct_study("Müller^Jürgen");
  latin1.study_description = "Schädel nativ";
  auto greek = ct_study("Γιάννης^Παπαδόπουλος");
  greek.study_description = "Łódź";
  auto long_description = ct_study();
  // 5000 characters are expected back whole: describe_dicom_file does not cut the description.
  long_description.study_description = std::string(5000, 'A');
  struct Case {
    std::string file;
    FileDescription want;
  };
  const Case cases[] = {
      {"explicit.dcm", ct_study()},
      {"implicit.dcm", ct_study()},
      {"deflated.dcm", ct_study()},
      {"bigendian.dcm", ct_study()},
      {"jpeg.dcm", mr},
      {"latin1.dcm", latin1},
      {"utf8.dcm", greek},
      {"japanese.dcm", ct_study("Yamada^Tarou=山田^太郎=やまだ^たろう")},
      {"long_description.dcm", long_description},
      // The header is whole; the pixel data behind it is never read.
      {"pixels_cut.dcm", ct_study()},
  };
  for (const auto& c : cases) {
    auto got = describe_dicom_file(file(c.file));
    // ASSERT stops at the first file that cannot be read and prints its reason; later cases are
    // then not tried.
    ASSERT_TRUE(got.has_value()) << c.file << ": " << got.error();
    expect_same(*got, c.want, c.file);
  }
}

// With no character set declared in the file, its bytes are decoded as Latin-1, which is why ß and
// ö come back as written here.
TEST_F(DescribedFiles, text_without_declared_character_set_is_read_as_latin1) {
  auto got = describe_dicom_file(file("undeclared.dcm"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->patient_name, "Groß^Jörg");
}

TEST_F(DescribedFiles, missing_elements_are_empty_and_bad_numbers_are_none) {
  // bare.dcm holds only the SOP class UID, so every other field must stay empty or unset.
  auto bare = describe_dicom_file(file("bare.dcm"));
  ASSERT_TRUE(bare.has_value()) << bare.error();
  FileDescription want;
  want.sop_class_uid = "1.2.840.10008.5.1.4.1.1.2";
  expect_same(*bare, want, "bare.dcm");

  auto numbers = describe_dicom_file(file("numbers.dcm"));
  ASSERT_TRUE(numbers.has_value()) << numbers.error();
  // A series number that does not parse becomes nullopt without failing the file, as the modality
  // still read shows.
  EXPECT_EQ(numbers->series_number, std::nullopt);
  EXPECT_EQ(numbers->modality, "CT");

  auto frames = describe_dicom_file(file("frames.dcm"));
  ASSERT_TRUE(frames.has_value()) << frames.error();
  EXPECT_EQ(frames->number_of_frames, 12);
  EXPECT_EQ(frames->series_number, 1);
}

TEST_F(DescribedFiles, unreadable_files_get_a_reason) {
  const auto missing = file("missing.dcm");
  struct Case {
    std::string path;
    std::string error;
  };
  // Files that cannot be opened get the system's message and code, directories a fixed text, and
  // unparsable headers the parser's message. An element whose tag is lower than one before it is
  // refused.
  const Case cases[] = {
      {missing, "Datei nicht lesbar: No such file or directory (os error 2)"},
      {folder_->path().string(), "Keine reguläre Datei"},
      {file("text.dcm"), "Kein lesbarer DICOM-Kopf: Could not parse meta group data set"},
      {file("header_cut.dcm"), "Kein lesbarer DICOM-Kopf: Could not parse meta group data set"},
      {file("second_patient_after_pixels.dcm"),
       "Kein lesbarer DICOM-Kopf: Element (0010,0010) steht hinter (7FE0,0010): die Elemente "
       "des Datensatzes sind nicht aufsteigend geordnet"},
  };
  for (const auto& c : cases) {
    auto got = describe_dicom_file(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), c.error) << c.path;
  }
}

// A file swapped for a link after the scan is not followed, whatever it points to.
TEST_F(DescribedFiles, a_link_in_the_files_place_is_not_followed) {
  // The link points at a valid sample, and the ELOOP error (40) shows that the final symlink is
  // not followed. The link is removed before the assertions so that a failure does not leave it in
  // the shared folder.
  const auto link = file("link.dcm");
  fs::create_symlink(file("explicit.dcm"), link);
  auto got = describe_dicom_file(link);
  fs::remove(link);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "Datei nicht lesbar: Too many levels of symbolic links (os error 40)");
}

TEST_F(DescribedFiles, header_beyond_the_limit_is_refused_instead_of_held) {
  const auto path = file("many_elements.dcm");
  // The second argument is a byte limit on the header read before the pixel data; 256 * 1024 is
  // reported as 256 KB.
  auto refused = describe_dicom_file(path, 256 * 1024);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Kein lesbarer DICOM-Kopf: länger als 256 KB vor den Bilddaten");
  // Within the usual limit the same file is read to its end.
  auto read = describe_dicom_file(path);
  ASSERT_TRUE(read.has_value()) << read.error();
  expect_same(*read, ct_study(), "many_elements.dcm");
}

}  // namespace
}  // namespace dederu::dicom
