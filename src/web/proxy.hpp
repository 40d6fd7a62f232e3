#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "web/url.hpp"

namespace dederu::web {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The proxy for a request to `url`, chosen from HTTP_PROXY, HTTPS_PROXY, ALL_PROXY and
// NO_PROXY (each in upper or lower case, the upper-case one first). The scheme's own
// variable wins over ALL_PROXY; an empty value counts as unset. Returns an empty text
// for a direct connection.
std::string choose_proxy(const Url& url, const EnvLookup& env = process_env);

// Whether a NO_PROXY list ("*", host names, ".domain" suffixes, IP addresses and CIDR
// blocks, comma separated) exempts the host.
bool no_proxy_matches(std::string_view no_proxy, std::string_view host);

}  // namespace dederu::web
