#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace dederu::dicom {

struct DicomEchoRequest {
  std::string aet;
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> local_aet;
};

struct DicomEchoResult {
  bool success = false;
  std::string message;
};

// One association, one C-ECHO, release. Every network outcome is a result; only an
// encoding failure of the fixed command set would fail the call.
Result<DicomEchoResult> dicom_echo(const DicomEchoRequest& request);

}  // namespace dederu::dicom
