#include "web/redirect.hpp"

#include <algorithm>
#include <utility>

#include "common/ascii.hpp"

namespace dederu::web {

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void remove_header(Headers& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equal_ignoring_ascii_case(h.first, name); });
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equal_ignoring_ascii_case(h.first, name); });
}

Result<Hop> next_hop(long status, Hop hop, Url target, int followed) {
  if (followed + 1 > max_redirects) return fail("too many redirects");
  const Url previous = std::exchange(hop.url, std::move(target));
  Hop& next = hop;
  // These three never carry the body on, whatever the method: a GET that had one
  // loses it (and its describing headers) just as a POST does.
  if (status == 301 || status == 302 || status == 303) {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    next.body.reset();
    for (const char* name :
         {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"}) {
      remove_header(next.headers, name);
    }
  }
  // curl's rule: credentials go only to the origin they were given for, and a change
  // of scheme alone (https to http on one port) is another origin too.
  if (next.url.scheme != previous.scheme || next.url.host != previous.host ||
      next.url.port != previous.port) {
    for (const char* name :
         {"Authorization", "Cookie", "Cookie2", "Proxy-Authorization", "WWW-Authenticate"}) {
      remove_header(next.headers, name);
    }
  }
  if (!(previous.scheme == "https" && next.url.scheme == "http")) {
    remove_header(next.headers, "Referer");
    next.headers.emplace_back("Referer", referer_of(previous));
  }
  return hop;
}

}  // namespace dederu::web
