/*
 * Carries out single requests on a page's behalf through the buffered fetch client and turns each
 * response into a FetchResponse. fetch_text decodes the body as text and fetch_binary
 * Base64-encodes it. Both first narrow the method to the few each one accepts. Both report the
 * Content-Type as checked by content_type_value.
 */
#include "web/fetch.hpp"

#include "web/base64.hpp"
#include "web/charset.hpp"

namespace dederu::web {
namespace {

// Only ASCII a to z change; any other byte stays as it is, so "post" matches "POST" while a
// non-ASCII look-alike does not.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A missing header set sends no headers. The body is passed on as given.
Result<Response> perform(const FetchRequest& request, std::string method, std::uint64_t limit) {
  Request http{.method = std::move(method),
               .url = request.url,
               .headers = request.headers.value_or(Headers{}),
               .body = request.body};
  return send_buffered(ClientKind::fetch, http, limit);
}

}  // namespace

std::string text_fetch_method(const std::optional<std::string>& method) {
  std::string upper = upper_ascii(method.value_or("GET"));
  if (upper == "POST" || upper == "PUT" || upper == "DELETE") return upper;
  return "GET";
}

std::string binary_fetch_method(const std::optional<std::string>& method) {
  return upper_ascii(method.value_or("GET")) == "POST" ? "POST" : "GET";
}

std::string content_type_value(const std::optional<std::string>& header) {
  if (!header) return "application/octet-stream";
  for (const char c : *header) {
    const auto b = static_cast<unsigned char>(c);
    // Tab is the only control byte let through; DEL and any byte above it, as in UTF-8 text, also
    // fall back.
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return "application/octet-stream";
  }
  return *header;
}

Result<FetchResponse> fetch_text(const FetchRequest& request, std::uint64_t limit) {
  auto response = perform(request, text_fetch_method(request.method), limit);
  if (!response) return fail(std::move(response.error()));
  // The charset is read from the checked value. A header with non-ASCII bytes therefore decodes as
  // if it had no label.
  const std::string content_type = content_type_value(response->head.content_type);
  return FetchResponse{.status = static_cast<std::uint16_t>(response->head.status),
                       .body = decode_text(response->body, charset_parameter(content_type)),
                       .content_type = content_type,
                       .final_url = response->head.url};
}

Result<FetchResponse> fetch_binary(const FetchRequest& request, std::uint64_t limit) {
  auto response = perform(request, binary_fetch_method(request.method), limit);
  if (!response) return fail(std::move(response.error()));
  return FetchResponse{.status = static_cast<std::uint16_t>(response->head.status),
                       .body = base64_encode(response->body),
                       .content_type = content_type_value(response->head.content_type),
                       .final_url = response->head.url};
}

}  // namespace dederu::web
