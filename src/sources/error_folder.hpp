#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace dederu::sources {

// A file in the error folder that can be sent again.
struct ResendCandidate {
  std::string path;        // lossy UTF-8 of the full path
  bool container = false;  // a ZIP container; else a DICOM file
};

// The ZIP containers (by their first local header) and the DICOM files (as the media
// scan finds them) below `folder`, for files filed there before their sends were
// recorded. Fails with "Path does not exist: {folder}", or as the media scan does when
// the system runs out of descriptors.
Result<std::vector<ResendCandidate>> list_resend_candidates(const std::string& folder);

}  // namespace dederu::sources
