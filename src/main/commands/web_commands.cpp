/*
 * Exposes web requests to the page as commands: the decoders turn the page's request records into
 * fetch and forward requests, and each command hands them to the web layer and shapes the answer.
 * Text fetches answer with status, body, content type and final URL, but only once the body is
 * known to fit the size cap when written as a JSON string. Binary fetches put their body under
 * bodyB64 instead. Downloads run on their own thread and carry the caller's job, so a cancel
 * request can reach them.
 */
#include <fmt/format.h>

#include "json/json_dump.hpp"
#include "main/commands/commands.hpp"
#include "web/download.hpp"
#include "web/fetch.hpp"
#include "web/forward.hpp"

namespace dederu::json {

template <>
struct JsonDecoder<web::FetchRequest> {
  static Result<web::FetchRequest> decode(const Json& value) {
    web::FetchRequest out;
    RecordReader r(value, "DlxFetchRequest");
    r.required("url", out.url);
    r.optional("method", out.method);
    r.optional("headers", out.headers);
    r.optional("body", out.body);
    return r.finish(std::move(out));
  }
};

template <>
struct JsonDecoder<web::ForwardRequest> {
  static Result<web::ForwardRequest> decode(const Json& value) {
    web::ForwardRequest out;
    RecordReader r(value, "DicomForwardRequest");
    r.required("studyUid", out.study_uid);
    r.required("backendUrl", out.backend_url);
    r.required("backendToken", out.backend_token);
    r.required("aet", out.aet);
    r.required("host", out.host);
    r.required("port", out.port);
    return r.finish(std::move(out));
  }
};

}  // namespace dederu::json

namespace dederu::commands {

namespace {

// The cap on an answer holds for the text the page receives: as a JSON string a body
// of control bytes grows six-fold.
Status check_text_size(const web::FetchResponse& response) {
  if (json::json_string_size(response.body) <= web::body_limit) return {};
  return fail(fmt::format("Antwort zu groß: als Text mehr als {} MiB von {}",
                          web::body_limit / web::mebibyte, response.final_url));
}

// body_key lets text and binary fetches share one answer shape that differs only in the body's
// field name.
Result<Json> fetch_answer(Result<web::FetchResponse> response, const char* body_key) {
  if (!response) return fail(std::move(response.error()));
  Json out = Json::object();
  out["status"] = response->status;
  out[body_key] = std::move(response->body);
  out["contentType"] = std::move(response->content_type);
  out["finalUrl"] = std::move(response->final_url);
  return out;
}

}  // namespace

void register_web_commands(CommandTable& table) {
  table.add("dlx_fetch", {"request"}, [](web::FetchRequest request) -> Result<Json> {
    auto response = web::fetch_text(request);
    // Only a response that arrived is size-checked; a failed fetch goes straight to fetch_answer,
    // which passes its error on.
    if (response) {
      if (auto fits = check_text_size(*response); !fits) return fail(std::move(fits.error()));
    }
    return fetch_answer(std::move(response), "body");
  });
  table.add("dlx_fetch_binary", {"request"}, [](web::FetchRequest request) {
    return fetch_answer(web::fetch_binary(request), "bodyB64");
  });
  table.add(
      "dlx_download_to_file", {"url", "headers", "outputDir", "filename", "takeUpFinished"},
      [](std::string url, std::optional<TextPairs> headers, std::string output_dir,
         std::string filename, std::optional<bool> take_up_finished, Job* job) {
        // Absent headers become an empty list and takeUpFinished defaults to false; the job lets a
        // cancel request reach the running download.
        return web::download_to_file(
            url, headers.value_or(TextPairs{}), output_dir, filename,
            {.wait = {}, .job = job, .take_up_finished = take_up_finished.value_or(false)});
      },
      Runs::own_thread);
  table.add("dicom_forward", {"request"},
            [](web::ForwardRequest request) { return web::dicom_forward(request); });
}

}  // namespace dederu::commands
