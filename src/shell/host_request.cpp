/*
 * Turns one raw message from the page into a typed HostRequest, and holds the address checks for
 * links and navigation. parse_host_request reads the JSON without exceptions and dispatches on the
 * text field kind. Each kind's fields come through text_field, so a missing or mistyped field ends
 * as a failure text rather than a throw.
 */
#include "shell/host_request.hpp"

#include <fmt/format.h>

#include <regex>

namespace dederu::shell {

namespace {

// Gives the string at key, or a failure naming key when the key is absent or not a string. For
// example, {"kind": 3} fails with the request has no text `kind`.
Result<std::string> text_field(const json::Json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) {
    return fail(fmt::format("the request has no text `{}`", key));
  }
  return it->get<std::string>();
}

}  // namespace

Result<HostRequest> parse_host_request(std::string_view message) {
  // Passing no callback and false for exceptions makes malformed text come back as a discarded
  // value instead of throwing.
  auto parsed = json::Json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("the request is not a JSON object");
  auto kind = text_field(parsed, "kind");
  if (!kind) return fail(kind.error());

  if (*kind == "invoke") {
    auto command = text_field(parsed, "command");
    if (!command) return fail(command.error());
    const auto args = parsed.find("args");
    // An absent args becomes an empty object; a present one is taken whatever its JSON type.
    return InvokeRequest{std::move(*command),
                         args == parsed.end() ? json::Json::object() : std::move(*args)};
  }
  if (*kind == "pickFolder" || *kind == "pickFile") {
    auto title = text_field(parsed, "title");
    if (!title) return fail(title.error());
    // Both chooser kinds share one request; only pickFile sets file.
    return PickPathRequest{std::move(*title), *kind == "pickFile"};
  }
  if (*kind == "readFile") {
    auto path = text_field(parsed, "path");
    if (!path) return fail(path.error());
    return ReadFileRequest{std::move(*path)};
  }
  if (*kind == "openLink") {
    auto url = text_field(parsed, "url");
    if (!url) return fail(url.error());
    return OpenLinkRequest{std::move(*url)};
  }
  if (*kind == "cancelJob") {
    auto job_id = text_field(parsed, "jobId");
    if (!job_id) return fail(job_id.error());
    return CancelJobRequest{std::move(*job_id)};
  }
  if (*kind == "importState") {
    const auto running = parsed.find("running");
    if (running == parsed.end() || !running->is_boolean()) {
      return fail("the request has no boolean `running`");
    }
    return ImportStateRequest{running->get<bool>()};
  }
  if (*kind == "printPage") return PrintPageRequest{};
  // savePdf reuses the print request with pdf set and the offered name; printPage leaves both at
  // their defaults.
  if (*kind == "savePdf") {
    auto name = text_field(parsed, "name");
    if (!name) return fail(name.error());
    return PrintPageRequest{true, std::move(*name)};
  }
  return fail(fmt::format("host facility {} is not allowed", *kind));
}

bool link_allowed(const std::string& url) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(url, pattern);
}

bool is_own_page(std::string_view uri) {
  return uri.starts_with(page_start);
}

bool navigation_allowed(std::string_view uri) {
  return is_own_page(uri) || uri == page_origin || uri.starts_with("about:");
}

}  // namespace dederu::shell
