#pragma once

#include <string>

#include "dicom/node.hpp"

namespace dederu::dicom {

struct DicomEchoRequest : DicomNode {};

struct DicomEchoResult {
  bool success = false;
  std::string message;
};

// One association, one C-ECHO, release. Every outcome, an encoding failure of the
// fixed command set included, is a result record: the call itself cannot fail.
DicomEchoResult dicom_echo(const DicomEchoRequest& request);

}  // namespace dederu::dicom
