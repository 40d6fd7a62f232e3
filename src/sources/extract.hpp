#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace dederu::sources {

// Unpacks the ZIP container `zip_path` into `output_dir` and returns the DICOM files
// in it: those its DICOMDIR references, or else those the content scan finds.
Result<std::vector<std::string>> extract_dicom_zip(const std::string& zip_path,
                                                   const std::string& output_dir);

}  // namespace dederu::sources
