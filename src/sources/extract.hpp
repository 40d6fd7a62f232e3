#pragma once

#include <string>
#include <vector>

#include "common/job.hpp"
#include "common/result.hpp"

namespace dederu::sources {

// Unpacks the ZIP container `zip_path` into `output_dir` and returns the DICOM files
// in it: those its DICOMDIR references, or else those the content scan finds.
// With a job it reports "extract" progress (files written of the container's files)
// and, once cancelled, stops before the next entry and fails with "Abgebrochen";
// what it wrote stays, as after any failure.
Result<std::vector<std::string>> extract_dicom_zip(const std::string& zip_path,
                                                   const std::string& output_dir,
                                                   Job* job = nullptr);

}  // namespace dederu::sources
