#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// One association, one C-ECHO, release. Every outcome, an encoding failure of the
// fixed command set included, is a result record: the call itself cannot fail.
DicomEchoResult dicom_echo(const DicomEchoRequest& request);

}  // namespace dederu::dicom
