#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/json_decode.hpp"

namespace dederu::json {

// A value already written as one line of JSON. Every answer leaves the command table
// in this form, so a long list (a scan of a whole medium) can be written straight
// from its records instead of through a document built only to be printed.
struct JsonText {
  std::string line;
};

// The value as one line of JSON, byte for byte what `value.dump(-1, ' ', false,
// replace)` writes, only faster for the long lists of plain texts a scan answers
// with: a text of printable ASCII without quote or backslash is copied as it is, and
// everything else is left to the library's own writer.
std::string dump_line(const Json& value);
JsonText to_json_text(const Json& value);

// The pieces of such a line, for writers that build one from their own records: a
// text as a JSON string (invalid UTF-8 replaced) and an integer.
void append_json_string(std::string& out, std::string_view text);
void append_json_integer(std::string& out, std::uint64_t number);

// The bytes a text takes between the quotes of its JSON string: a control byte takes
// up to six. For invalid UTF-8 a bound, each byte of it counted as a U+FFFD.
std::uint64_t json_string_size(std::string_view text);

}  // namespace dederu::json
