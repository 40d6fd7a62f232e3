#pragma once

// What a user tells a study by, read from a DICOM file's header: patient, study and
// series. The pixel data is never loaded, so thousands of files take a moment.

#include <cstdint>
#include <optional>
#include <string>

#include "common/file_reader.hpp"
#include "common/result.hpp"

namespace dederu::dicom {

// Texts are UTF-8, as the file holds them (dates YYYYMMDD, names with their "^"),
// trimmed of padding; empty when the element is missing.
struct FileDescription {
  std::string patient_name;
  std::string patient_id;
  std::string issuer_of_patient_id;
  std::string patient_birth_date;
  std::string patient_sex;
  std::string study_instance_uid;
  std::string study_date;
  std::string study_time;
  std::string study_description;
  std::string accession_number;
  std::string referring_physician;
  std::string series_instance_uid;
  std::optional<std::int64_t> series_number;  // missing or not a number: nothing
  std::string series_description;
  std::string modality;
  std::string sop_class_uid;
  std::string sop_instance_uid;
  std::optional<std::int64_t> number_of_frames;
};

// Real headers stay far below this; a file with more before its pixel data is refused
// rather than held in memory.
inline constexpr std::uint64_t default_header_limit = 8 * 1024 * 1024;

// Reads the header of one Part 10 file up to its pixel data, reading at most
// `header_limit` bytes of it. The path is opened as a scanned one (no link in its
// last component, no blocking, a regular file only), and the header is walked before
// the toolkit parses it. The error is a text for the user, without the path.
Result<FileDescription> describe_dicom_file(const std::string& path,
                                            std::uint64_t header_limit = default_header_limit);

// The same for the file at `path` that the caller opened so already: its status taken
// at the opening is the one the description belongs to.
Result<FileDescription> describe_opened_dicom_file(
    const std::string& path, const RegularFile& opened,
    std::uint64_t header_limit = default_header_limit);

}  // namespace dederu::dicom
