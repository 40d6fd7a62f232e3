#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "web/http_client.hpp"
#include "web/url.hpp"

namespace dederu::web {

// One request of an exchange, as the redirect rules see it.
struct Hop {
  std::string method;
  std::optional<std::string> body;
  Headers headers;
  Url url;
};

inline constexpr int max_redirects = 10;

bool is_redirect_status(long status);

// The request that follows a redirect answer with `status` to `hop`, to `target`
// (already resolved against the hop's URL), after `followed` earlier redirects; or the
// cause that stops the exchange ("too many redirects").
//  - 301, 302 and 303 never carry the body on: a method other than GET and HEAD
//    becomes GET, and the body's describing headers go with the body;
//  - credentials and cookies are not sent to another scheme, host or port;
//  - Referer names the previous URL, except from https to http.
Result<Hop> next_hop(long status, Hop hop, Url target, int followed);

// Header names compare without regard to ASCII case.
void remove_header(Headers& headers, std::string_view name);
bool has_header(const Headers& headers, std::string_view name);

}  // namespace dederu::web
