#pragma once

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "config/desktop_config.hpp"

namespace dederu::config {

// The record as a JSON object with all its keys in declaration order, null
// where not set. The same shape is stored in the file and handed to the page.
nlohmann::ordered_json to_json_object(const DesktopConfig& config);

// Reads any JSON object: keys in any order, missing keys as null, unknown keys
// ignored. Wrong types and out-of-range numbers fail with a reader's description;
// `error_key`, when given, receives the key of the failing field.
Result<DesktopConfig> from_json_object(const nlohmann::ordered_json& value,
                                       std::string* error_key = nullptr);

}  // namespace dederu::config
