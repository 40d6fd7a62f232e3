/*
 * Converts the desktop settings record to and from a JSON object, with one key per field. Writing
 * puts every key in, using null for an unset field. Reading goes through json::RecordReader, which
 * decodes each key into its field and yields the outcome from finish.
 */
#include "config/config_json.hpp"

#include "json/json_decode.hpp"

namespace dederu::config {
namespace {

using json::Json;

// An unset field becomes null rather than being left out, so the object always carries all 21
// keys.
Json optional_value(const auto& field) {
  if (!field) return nullptr;
  return *field;
}

}  // namespace

Json to_json_object(const DesktopConfig& c) {
  Json out = Json::object();
  // Keys are camelCase; the same names are read back in from_json_object.
  out["backendUrl"] = optional_value(c.backend_url);
  out["backendToken"] = optional_value(c.backend_token);
  out["downloadDir"] = optional_value(c.download_dir);
  out["importMode"] = optional_value(c.import_mode);
  out["localAet"] = optional_value(c.local_aet);
  out["dicomAet"] = optional_value(c.dicom_aet);
  out["dicomHost"] = optional_value(c.dicom_host);
  out["dicomPort"] = optional_value(c.dicom_port);
  out["tmpDir"] = optional_value(c.tmp_dir);
  out["historyDir"] = optional_value(c.history_dir);
  out["historyDays"] = optional_value(c.history_days);
  out["errorDir"] = optional_value(c.error_dir);
  out["errorDays"] = optional_value(c.error_days);
  out["patientReconciliation"] = optional_value(c.patient_reconciliation);
  out["dicomAssociations"] = optional_value(c.dicom_associations);
  out["dicomTls"] = optional_value(c.dicom_tls);
  out["dicomTlsCaFile"] = optional_value(c.dicom_tls_ca_file);
  out["dicomTlsCertFile"] = optional_value(c.dicom_tls_cert_file);
  out["dicomTlsKeyFile"] = optional_value(c.dicom_tls_key_file);
  out["dicomTlsCheckHost"] = optional_value(c.dicom_tls_check_host);
  out["verifyAtPacs"] = optional_value(c.verify_at_pacs);
  return out;
}

Result<DesktopConfig> from_json_object(const Json& value, std::string* error_key) {
  // The settings file shares the command table's decoder: a value of the wrong type
  // reads the same in both, and null is "not set" as an absent key is.
  DesktopConfig c;
  // Each call below names one key of to_json_object's set, in the same order, so the two stay
  // symmetric.
  json::RecordReader r(value, "DesktopConfig");
  r.optional("backendUrl", c.backend_url);
  r.optional("backendToken", c.backend_token);
  r.optional("downloadDir", c.download_dir);
  r.optional("importMode", c.import_mode);
  r.optional("localAet", c.local_aet);
  r.optional("dicomAet", c.dicom_aet);
  r.optional("dicomHost", c.dicom_host);
  r.optional("dicomPort", c.dicom_port);
  r.optional("tmpDir", c.tmp_dir);
  r.optional("historyDir", c.history_dir);
  r.optional("historyDays", c.history_days);
  r.optional("errorDir", c.error_dir);
  r.optional("errorDays", c.error_days);
  r.optional("patientReconciliation", c.patient_reconciliation);
  r.optional("dicomAssociations", c.dicom_associations);
  r.optional("dicomTls", c.dicom_tls);
  r.optional("dicomTlsCaFile", c.dicom_tls_ca_file);
  r.optional("dicomTlsCertFile", c.dicom_tls_cert_file);
  r.optional("dicomTlsKeyFile", c.dicom_tls_key_file);
  r.optional("dicomTlsCheckHost", c.dicom_tls_check_host);
  r.optional("verifyAtPacs", c.verify_at_pacs);
  // The failing key is taken before finish consumes the record; parse_config uses it to point at
  // the line and column of the bad value.
  if (error_key != nullptr) *error_key = r.error_key();
  return r.finish(std::move(c));
}

}  // namespace dederu::config
