#pragma once

#include <string>

#include "json/json_decode.hpp"

namespace dederu::json {

// The value as one line of JSON, byte for byte what `value.dump(-1, ' ', false,
// replace)` writes, only faster for the long lists of plain texts a scan answers
// with: a text of printable ASCII without quote or backslash is copied as it is, and
// everything else is left to the library's own writer.
std::string dump_line(const Json& value);

}  // namespace dederu::json
