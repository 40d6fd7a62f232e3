#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "web/http_client.hpp"

namespace dederu::web {

struct FetchRequest {
  std::string url;
  std::optional<std::string> method;
  std::optional<Headers> headers;
  std::optional<std::string> body;
};

struct FetchResponse {
  std::uint16_t status = 0;
  std::string body;  // text (fetch_text) or Base64 (fetch_binary)
  std::string content_type;
  std::string final_url;
};

// Raw bytes may be larger than the documents of the DLX exchange; Base64 makes them a
// third larger again in the result.
constexpr std::uint64_t binary_body_limit = 256 * mebibyte;

// One request on a page's behalf with a fresh fetch client: any status is a result.
// The body, at most `limit` bytes, is decoded as text by the charset parameter of
// Content-Type.
Result<FetchResponse> fetch_text(const FetchRequest& request, std::uint64_t limit = body_limit);

// The same with the body's bytes in Base64; only POST is kept, every other method is GET.
Result<FetchResponse> fetch_binary(const FetchRequest& request,
                                   std::uint64_t limit = binary_body_limit);

// "POST", "PUT" and "DELETE" in any letter case select themselves; everything else is GET.
std::string text_fetch_method(const std::optional<std::string>& method);
std::string binary_fetch_method(const std::optional<std::string>& method);

// The Content-Type value when every byte is a tab or printable ASCII, otherwise
// "application/octet-stream" (also when there is none).
std::string content_type_value(const std::optional<std::string>& header);

}  // namespace dederu::web
