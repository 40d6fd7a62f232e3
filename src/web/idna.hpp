#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dederu::web {

// The ASCII form of a host name as browsers send it to DNS: every label holding
// characters beyond ASCII is lower-cased (ASCII, Latin-1 and Latin Extended-A letters)
// and written as "xn--" and its Punycode; ASCII labels are only lower-cased. Nothing
// when the name is not valid UTF-8.
std::optional<std::string> host_to_ascii(std::string_view host);

}  // namespace dederu::web
