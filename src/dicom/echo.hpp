#pragma once

#include <string>

#include "common/job.hpp"
#include "dicom/node.hpp"

namespace dederu::dicom {

struct DicomEchoRequest : DicomNode {};

struct DicomEchoResult {
  bool success = false;
  std::string message;
};

// One association, one C-ECHO, release. Every outcome, an encoding failure of the
// fixed command set included, is a result record: the call itself cannot fail. A
// cancel of `job` ends any wait on the node with "Abgebrochen".
DicomEchoResult dicom_echo(const DicomEchoRequest& request, const Job* job = nullptr);

}  // namespace dederu::dicom
