#include "web/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace dederu::web {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

constexpr unsigned int parse_flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

std::string describe(CURLUcode code, std::string_view text) {
  switch (code) {
    case CURLUE_BAD_PORT_NUMBER:
      return "invalid port number";
    case CURLUE_NO_HOST:
      return "empty host";
    case CURLUE_BAD_HOSTNAME:
    case CURLUE_BAD_IPV6:
      return "invalid domain character";
    case CURLUE_BAD_SCHEME:
    case CURLUE_NO_SCHEME:
      if (text.find(':') == std::string_view::npos) return "relative URL without a base";
      return "invalid URL scheme";
    default:
      if (text.find("://") == std::string_view::npos) return "relative URL without a base";
      return curl_url_strerror(code);
  }
}

Result<std::string> get_part(CURLU* handle, CURLUPart part, unsigned int flags) {
  CurlText out;
  const CURLUcode code = curl_url_get(handle, part, &out.text, flags);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  return std::string(out.text);
}

// Lower-cases the host (libcurl keeps its case) and reads the normalised parts back.
Result<Url> finish(CURLU* handle, std::string_view original) {
  auto host = get_part(handle, CURLUPART_HOST, 0);
  if (!host) return fail(describe(CURLUE_NO_HOST, original));
  std::string lowered = *host;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered != *host && curl_url_set(handle, CURLUPART_HOST, lowered.c_str(), 0) != CURLUE_OK) {
    return fail("invalid domain character");
  }
  Url url;
  auto scheme = get_part(handle, CURLUPART_SCHEME, 0);
  auto text = get_part(handle, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!scheme || !text) return fail(describe(CURLUE_MALFORMED_INPUT, original));
  url.scheme = *scheme;
  url.text = *text;
  url.host = lowered;
  if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']') {
    url.host = url.host.substr(1, url.host.size() - 2);
  }
  if (auto port = get_part(handle, CURLUPART_PORT, CURLU_DEFAULT_PORT)) {
    url.port = std::strtol(port->c_str(), nullptr, 10);
  }
  return url;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  UrlHandle handle(curl_url());
  if (!handle) return fail("out of memory");
  const std::string copy(text);
  if (copy.find('\0') != std::string::npos) return fail("invalid URL character");
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), parse_flags);
  if (code != CURLUE_OK) return fail(describe(code, text));
  return finish(handle.get(), text);
}

Result<Url> join_url(const Url& base, std::string_view reference) {
  UrlHandle handle(curl_url());
  if (!handle) return fail("out of memory");
  if (curl_url_set(handle.get(), CURLUPART_URL, base.text.c_str(), parse_flags) != CURLUE_OK) {
    return fail("invalid base URL");
  }
  const std::string copy(reference);
  if (copy.find('\0') != std::string::npos) return fail("invalid URL character");
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), parse_flags);
  if (code != CURLUE_OK) return fail(describe(code, "://"));
  return finish(handle.get(), reference);
}

bool is_http_scheme(const Url& url) {
  return url.scheme == "http" || url.scheme == "https";
}

std::string referer_of(const Url& url) {
  UrlHandle handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, url.text.c_str(), parse_flags) != CURLUE_OK) {
    return url.text;
  }
  curl_url_set(handle.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto text = get_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  return text ? *text : url.text;
}

}  // namespace dederu::web
