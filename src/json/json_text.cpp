/*
 * Names a received JSON value the way a strict JSON reader names it in error texts, and builds the
 * "invalid type" text from that name and the expected kind. The decoders in json_decode.hpp use
 * these texts, so their wording reaches the page.
 */
#include "json/json_text.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace dederu::json {

using Json = nlohmann::ordered_json;

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_float: {
      // 30.0 must not read as the integer 30 that would have been accepted.
      std::string number = fmt::format("{}", value.get<double>());
      // A value of -2.0 formats as "-2", which has only a sign and digits and gets ".0" added,
      // giving floating point `-2.0`; 2.5 keeps its own point.
      if (number.find_first_not_of("-0123456789") == std::string::npos) number += ".0";
      return fmt::format("floating point `{}`", number);
    }
    case Json::value_t::string:
      // dump() quotes and escapes the text, so the string 30 reads as string "30" with its quotes.
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

}  // namespace dederu::json
