/*
 * Registers the DICOM echo, send, key-file and file-description commands, and teaches the JSON
 * layer to decode their request records. Each request decoder reads the shared node keys through
 * read_node plus its own keys, and finish hands back the record or the reader's error. The send
 * command's answer gains extra keys only when the request asks to wait for the node, so other
 * callers see an unchanged shape. File descriptions are built per path: an unreadable file yields
 * an entry carrying its error instead of failing the whole list.
 */
#include "dicom/echo.hpp"
#include "dicom/file_description.hpp"
#include "dicom/store.hpp"
#include "dicom/tls_context.hpp"
#include "main/commands/commands.hpp"
#include "main/commands/dicom_node_json.hpp"

namespace dederu::json {

template <>
struct JsonDecoder<dicom::DicomEchoRequest> {
  static Result<dicom::DicomEchoRequest> decode(const Json& value) {
    dicom::DicomEchoRequest request;
    RecordReader reader(value, "DicomEchoRequest");
    // The request is passed to read_node as a DicomNode, so only its node part is filled; the echo
    // reads no other keys.
    read_node(reader, request);
    return reader.finish(std::move(request));
  }
};

// A key that is missing or null keeps the file's value.
template <>
struct JsonDecoder<dicom::PatientIdentity> {
  static Result<dicom::PatientIdentity> decode(const Json& value) {
    dicom::PatientIdentity patient;
    RecordReader reader(value, "PatientIdentity");
    reader.required("patientId", patient.patient_id);
    reader.optional("issuerOfPatientId", patient.issuer);
    reader.optional("patientName", patient.name);
    reader.optional("patientBirthDate", patient.birth_date);
    reader.optional("patientSex", patient.sex);
    return reader.finish(std::move(patient));
  }
};

template <>
struct JsonDecoder<dicom::DicomSendRequest> {
  static Result<dicom::DicomSendRequest> decode(const Json& value) {
    dicom::DicomSendRequest request;
    RecordReader reader(value, "DicomSendRequest");
    reader.required("files", request.files);
    read_node(reader, request);
    reader.optional("associations", request.associations);
    reader.optional("patient", request.patient);
    // nodeWait is read into an optional so that a missing or null key ends as false instead of a
    // decode error.
    std::optional<bool> wait_for_node;
    reader.optional("nodeWait", wait_for_node);
    request.wait_for_node = wait_for_node.value_or(false);
    return reader.finish(std::move(request));
  }
};

}  // namespace dederu::json

namespace dederu::commands {

namespace {

// Maps each outcome to the name the page reads; unsent falls through to the shared return after
// the switch, which also catches any value outside the enum.
const char* outcome_name(dicom::FileOutcome outcome) {
  switch (outcome) {
    case dicom::FileOutcome::sent:
      return "sent";
    case dicom::FileOutcome::failed:
      return "failed";
    case dicom::FileOutcome::unsent:
      break;
  }
  return "unsent";
}

// An absent number becomes JSON null, not zero, so the page can tell a missing value from a real
// 0.
Json optional_integer(const std::optional<std::int64_t>& number) {
  return number ? Json(*number) : Json(nullptr);
}

// One file's entry: its header's fields, or the reason it could not be read.
Json file_description_json(std::string path) {
  // On failure the entry holds only the path and error keys, so the page tells a readable file
  // from an unreadable one by which keys are present.
  auto described = dicom::describe_dicom_file(path);
  Json out = Json::object();
  out["path"] = std::move(path);
  if (!described) {
    out["error"] = std::move(described.error());
    return out;
  }
  auto& d = *described;
  out["patientName"] = std::move(d.patient_name);
  out["patientId"] = std::move(d.patient_id);
  out["issuerOfPatientId"] = std::move(d.issuer_of_patient_id);
  out["patientBirthDate"] = std::move(d.patient_birth_date);
  out["patientSex"] = std::move(d.patient_sex);
  out["studyInstanceUID"] = std::move(d.study_instance_uid);
  out["studyDate"] = std::move(d.study_date);
  out["studyTime"] = std::move(d.study_time);
  out["studyDescription"] = std::move(d.study_description);
  out["accessionNumber"] = std::move(d.accession_number);
  out["referringPhysician"] = std::move(d.referring_physician);
  out["seriesInstanceUID"] = std::move(d.series_instance_uid);
  // Series number and number of frames may be absent and then appear as null; the other fields are
  // moved out of the description as they are.
  out["seriesNumber"] = optional_integer(d.series_number);
  out["seriesDescription"] = std::move(d.series_description);
  out["modality"] = std::move(d.modality);
  out["sopClassUID"] = std::move(d.sop_class_uid);
  out["sopInstanceUID"] = std::move(d.sop_instance_uid);
  out["numberOfFrames"] = optional_integer(d.number_of_frames);
  return out;
}

}  // namespace

void register_dicom_commands(CommandTable& table) {
  table.add("dicom_echo", {"request"},
            [](dicom::DicomEchoRequest request, Job* job) -> Result<Json> {
              // dicom_echo returns a plain result, not a Result, so a failed echo is an ordinary
              // answer with success false and its message, never a failed call.
              const auto result = dicom::dicom_echo(request, job);
              Json out = Json::object();
              out["success"] = result.success;
              out["message"] = result.message;
              return out;
            });
  table.add("dicom_send", {"request"},
            [](dicom::DicomSendRequest request, Job* job) -> Result<Json> {
              auto result = dicom::dicom_send(request, job);
              // Only a send that could not run at all fails the call; failures of single files
              // arrive as counts and error texts in a normal answer.
              if (!result) return fail(std::move(result.error()));
              Json out = Json::object();
              out["sent"] = result->sent;
              out["failed"] = result->failed;
              out["errors"] = result->errors;
              // What only the page's own sends ask for (they wait for the node): the
              // answer of any other caller keeps its shape.
              if (request.wait_for_node) {
                if (result->tls_version) out["tlsVersion"] = *result->tls_version;
                Json outcomes = Json::array();
                // One name per outcome, in the order the send reports them, for example ["sent",
                // "failed", "unsent"].
                for (const auto outcome : result->outcomes)
                  outcomes.push_back(outcome_name(outcome));
                out["outcomes"] = std::move(outcomes);
                // nodeDown is null when the send reports nothing about the node, otherwise its
                // value as given.
                out["nodeDown"] = result->node_down ? Json(*result->node_down) : Json(nullptr);
              }
              return out;
            });
  // The settings refuse a key file that others may read, before it is stored.
  table.add("tls_key_readable_by_others", {"path"},
            [](std::string path) -> Result<Json> { return Json(dicom::readable_by_others(path)); });
  // One entry per path, in the given order; a file that cannot be read gets its
  // reason in its place and never fails the call.
  table.add("describe_dicom_files", {"paths"}, [](std::vector<std::string> paths) -> Result<Json> {
    Json list = Json::array();
    // The array is sized up front so long path lists do not regrow it; each path is then moved
    // into its own entry.
    list.get_ref<Json::array_t&>().reserve(paths.size());
    for (auto& path : paths) list.push_back(file_description_json(std::move(path)));
    return list;
  });
}

}  // namespace dederu::commands
