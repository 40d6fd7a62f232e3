#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace dederu::web {

struct ForwardRequest {
  std::string study_uid;
  std::string backend_url;
  std::string backend_token;
  std::string aet;
  std::string host;
  std::uint16_t port = 0;
};

// Asks the portal to forward one study to a DICOM node; returns the success message.
Result<std::string> dicom_forward(const ForwardRequest& request);

}  // namespace dederu::web
