#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dederu::json {

// How a received JSON value is named in error texts, in the words of a strict JSON
// reader: "string \"abc\"", "integer `-1`", "null", "map".
std::string describe_json(const nlohmann::ordered_json& value);

// "invalid type: string \"30\", expected u32"
std::string invalid_type(const nlohmann::ordered_json& value, std::string_view expected);

}  // namespace dederu::json
