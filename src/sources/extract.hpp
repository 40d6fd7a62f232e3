#pragma once

#include <string>
#include <vector>

#include "common/job.hpp"
#include "common/result.hpp"

namespace dederu::sources {

// Unpacks the ZIP container `zip_path` into `output_dir` and returns every DICOM file
// in it, each once: first those its DICOMDIRs reference (DICOMDIR by DICOMDIR in path
// order, each in record order), then those the content scan finds that no DICOMDIR
// references. An entry more than 64 folders deep is refused, naming it.
// With a job it reports "extract" progress (files written of the container's files)
// and, once cancelled, stops before the next entry or DICOMDIR record and fails with
// "Abgebrochen"; what it wrote stays, as after any failure.
Result<std::vector<std::string>> extract_dicom_zip(const std::string& zip_path,
                                                   const std::string& output_dir,
                                                   Job* job = nullptr);

}  // namespace dederu::sources
