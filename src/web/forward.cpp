/*
 * Sends one POST for a study to the portal's dicom-forward endpoint. The body is JSON with the
 * target node's aet, host and port. Success is judged by the status alone.
 */
#include "web/forward.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "web/http_client.hpp"
#include "web/url.hpp"

namespace dederu::web {
namespace {

// Accepts the head and reads no body: the portal's answer carries nothing we use.
class StatusOnly final : public BodySink {
 public:
  // Returning false stops the transfer right at the head. send then returns the head without
  // calling on_end, and no body byte reaches on_data.
  Result<bool> on_head(const ResponseHead&) override { return false; }
  Status on_data(std::string_view) override { return {}; }
};

}  // namespace

Result<std::string> dicom_forward(const ForwardRequest& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["aet"] = request.aet;
  body["host"] = request.host;
  body["port"] = request.port;
  // The replace handler makes dump turn invalid UTF-8 into U+FFFD instead of throwing. Trailing
  // slashes are stripped so the path joins with one slash.
  const Request http{
      .method = "POST",
      .url = fmt::format("{}/api/studies/{}/dicom-forward",
                         strip_trailing_slashes(request.backend_url), request.study_uid),
      .headers = {{"Authorization", "Bearer " + request.backend_token},
                  {"Content-Type", "application/json"}},
      .body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
  StatusOnly sink;
  auto head = send(ClientKind::fetch, http, sink);
  if (!head) return fail(std::move(head.error()));
  if (head->status < 200 || head->status > 299) {
    return fail(fmt::format("Forward failed: HTTP {}", status_text(head->status)));
  }
  return std::string("DICOM forwarded successfully");
}

}  // namespace dederu::web
