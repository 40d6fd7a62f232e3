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
  // Associations used side by side; none: one.
  std::optional<unsigned> associations;
  // Sent under this patient instead of the files' own (on the wire only; the files
  // keep their bytes); none: every data set as the file holds it.
  std::optional<PatientIdentity> patient;
  // The caller waits for a node that is away and sends again later: a node that cannot
  // be reached, or goes away during the send, fails nothing (see DicomSendResult).
  bool wait_for_node = false;
};

// The most associations one send opens to a node side by side.
inline constexpr unsigned max_associations = 8;

// How one listed file of a send ended.
enum class FileOutcome { sent, failed, unsent };

struct DicomSendResult {
  std::uint32_t sent = 0;
  std::uint32_t failed = 0;
  // One message per failed file, in the order the failures happened.
  std::vector<std::string> errors;
  // With wait_for_node only: each listed file's outcome in list order ("unsent" for a
  // file the node never took because it was away, or because the send was cancelled),
  // and why the node was away ("Verbindung zu {host}:{port} fehlgeschlagen: …" when
  // no association came about, "Verbindung zu {host}:{port} abgebrochen: …" when it went
  // away during the send).
  std::vector<FileOutcome> outcomes;
  std::optional<std::string> node_down;
  // The TLS version the node agreed ("TLS 1.3"); none over plain TCP or when no
  // association came about.
  std::optional<std::string> tls_version;
};

// Sends the files over `associations` associations side by side (one when not given),
// each taking the next file of the list, one C-STORE at a time per association. Fails
// only when the first association cannot be established; every file's outcome is
// counted, and the result reads as over one association. With a job it reports "send"
// progress (files handled of the list, and each file that ended with its outcome)
// and, once cancelled, lets the files on the wire finish, starts no other and
// releases every association: the result then counts only the files handled, so
// `sent` + `failed` falls short of the list by the files never started.
Result<DicomSendResult> dicom_send(const DicomSendRequest& request, Job* job = nullptr);

// One context per distinct SOP class in order of first appearance, proposing the
// first such file's transfer syntax, then Explicit and Implicit VR Little Endian.
// Only the first 128 SOP classes fit into one association; later ones are left out.
std::vector<ContextProposal> plan_contexts(const std::vector<FileInfo>& files);

}  // namespace dederu::dicom
