#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace dederu::web {

// An absolute URL in normalised form: scheme and host in lower case, the default port
// left out, an empty path written as "/", dot segments resolved.
struct Url {
  std::string text;
  std::string scheme;
  std::string host;  // without brackets for IPv6 literals
  long port = 0;     // the effective port, the scheme's default when none is written
};

// Parses an absolute URL of any scheme. The error is a short description of the
// problem, such as "relative URL without a base".
Result<Url> parse_url(std::string_view text);

// Resolves a redirect's Location against the URL it came from.
Result<Url> join_url(const Url& base, std::string_view reference);

bool is_http_scheme(const Url& url);

// The URL as a Referer value: without user information and fragment.
std::string referer_of(const Url& url);

// A base address without any trailing "/", for appending a path that starts with one.
std::string strip_trailing_slashes(std::string address);

}  // namespace dederu::web
