#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/job.hpp"
#include "common/result.hpp"

namespace dederu::sources {

// One DICOM Part 10 file found by the content scan.
struct DicomFileInfo {
  std::string path;  // lossy UTF-8 of the full path
  std::string name;  // final component, empty when it is not valid UTF-8
  std::uint64_t size = 0;
};

// A DICOM file as the walk meets it; its texts are valid only during the call that
// receives them.
struct FoundDicomFile {
  std::string_view path;  // lossy UTF-8 of the full path
  std::string_view name;  // final component, empty when it is not valid UTF-8
  std::uint64_t size = 0;
};
using DicomFileVisitor = std::function<void(const FoundDicomFile&)>;

// Passes each DICOM file below `path` to `visit` in walk order, so that a caller who
// only writes the list out keeps no copy of it. Fails, reports progress and stops
// when cancelled as scan_media_for_dicom does.
Status visit_media_dicom_files(const std::string& path, Job* job, const DicomFileVisitor& visit);

// Lists the DICOM files below `path`, or fails with "Path does not exist: {path}".
// With a job it reports "scan" progress (files seen so far, total unknown) and,
// once cancelled, stops and fails with "Abgebrochen".
Result<std::vector<DicomFileInfo>> scan_media_for_dicom(const std::string& path,
                                                        Job* job = nullptr);

// Appends every DICOM file below `folder`, depth first in listing order. Unreadable
// folders and files are passed over. Each folder is walked once, and a symbolic
// link is followed only to what lies inside `folder`.
void scan_dir_recursive(const std::string& folder, std::vector<DicomFileInfo>& list);

// The path of the first file named DICOMDIR (any ASCII case) below `folder`.
std::optional<std::string> find_dicomdir(const std::string& folder);

}  // namespace dederu::sources
