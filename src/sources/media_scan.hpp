#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/job.hpp"
#include "common/result.hpp"
#include "sources/file_identity.hpp"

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
  int fd = -1;  // the file, open for reading
};
using DicomFileVisitor = std::function<void(const FoundDicomFile&)>;

// Passes each DICOM file below `path` to `visit` in walk order, so that a caller who
// only writes the list out keeps no copy of it. Fails, reports progress and stops
// when cancelled as scan_media_for_dicom does.
Status visit_media_dicom_files(const std::string& path, Job* job, const DicomFileVisitor& visit);

// Lists the DICOM files below `path`, or fails with "Path does not exist: {path}".
// With a job it reports "scan" progress (files seen so far, total unknown) and,
// once cancelled, stops and fails with "Abgebrochen". A tree of any depth is walked;
// when the system has no descriptor left to open a folder or file with, the scan
// fails with "Ordner nicht vollständig durchsucht: {path}: {reason}" instead of
// leaving its files out.
Result<std::vector<DicomFileInfo>> scan_media_for_dicom(const std::string& path,
                                                        Job* job = nullptr);

// A DICOM file found by content, and which file it is.
struct ScannedFile {
  std::string path;  // lossy UTF-8 of the full path
  FileIdentity identity;
};

// What an extraction's output folder holds, each in walk order.
struct FolderContents {
  std::vector<std::string> dicomdirs;    // plain files named DICOMDIR (any ASCII case)
  std::vector<ScannedFile> dicom_files;  // the other DICOM files, by content
};

// Walks `folder` as the media scan does, keeping the DICOMDIRs apart. Fails only as
// the media scan does when the system runs out of descriptors.
Result<FolderContents> list_folder_contents(const std::string& folder);

}  // namespace dederu::sources
