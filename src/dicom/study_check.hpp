#pragma once

// Whether a node holds what was sent to it: after a study's send, a C-FIND names the
// instances the node has indexed, and under which patients it keeps the study.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "dicom/node.hpp"

namespace dederu::dicom {

// A study's instances checked at most; a larger list is refused rather than held.
inline constexpr std::size_t max_checked_instances = 100000;
// Series asked one by one when the study-wide answer leaves instances out (a node
// that limits its answers); further series are not asked.
inline constexpr std::size_t max_checked_series = 1000;

struct StudyCheckRequest : DicomNode {
  std::string study_instance_uid;
  std::vector<std::string> sop_instance_uids;  // answered with success by the node
  std::optional<std::string> patient_id;       // the ID the study was sent under
};

struct StudyCheck {
  // The answers named each instance (IMAGE level), or only their number (STUDY level,
  // for a node that refuses IMAGE level queries).
  bool by_instance = true;
  std::size_t sent = 0;
  // Sent instances the node does not hold; by_instance false: empty, with
  // missing_count from the number the node gives.
  std::vector<std::string> missing;
  std::size_t missing_count = 0;
  // Every patient ID the node keeps the study under.
  std::vector<std::string> held_under;
  // IDs other than the one sent under (empty when none was given).
  std::vector<std::string> other_patients;
  // Why the node cannot be asked (no Study Root C-FIND, no answer at either level);
  // the fields above then say nothing.
  std::optional<std::string> uncheckable;

  bool confirmed() const { return !uncheckable && missing_count == 0 && other_patients.empty(); }
};

// Fails on a connection or an answer that breaks the rules: worth asking again.
// A node that cannot answer the question is a result, with `uncheckable` set.
Result<StudyCheck> check_study(const StudyCheckRequest& request);

}  // namespace dederu::dicom
