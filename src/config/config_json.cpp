#include "config/config_json.hpp"

#include <fmt/format.h>

#include <limits>

#include "common/json_text.hpp"

namespace dederu::config {
namespace {

using Json = nlohmann::ordered_json;

// Reads one field; the first failure is kept together with the key it belongs to.
class FieldReader {
 public:
  explicit FieldReader(const Json& object) : object_(object) {}

  void text(const char* key, std::optional<std::string>& out) {
    const Json* value = lookup(key);
    if (value == nullptr) return;
    if (!value->is_string()) return set_error(key, *value, "a string");
    out = value->get<std::string>();
  }

  template <class T>
  void unsigned_number(const char* key, std::optional<T>& out, const char* type_name) {
    const Json* value = lookup(key);
    if (value == nullptr) return;
    if (value->is_number_unsigned() &&
        value->get<std::uint64_t>() <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(value->get<std::uint64_t>());
      return;
    }
    if (value->is_number_integer()) {
      if (!error_) {
        error_ = fmt::format("invalid value: {}, expected {}", describe_json(*value), type_name);
        error_key_ = key;
      }
      return;
    }
    set_error(key, *value, type_name);
  }

  Result<void> status() const {
    if (error_) return fail(*error_);
    return {};
  }
  const std::string& error_key() const { return error_key_; }

 private:
  const Json* lookup(const char* key) {
    if (error_) return nullptr;
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void set_error(const char* key, const Json& value, const char* expected) {
    if (error_) return;
    error_ = invalid_type(value, expected);
    error_key_ = key;
  }

  const Json& object_;
  std::optional<std::string> error_;
  std::string error_key_;
};

Json optional_value(const auto& field) {
  if (!field) return nullptr;
  return *field;
}

}  // namespace

Json to_json_object(const DesktopConfig& c) {
  Json out = Json::object();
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
  return out;
}

Result<DesktopConfig> from_json_object(const Json& value, std::string* error_key) {
  if (!value.is_object()) {
    return fail(invalid_type(value, "struct DesktopConfig"));
  }
  DesktopConfig c;
  FieldReader r(value);
  r.text("backendUrl", c.backend_url);
  r.text("backendToken", c.backend_token);
  r.text("downloadDir", c.download_dir);
  r.text("importMode", c.import_mode);
  r.text("localAet", c.local_aet);
  r.text("dicomAet", c.dicom_aet);
  r.text("dicomHost", c.dicom_host);
  r.unsigned_number("dicomPort", c.dicom_port, "u16");
  r.text("tmpDir", c.tmp_dir);
  r.text("historyDir", c.history_dir);
  r.unsigned_number("historyDays", c.history_days, "u32");
  r.text("errorDir", c.error_dir);
  r.unsigned_number("errorDays", c.error_days, "u32");
  if (auto status = r.status(); !status) {
    if (error_key != nullptr) *error_key = r.error_key();
    return fail(status.error());
  }
  return c;
}

}  // namespace dederu::config
