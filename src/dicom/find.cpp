/*
 * Runs the two C-FIND searches behind patient and study lookup. Each entry point first checks the
 * user's input, then opens an association proposing the query models it can use. It builds the
 * identifier keys and hands each answer's identifier to a callback through Query::run, and the
 * callback decides whether to keep reading. Answers are decoded by find_answers, and every kept
 * patient also gets the send's identity check. The association is aborted when no needed context
 * was accepted, and released after a completed run.
 */
#include "dicom/find.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <span>
#include <utility>

#include "dicom/association.hpp"
#include "dicom/dimse.hpp"
#include "dicom/element_writer.hpp"
#include "dicom/find_answers.hpp"
#include "dicom/find_query.hpp"
#include "dicom/patient_coercion.hpp"
#include "dicom/pdata_writer.hpp"
#include "dicom/transfer_syntax.hpp"

namespace dederu::dicom {

namespace {

using namespace find_query;

// A patient's ID and each group of a name hold at most 64 characters.
constexpr long max_query_characters = 64;

// These are the same group/element pairs that find_answers.cpp reads back, so each return key sent
// here is the tag decoded from the answers.
constexpr std::uint32_t specific_character_set = make_tag(0x0008, 0x0005);
constexpr std::uint32_t study_date = make_tag(0x0008, 0x0020);
constexpr std::uint32_t query_retrieve_level = make_tag(0x0008, 0x0052);
constexpr std::uint32_t study_description = make_tag(0x0008, 0x1030);
constexpr std::uint32_t patient_name = make_tag(0x0010, 0x0010);
constexpr std::uint32_t patient_id = make_tag(0x0010, 0x0020);
constexpr std::uint32_t issuer_of_patient_id = make_tag(0x0010, 0x0021);
constexpr std::uint32_t patient_birth_date = make_tag(0x0010, 0x0030);
constexpr std::uint32_t patient_sex = make_tag(0x0010, 0x0040);
constexpr std::uint32_t study_instance_uid = make_tag(0x0020, 0x000D);
constexpr std::uint32_t number_of_patient_related_studies = make_tag(0x0020, 0x1200);

// True for any byte below 0x20, for DEL and for a backslash. Bytes of UTF-8 multibyte sequences
// are all 0x80 or above, so they pass.
bool has_control_or_backslash(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || c == '\\';
  });
}

// Query values go out as typed; a backslash would split one into several.
Status check_value(std::string_view what, const std::optional<std::string>& value) {
  // An absent value later goes out as an empty key, which matches every value, so there is nothing
  // to check.
  if (!value) return {};
  if (has_control_or_backslash(*value)) {
    return fail(fmt::format("Ungültige Suche: {} enthält Steuerzeichen oder „\\“", what));
  }
  // Counts characters rather than bytes by skipping UTF-8 continuation bytes (10xxxxxx). For
  // example, "Müller" is 7 bytes but 6 characters.
  const auto characters = std::count_if(value->begin(), value->end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  });
  if (characters > max_query_characters) {
    return fail(
        fmt::format("Ungültige Suche: {} ist länger als {} Zeichen", what, max_query_characters));
  }
  return {};
}

// Absent or empty means any birth date. Anything else must be exactly eight digits, and month and
// day are not judged, so 20241399 passes. A range such as 19800101-19901231 is refused by its
// length.
Status check_date(const std::optional<std::string>& date) {
  if (!date || date->empty()) return {};
  if (date->size() != 8 ||
      !std::all_of(date->begin(), date->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(fmt::format("Ungültige Suche: Geburtsdatum „{}“ ist kein Datum JJJJMMTT", *date));
  }
  return {};
}

// The answer decoder gives an empty text for a missing element. Here that becomes an absent value,
// so the identity check sees it as not given.
std::optional<std::string> as_given(const std::string& value) {
  return value.empty() ? std::nullopt : std::optional(value);
}

// What the send would say to this patient as the identity of a match: the page offers
// no match that the send refuses.
std::optional<std::string> send_refusal(const FoundPatient& patient) {
  // The identity is built the way a send gives it, so that the refusal text check_patient_identity
  // returns is exactly what is stored on the patient.
  const PatientIdentity identity{.patient_id = patient.patient_id,
                                 .issuer = as_given(patient.issuer_of_patient_id),
                                 .name = as_given(patient.patient_name),
                                 .birth_date = as_given(patient.patient_birth_date),
                                 .sex = as_given(patient.patient_sex)};
  if (auto checked = check_patient_identity(identity); !checked) return checked.error();
  return std::nullopt;
}

// A patient read from an answer, or nothing when one of its values breaks its VR: such
// an answer is counted as left out rather than shown.
Result<std::optional<FoundPatient>> usable_patient(ByteView identifier, WalkSyntax syntax,
                                                   FoundPatients& found) {
  // An identifier that cannot be walked is returned as an error, which the query callbacks pass on
  // and which ends the whole search. A value that only breaks its VR merely drops this one answer.
  auto patient = read_found_patient(identifier, syntax);
  if (!patient) return fail(patient.error());
  if (broken_value(*patient)) {
    ++found.left_out;
    return std::optional<FoundPatient>();
  }
  // Only kept patients are checked, and the result stays empty when the check passes.
  patient->refusal = send_refusal(*patient);
  return std::optional(std::move(*patient));
}

}  // namespace

// All input is validated before any connection is opened, so a malformed query never reaches the
// node.
Result<FoundPatients> find_patients(const FindPatientsRequest& request, const Job* job) {
  if (auto ok = check_value("Name", request.patient_name); !ok) return fail(ok.error());
  if (auto ok = check_value("Patienten-ID", request.patient_id); !ok) return fail(ok.error());
  if (auto ok = check_date(request.patient_birth_date); !ok) return fail(ok.error());

  const auto node = node_text(request);
  const auto refused =
      fmt::format("{} bietet keine Patientensuche an (weder Patient Root noch Study Root)", node);
  auto association = open_node(request,
                               {{std::string(patient_root_find), query_syntaxes()},
                                {std::string(study_root_find), query_syntaxes()}},
                               refused, job);
  if (!association) return fail(association.error());
  const auto* patient_root = accepted_context(*association, patient_root_find);
  const auto* study_root = accepted_context(*association, study_root_find);
  // Both models are proposed in one association. The node may accept either or both, and if
  // neither was accepted the association is aborted here.
  if (patient_root == nullptr && study_root == nullptr) {
    association->abort();
    return fail(fmt::format(
        "{} bietet keine Patientensuche an (weder Patient Root noch Study Root)", node));
  }

  // Absent criteria go out as empty keys, which match any value. Keys that are always empty are
  // return keys, asking the node to fill them in.
  const auto name = request.patient_name.value_or("");
  const auto id = request.patient_id.value_or("");
  const auto birth_date = request.patient_birth_date.value_or("");
  FoundPatients found;
  Query query(*association, node);
  Status ran;
  // Patient Root is preferred. Each of its answers is one patient, carrying the node's own count
  // of related studies.
  if (patient_root != nullptr) {
    // ISO_IR 192 declares the key values as UTF-8, the form in which the user typed them.
    const std::vector<Key> keys{
        {specific_character_set, "CS", "ISO_IR 192"},
        {query_retrieve_level, "CS", "PATIENT"},
        {patient_name, "PN", name},
        {patient_id, "LO", id},
        {issuer_of_patient_id, "LO", ""},
        {patient_birth_date, "DA", birth_date},
        {patient_sex, "CS", ""},
        {number_of_patient_related_studies, "IS", ""},
    };
    ran =
        query.run(*patient_root, keys, [&](ByteView identifier, WalkSyntax syntax) -> Result<bool> {
          // The limit is checked before the next answer is read. The 201st answer sets truncated,
          // and returning false stops the query, so truncated means at least one more match
          // actually arrived.
          if (found.patients.size() == max_found_patients) {
            found.truncated = true;
            return false;
          }
          auto patient = usable_patient(identifier, syntax, found);
          if (!patient) return fail(patient.error());
          if (*patient) found.patients.push_back(std::move(**patient));
          return true;
        });
  } else {
    // The study UID as a return key makes each answer one study, and the patients are folded from
    // these answers below.
    const std::vector<Key> keys{
        {specific_character_set, "CS", "ISO_IR 192"},
        {query_retrieve_level, "CS", "STUDY"},
        {patient_name, "PN", name},
        {patient_id, "LO", id},
        {issuer_of_patient_id, "LO", ""},
        {patient_birth_date, "DA", birth_date},
        {patient_sex, "CS", ""},
        {study_instance_uid, "UI", ""},
    };
    // Each study's patient, counted once per study it holds.
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    // Patients are keyed by ID and issuer, ignoring the name. Each later study of a known patient
    // raises the count of the entry made by its first study. For example, three studies of ID 42
    // with no issuer give one entry with studies 3.
    ran = query.run(*study_root, keys, [&](ByteView identifier, WalkSyntax syntax) -> Result<bool> {
      auto read = usable_patient(identifier, syntax, found);
      if (!read) return fail(read.error());
      if (!*read) return true;
      auto& patient = **read;
      const auto key = std::pair(patient.patient_id, patient.issuer_of_patient_id);
      if (const auto it = index.find(key); it != index.end()) {
        auto& studies = found.patients[it->second].studies;
        studies = studies.value_or(0) + 1;
        return true;
      }
      // Only a new patient can hit the limit. Studies of patients already listed keep counting
      // until then; once the query stops, their counts may fall short.
      if (found.patients.size() == max_found_patients) {
        found.truncated = true;
        return false;
      }
      patient.studies = 1;
      index.emplace(key, found.patients.size());
      found.patients.push_back(std::move(patient));
      return true;
    });
  }
  // A failed or cancelled run returns its error as it is. Only a completed run reaches the
  // release.
  if (!ran) return fail(ran.error());
  association->release();
  return found;
}

Result<std::optional<FoundStudy>> find_study(const FindStudyRequest& request, const Job* job) {
  const auto& uid = request.study_instance_uid;
  // At most 64 characters, all digits or dots. The shape of the components is not judged, so
  // "1..2" passes. Wildcards and backslashes can never reach the single-value match key.
  if (uid.empty() || uid.size() > 64 || !std::all_of(uid.begin(), uid.end(), [](char c) {
        return c == '.' || (c >= '0' && c <= '9');
      })) {
    return fail(fmt::format("Ungültige Suche: „{}“ ist keine Study Instance UID", uid));
  }
  const auto node = node_text(request);
  const auto refused = fmt::format("{} bietet keine Studiensuche an (Study Root)", node);
  auto association =
      open_node(request, {{std::string(study_root_find), query_syntaxes()}}, refused, job);
  if (!association) return fail(association.error());
  const auto* study_root = accepted_context(*association, study_root_find);
  // An association without Study Root is aborted rather than released, as the search cannot run on
  // it.
  if (study_root == nullptr) {
    association->abort();
    return fail(refused);
  }
  // The UID is the only matching key, so every answer is one of the node's records of that study.
  // All other keys are return keys.
  const std::vector<Key> keys{
      {specific_character_set, "CS", "ISO_IR 192"},
      {study_date, "DA", ""},
      {query_retrieve_level, "CS", "STUDY"},
      {study_description, "LO", ""},
      {patient_name, "PN", ""},
      {patient_id, "LO", ""},
      {issuer_of_patient_id, "LO", ""},
      {patient_birth_date, "DA", ""},
      {study_instance_uid, "UI", uid},
  };
  // Stays empty when the node sends no answer, which the caller reads as the study not being held
  // there.
  std::optional<FoundStudy> found;
  std::size_t answers = 0;
  Query query(*association, node);
  // A node that holds the study under several patients answers once for each: all are
  // read, so that none of them goes unseen whatever order the node answers in.
  auto ran =
      query.run(*study_root, keys, [&](ByteView identifier, WalkSyntax syntax) -> Result<bool> {
        auto study = read_found_study(identifier, syntax);
        if (!study) return fail(study.error());
        // Patients are compared on ID, issuer and name together, so the same ID spelled under two
        // names is listed twice.
        StudyPatient patient{.patient_id = study->patient_id,
                             .issuer_of_patient_id = study->issuer_of_patient_id,
                             .patient_name = study->patient_name};
        // The first answer supplies the study's date, description and the leading patient. Later
        // answers only add patients.
        if (!found) found = std::move(*study);
        if (std::find(found->patients.begin(), found->patients.end(), patient) ==
            found->patients.end()) {
          found->patients.push_back(std::move(patient));
        }
        // The counter is pre-incremented: the 1000th answer returns false and stops the query, so
        // at most 1000 answers are read.
        return ++answers < max_study_answers;
      });
  if (!ran) return fail(ran.error());
  association->release();
  return found;
}

}  // namespace dederu::dicom
