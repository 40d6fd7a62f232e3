#pragma once

#include <string>
#include <string_view>

namespace dederu::web {

// The value of the `charset` parameter of a Content-Type value, unquoted; empty when
// there is none.
std::string charset_parameter(std::string_view content_type);

// Decodes a body to UTF-8 text with the character set of the given label, as browsers
// name them ("latin1" and "iso-8859-1" mean windows-1252, "utf-16" means UTF-16LE). A
// byte-order mark overrides the label and is removed. An unknown label means UTF-8.
// Sequences that are not valid in the character set become U+FFFD; decoding never fails.
std::string decode_text(std::string_view bytes, std::string_view charset_label);

}  // namespace dederu::web
