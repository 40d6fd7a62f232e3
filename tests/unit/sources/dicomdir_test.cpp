/*
 * Tests read_dicomdir_files, which turns a DICOMDIR into the list of files its records name inside
 * a FolderBounds, in record order, each with a file identity. The fixtures are built byte by byte:
 * element and item encode single elements and items, and dicomdir assembles a file with preamble,
 * meta header and a chosen number of IMAGE records. The tests cover records whose file is missing,
 * the record and element bounds, cancellation, structures that cannot be walked, and a fuzz input
 * that makes the toolkit throw. Failures come back as text with the same German prefix, or as
 * "Abgebrochen" on cancel.
 */
#include "sources/dicomdir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sources/dicomdir_size.hpp"
#include "sources/folder_bounds.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace dederu::sources {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// A directory record the toolkit throws on (std::out_of_range from deep inside its
// own checks). The exception used to leave the module, so extraction failed with an
// internal error instead of the DICOMDIR text.
TEST(DicomdirFuzzFindings, record_the_toolkit_throws_on_is_a_read_failure) {
  // DEDERU_FUZZ_REGRESSIONS is a folder path given by the build; the same folder serves as the
  // bounds.
  const std::string path =
      std::string(DEDERU_FUZZ_REGRESSIONS) + "/dicomdir_fuzz/record-type-throws-out-of-range";
  Result<std::vector<NamedFile>> files;
  ASSERT_NO_THROW(
      files = read_dicomdir_files(path, FolderBounds(std::string(DEDERU_FUZZ_REGRESSIONS))));
  ASSERT_FALSE(files.has_value());
  EXPECT_TRUE(files.error().starts_with("DICOMDIR lesen fehlgeschlagen: ")) << files.error();
}

// Explicit VR Little Endian, as a DICOMDIR is written.
std::string element(std::uint16_t group, std::uint16_t number, const char* vr,
                    const std::string& value) {
  // Each element is a 2-byte group, a 2-byte number, a two-character VR and a 2-byte length, all
  // little-endian, followed by the value. The 2-byte length suits the short VRs used here but not
  // SQ, whose header is written as a literal below.
  std::string out;
  auto put16 = [&out](std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
  };
  put16(group);
  put16(number);
  out += vr;
  // Lengths above 65535 would lose their high bits; every value here is far shorter.
  put16(static_cast<std::uint32_t>(value.size()));
  return out + value;
}

std::string item(const std::string& content) {
  // A 4-byte tag, then the content length as four bytes from low to high; for example, 26 becomes
  // 1A 00 00 00.
  const auto n = static_cast<std::uint32_t>(content.size());
  std::string out("\xFE\xFF\x00\xE0", 4);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(n >> shift & 0xFF);
  return out + content;
}

// A DICOMDIR of `records` IMAGE records naming IM1 .. IM3 in turn, each with
// `padding` further elements, as a few kilobytes of container can hold.
std::string dicomdir(std::size_t records, std::size_t padding = 0) {
  const std::string meta = element(0x0002, 0x0002, "UI", "1.2.840.10008.1.3.10") +
                           element(0x0002, 0x0003, "UI", "1.2.3.44") +
                           element(0x0002, 0x0010, "UI", std::string("1.2.840.10008.1.2.1\0", 20));
  // The meta group length fits in one byte: the three elements take 8 + 20, 8 + 8 and 8 + 20
  // bytes, 72 in all, written as the low byte of a four-byte value.
  const auto meta_length = static_cast<char>(meta.size());
  std::string out =
      std::string(128, '\0') + "DICM" +
      element(0x0002, 0x0000, "UL", std::string(1, meta_length) + std::string(3, '\0')) + meta;
  // Fixed bytes that open the record list; each record follows as an item, and the 8 fixed bytes
  // at the end close the list.
  out += std::string("\x04\x00\x20\x12SQ\0\0\xFF\xFF\xFF\xFF", 12);
  std::string extra;
  for (std::size_t i = 0; i < padding; ++i) extra += element(0x0009, 0x0010, "LO", "");
  for (std::size_t i = 0; i < records; ++i) {
    out += item(element(0x0004, 0x1430, "CS", "IMAGE ") +
                element(0x0004, 0x1500, "CS", "IM" + std::to_string(i % 3 + 1) + " ") + extra);
  }
  return out + std::string("\xFE\xFF\xDD\xE0\0\0\0\0", 8);
}

TEST(DicomdirRead, records_are_read_in_order_and_the_files_they_name_are_known) {
  const TempDir medium;
  for (const char* name : {"IM1", "IM2"}) write_file(medium / name, "x");
  write_file(medium / "DICOMDIR", dicomdir(5));
  const auto files =
      read_dicomdir_files((medium / "DICOMDIR").string(), FolderBounds(medium.path()));
  ASSERT_TRUE(files) << files.error();
  std::vector<std::string> paths;
  for (const auto& file : *files) paths.push_back(file.path);
  const std::string im1 = (medium / "IM1").string();
  const std::string im2 = (medium / "IM2").string();
  EXPECT_EQ(paths, (std::vector<std::string>{im1, im2, im1, im2}));  // IM3 does not exist
  // Both IM1 records point at the same file and so share an identity, which differs from IM2's.
  EXPECT_EQ((*files)[0].identity, (*files)[2].identity);
  EXPECT_FALSE((*files)[0].identity == (*files)[1].identity);
}

// Before the toolkit builds anything: a DICOMDIR of 200,000 records in a 12 KB
// container took two minutes, of which reading it alone took seconds and gigabytes.
TEST(DicomdirRead, records_and_elements_beyond_the_bounds_are_refused_with_the_bound) {
  struct Case {
    const char* label;
    std::size_t records;
    std::size_t padding;
    std::string error;
  };
  // In the third case, 1000 records stay below the record bound, but with 2000 padding elements
  // each they carry 2,002,000 record elements, which is above the element bound.
  const Case cases[] = {
      {"one record too many", max_dicomdir_records + 1, 0,
       "DICOMDIR lesen fehlgeschlagen: mehr als 100.000 Verzeichniseinträge"},
      {"200,000 records", 200'000, 0,
       "DICOMDIR lesen fehlgeschlagen: mehr als 100.000 Verzeichniseinträge"},
      {"few records of many elements", 1000, 2000,
       "DICOMDIR lesen fehlgeschlagen: mehr als 2.000.000 Datenelemente"},
  };
  const TempDir medium;
  write_file(medium / "IM1", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(medium / "DICOMDIR", dicomdir(c.records, c.padding));
    const auto files =
        read_dicomdir_files((medium / "DICOMDIR").string(), FolderBounds(medium.path()));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), c.error);
  }
}

// Cancel reaches the DICOMDIR, both while its size is taken and while its records
// are read.
TEST(DicomdirRead, a_cancelled_job_stops_the_read) {
  const TempDir medium;
  write_file(medium / "IM1", "x");
  // The job is cancelled before any read, so both a 3-record and a 50,000-record DICOMDIR must
  // come back cancelled rather than listed.
  Job job;
  job.cancel();
  for (const std::size_t records : {std::size_t{3}, std::size_t{50'000}}) {
    SCOPED_TRACE(records);
    write_file(medium / "DICOMDIR", dicomdir(records));
    const auto files =
        read_dicomdir_files((medium / "DICOMDIR").string(), FolderBounds(medium.path()), &job);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "Abgebrochen");
  }
}

TEST(DicomdirRead, a_structure_that_cannot_be_walked_is_refused_before_the_toolkit) {
  // With two records, the last item is an 8-byte header, 14 bytes for "IMAGE " and 12 for "IM2 ",
  // followed by the 8-byte trailer. Cutting 20 bytes drops the trailer and the whole IM2 element,
  // so the item declares 26 content bytes of which only 14 remain.
  const std::string whole = dicomdir(2);
  const struct {
    const char* label;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"no preamble", std::string(200, '\0'),
       "DICOMDIR lesen fehlgeschlagen: keine DICOM-Datei: Präambel oder Kennung \"DICM\" fehlt"},
      {"cut in a record", whole.substr(0, whole.size() - 20),
       "DICOMDIR lesen fehlgeschlagen: die Datei endet mitten in einem Element"},
      {"deflated",
       std::string(128, '\0') + "DICM" + element(0x0002, 0x0010, "UI", "1.2.840.10008.1.2.1.99"),
       "DICOMDIR lesen fehlgeschlagen: Transfer-Syntax 1.2.840.10008.1.2.1.99 ist für einen "
       "DICOMDIR nicht vorgesehen"},
  };
  const TempDir medium;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write_file(medium / "DICOMDIR", c.bytes);
    const auto files =
        read_dicomdir_files((medium / "DICOMDIR").string(), FolderBounds(medium.path()));
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), c.error);
  }
}

}  // namespace
}  // namespace dederu::sources
