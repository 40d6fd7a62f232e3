#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "json/json_decode.hpp"

namespace dederu::shell {

// What the page may ask of the host through the bridge: a command of the table, or
// one of the three host facilities.
struct InvokeRequest {
  std::string command;
  json::Json args;
};
// The desktop's chooser, for a folder or for one existing file.
struct PickPathRequest {
  std::string title;
  bool file = false;
};
struct ReadFileRequest {
  std::string path;
};
struct OpenLinkRequest {
  std::string url;
};
// Stops the call that the page named `job_id`, answered at once on the main loop.
struct CancelJobRequest {
  std::string job_id;
};
// The page tells whether an import is running, so that closing the window asks first.
struct ImportStateRequest {
  bool running = false;
};
// What the page shows, through the system's print dialog, or as a PDF where the user
// chooses (`name` the file name offered).
struct PrintPageRequest {
  bool pdf = false;
  std::string name;
};
using HostRequest = std::variant<InvokeRequest, PickPathRequest, ReadFileRequest, OpenLinkRequest,
                                 CancelJobRequest, ImportStateRequest, PrintPageRequest>;

// Reads one message of the page: a JSON object whose "kind" names the request.
// Anything else, a facility the page may not use included, is refused with a text.
Result<HostRequest> parse_host_request(std::string_view message);

// Whether a link may be handed to the desktop: mail, phone and web links only.
bool link_allowed(const std::string& url);

// Whether a page address belongs to the compiled-in page, the only page the bridge
// answers and the only place the view may navigate to (besides about: pages).
bool is_own_page(std::string_view uri);
bool navigation_allowed(std::string_view uri);

inline constexpr std::string_view page_scheme_name = "app";
inline constexpr std::string_view page_origin = "app://localhost";
inline constexpr std::string_view page_start = "app://localhost/";

}  // namespace dederu::shell
