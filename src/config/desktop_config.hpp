#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dederu::config {

// All settings of the program. Every field is optional; defaults are the page's business.
struct DesktopConfig {
  std::optional<std::string> backend_url;
  std::optional<std::string> backend_token;
  std::optional<std::string> download_dir;
  std::optional<std::string> import_mode;
  std::optional<std::string> local_aet;
  std::optional<std::string> dicom_aet;
  std::optional<std::string> dicom_host;
  std::optional<std::uint16_t> dicom_port;
  std::optional<std::string> tmp_dir;
  std::optional<std::string> history_dir;
  std::optional<std::uint32_t> history_days;
  std::optional<std::string> error_dir;
  std::optional<std::uint32_t> error_days;
  // "off", "offer" or "required": whether the page offers, or insists on, matching a
  // foreign patient to the practice's own before sending.
  std::optional<std::string> patient_reconciliation;
  // Associations a send opens to the node side by side; the page keeps it within 1 to 8.
  std::optional<std::uint8_t> dicom_associations;
  // TLS to the node: on when true; the CA file (none: the system's trust store), our
  // certificate and key, and the host check (none: on).
  std::optional<bool> dicom_tls;
  std::optional<std::string> dicom_tls_ca_file;
  std::optional<std::string> dicom_tls_cert_file;
  std::optional<std::string> dicom_tls_key_file;
  std::optional<bool> dicom_tls_check_host;
  // "off" or "on" (none: on): whether each study sent is looked up in the node afterwards.
  std::optional<std::string> verify_at_pacs;

  bool operator==(const DesktopConfig&) const = default;
};

}  // namespace dederu::config
