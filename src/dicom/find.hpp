#pragma once

// Asking a node who a patient is, and whether it holds a study: C-FIND as a user of
// the Query/Retrieve service, over the same node record and connection as echo and
// send.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/job.hpp"
#include "common/result.hpp"
#include "dicom/node.hpp"

namespace dederu::dicom {

inline constexpr std::string_view patient_root_find = "1.2.840.10008.5.1.4.1.2.1.1";
inline constexpr std::string_view study_root_find = "1.2.840.10008.5.1.4.1.2.2.1";

// More matches than this are not collected: the query is cancelled and the answer
// says that there are more.
inline constexpr std::size_t max_found_patients = 200;

// The answers to one study's query that are read; a node that holds the study under
// more patients is cancelled after these, the patients named so far kept.
inline constexpr std::size_t max_study_answers = 1000;

struct FindPatientsRequest : DicomNode {
  std::optional<std::string> patient_name;  // * and ? match as in DICOM
  std::optional<std::string> patient_id;
  std::optional<std::string> patient_birth_date;  // YYYYMMDD
};

// Texts are UTF-8, trimmed, empty when the node leaves them out.
struct FoundPatient {
  std::string patient_id;
  std::string issuer_of_patient_id;
  std::string patient_name;
  std::string patient_birth_date;
  std::string patient_sex;
  std::optional<std::int64_t> studies;  // none: the node does not say
  // Why a send under this patient would be refused (the send's own check), when it would.
  std::optional<std::string> refusal;
};

struct FoundPatients {
  std::vector<FoundPatient> patients;
  bool truncated = false;
  // Answers whose values break their VR, left out of `patients`.
  std::size_t left_out = 0;
};

// Patient Root at PATIENT level where the node takes it, else Study Root at STUDY level
// with the studies folded into their patients (by ID and issuer). A cancel of `job` ends
// it with "Abgebrochen"; every query ends at its deadline (find_deadline.hpp).
Result<FoundPatients> find_patients(const FindPatientsRequest& request, const Job* job = nullptr);

struct FindStudyRequest : DicomNode {
  std::string study_instance_uid;
};

// A patient under whom a node holds a study.
struct StudyPatient {
  std::string patient_id;
  std::string issuer_of_patient_id;
  std::string patient_name;

  bool operator==(const StudyPatient&) const = default;
};

// The first answer's values, and every distinct patient of all answers.
struct FoundStudy {
  std::string patient_id;
  std::string issuer_of_patient_id;
  std::string patient_name;
  std::string patient_birth_date;
  std::string study_date;
  std::string study_description;
  std::vector<StudyPatient> patients;
};

// Nothing when the node does not hold the study. Cancelled and bounded as above.
Result<std::optional<FoundStudy>> find_study(const FindStudyRequest& request,
                                             const Job* job = nullptr);

}  // namespace dederu::dicom
