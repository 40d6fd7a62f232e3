/*
 * Registers the commands that ask a DICOM node which patients and studies it holds and whether a
 * study just sent has arrived, together with decoders for their requests. Each decoder reads the
 * shared node keys through read_node and then its own keys. The handlers turn the dicom results
 * into JSON records with the page's camel-case keys. The patient and study searches run with a
 * job, while the verify check takes none and is registered to run on its own thread.
 */
#include "dicom/find.hpp"
#include "dicom/study_check.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/dicom_node_json.hpp"

namespace dederu::json {

template <>
struct JsonDecoder<dicom::FindPatientsRequest> {
  static Result<dicom::FindPatientsRequest> decode(const Json& value) {
    dicom::FindPatientsRequest request;
    RecordReader reader(value, "FindPatientsRequest");
    // All three search keys are optional; what an absent one means for the query is left to
    // find_patients.
    read_node(reader, request);
    reader.optional("patientName", request.patient_name);
    reader.optional("patientId", request.patient_id);
    reader.optional("patientBirthDate", request.patient_birth_date);
    return reader.finish(std::move(request));
  }
};

template <>
struct JsonDecoder<dicom::FindStudyRequest> {
  static Result<dicom::FindStudyRequest> decode(const Json& value) {
    dicom::FindStudyRequest request;
    RecordReader reader(value, "FindStudyRequest");
    read_node(reader, request);
    // The study UID is required: without it decoding fails and the command never runs.
    reader.required("studyInstanceUID", request.study_instance_uid);
    return reader.finish(std::move(request));
  }
};

template <>
struct JsonDecoder<dicom::StudyCheckRequest> {
  static Result<dicom::StudyCheckRequest> decode(const Json& value) {
    dicom::StudyCheckRequest request;
    RecordReader reader(value, "StudyCheckRequest");
    read_node(reader, request);
    reader.required("studyInstanceUID", request.study_instance_uid);
    // The expected instance UIDs are required; the patient ID is optional and may be left out.
    reader.required("sopInstanceUIDs", request.sop_instance_uids);
    reader.optional("patientId", request.patient_id);
    return reader.finish(std::move(request));
  }
};

}  // namespace dederu::json

namespace dederu::commands {

void register_dicom_find_commands(CommandTable& table) {
  table.add("dicom_find_patients", {"request"},
            [](dicom::FindPatientsRequest request, Job* job) -> Result<Json> {
              auto found = dicom::find_patients(request, job);
              // A search that fails as a whole fails the call; a refusal for a single patient
              // instead comes back inside that patient's entry.
              if (!found) return fail(std::move(found.error()));
              Json patients = Json::array();
              for (auto& p : found->patients) {
                Json patient = Json::object();
                patient["patientId"] = std::move(p.patient_id);
                patient["issuerOfPatientId"] = std::move(p.issuer_of_patient_id);
                patient["patientName"] = std::move(p.patient_name);
                patient["patientBirthDate"] = std::move(p.patient_birth_date);
                patient["patientSex"] = std::move(p.patient_sex);
                // studies and refusal become null when absent, so every patient entry carries the
                // same keys.
                patient["studies"] = p.studies ? Json(*p.studies) : Json(nullptr);
                patient["refusal"] = p.refusal ? Json(std::move(*p.refusal)) : Json(nullptr);
                patients.push_back(std::move(patient));
              }
              Json out = Json::object();
              out["patients"] = std::move(patients);
              // truncated and leftOut pass through as the search gives them, telling the page the
              // list may be incomplete.
              out["truncated"] = found->truncated;
              out["leftOut"] = found->left_out;
              return out;
            });
  // Null when the node does not hold the study.
  table.add("dicom_find_study", {"request"},
            [](dicom::FindStudyRequest request, Job* job) -> Result<Json> {
              auto found = dicom::find_study(request, job);
              if (!found) return fail(std::move(found.error()));
              // found is an optional inside a Result: the outer failure is an error, while an
              // empty inner value is an ordinary answer of null.
              if (!*found) return Json(nullptr);
              auto& s = **found;
              Json out = Json::object();
              out["patientId"] = std::move(s.patient_id);
              out["issuerOfPatientId"] = std::move(s.issuer_of_patient_id);
              out["patientName"] = std::move(s.patient_name);
              out["patientBirthDate"] = std::move(s.patient_birth_date);
              out["studyDate"] = std::move(s.study_date);
              out["studyDescription"] = std::move(s.study_description);
              Json patients = Json::array();
              // Patients listed under the study carry only ID, issuer and name, although the study
              // record itself also has a birth date.
              for (auto& p : s.patients) {
                Json patient = Json::object();
                patient["patientId"] = std::move(p.patient_id);
                patient["issuerOfPatientId"] = std::move(p.issuer_of_patient_id);
                patient["patientName"] = std::move(p.patient_name);
                patients.push_back(std::move(patient));
              }
              out["patients"] = std::move(patients);
              return out;
            });
  // What the node holds of a study just sent. A node that cannot be asked is an
  // answer (`uncheckable`), not an error; an error is worth asking again.
  table.add(
      "dicom_verify_study", {"request"},
      [](dicom::StudyCheckRequest request) -> Result<Json> {
        auto check = dicom::check_study(request);
        if (!check) return fail(std::move(check.error()));
        Json out = Json::object();
        // confirmed is asked of the check result through its method, not copied from a field; the
        // other keys copy its fields.
        out["confirmed"] = check->confirmed();
        out["byInstance"] = check->by_instance;
        out["sent"] = check->sent;
        out["missing"] = std::move(check->missing);
        out["missingCount"] = check->missing_count;
        out["heldUnder"] = std::move(check->held_under);
        out["otherPatients"] = std::move(check->other_patients);
        // uncheckable holds the reason when the node could not be asked, else null; either way the
        // call succeeds.
        out["uncheckable"] =
            check->uncheckable ? Json(std::move(*check->uncheckable)) : Json(nullptr);
        return out;
      },
      // The import goes on while a node indexes: the check holds up no send.
      Runs::own_thread);
}

}  // namespace dederu::commands
