#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/job.hpp"
#include "common/result.hpp"
#include "dicom/dataset.hpp"
#include "dicom/negotiation.hpp"
#include "dicom/node.hpp"

namespace dederu::dicom {

struct DicomSendRequest : DicomNode {
  std::vector<std::string> files;
  // Sent under this patient instead of the files' own (on the wire only; the files
  // keep their bytes); none: every data set as the file holds it.
  std::optional<PatientIdentity> patient;
};

struct DicomSendResult {
  std::uint32_t sent = 0;
  std::uint32_t failed = 0;
  // One message per failed file, in the order the failures happened.
  std::vector<std::string> errors;
};

// Sends the files over one association, one C-STORE at a time, in list order. Fails
// only when the association cannot be established; every file's outcome is counted.
// With a job it reports "send" progress (files handled of the list) and, once
// cancelled, lets the file on the wire finish, starts no other and releases the
// association: the result then counts only the files handled, so `sent` + `failed`
// falls short of the list by the files never started.
Result<DicomSendResult> dicom_send(const DicomSendRequest& request, Job* job = nullptr);

// One context per distinct SOP class in order of first appearance, proposing the
// first such file's transfer syntax, then Explicit and Implicit VR Little Endian.
// Only the first 128 SOP classes fit into one association; later ones are left out.
std::vector<ContextProposal> plan_contexts(const std::vector<FileInfo>& files);

}  // namespace dederu::dicom
