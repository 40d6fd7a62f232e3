/*
 * Parses and joins URLs with libcurl's URL API, in the form browsers would give them. parse_url
 * and join_url first pass the text through escape_like_browsers and hand it to a CURLU handle.
 * finish then lower-cases and converts the host and reads back the scheme, text, host and port;
 * join_url resolves the reference against the base held by the same handle. An address of a scheme
 * other than http or https that libcurl or finish refuses is kept as written by other_scheme_url.
 */
#include "web/url.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace dederu::web {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// Owns a string that libcurl hands out and releases it with curl_free, even when it was never set
// and stays null.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// CURLU_NON_SUPPORT_SCHEME lets libcurl accept schemes it does not itself support; CURLU_URLENCODE
// has it percent-encode the parts it is given.
constexpr unsigned int parse_flags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Each byte up to 0x20, from 0x7F up, or listed in also_escaped becomes %XX in upper-case hex, so
// a blank becomes "%20" and byte C3 becomes "%C3". "%" is in no list, so escapes that are already
// present stay as they are.
void append_escaped(std::string& out, std::string_view part, std::string_view also_escaped) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : part) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || also_escaped.find(c) != std::string_view::npos) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 0x0F];
    } else {
      out += c;
    }
  }
}

// Brings an address (absolute, or a reference relative to one) into the form browsers
// give it before libcurl reads it: surrounding blanks and controls dropped, tabs and line
// breaks removed, "\" taken as "/" before the query, and the characters each part may not
// hold percent-encoded with upper-case digits. libcurl would otherwise refuse some of
// these, write a blank in the query as "+", or leave others raw on the request line.
std::string escape_like_browsers(std::string_view text, bool absolute) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // Tabs, CR and LF inside the text are dropped, not escaped.
  std::string input;
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  std::string_view rest = input;
  std::string_view fragment;
  std::string_view query;
  // The fragment is split off at the first "#" before the query is looked for, so a "?" inside a
  // fragment stays part of it.
  const bool has_fragment = rest.find('#') != std::string_view::npos;
  if (has_fragment) {
    fragment = rest.substr(rest.find('#') + 1);
    rest = rest.substr(0, rest.find('#'));
  }
  const bool has_query = rest.find('?') != std::string_view::npos;
  if (has_query) {
    query = rest.substr(rest.find('?') + 1);
    rest = rest.substr(0, rest.find('?'));
  }

  std::string out;
  std::size_t scheme_end = 0;
  while (scheme_end < rest.size() && is_scheme_char(rest[scheme_end])) ++scheme_end;
  // A scheme needs a leading letter, then letters, digits, "+", "-" or "." up to a ":"; "1a:b" and
  // ":x" have none. out keeps the scheme in its written case, and only the copy used for
  // comparison is lower-cased.
  const bool has_scheme =
      scheme_end > 0 && scheme_end < rest.size() && rest[scheme_end] == ':' &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'));
  std::string scheme;
  if (has_scheme) {
    for (const char c : rest.substr(0, scheme_end)) {
      scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    out.append(rest.substr(0, scheme_end + 1));
    rest.remove_prefix(scheme_end + 1);
  }
  // Only the web's own schemes know "\" as a path separator; other schemes are refused
  // later anyway and keep their text.
  const bool web_scheme = !has_scheme || scheme == "http" || scheme == "https";
  if (!web_scheme) {
    out.append(rest);
  } else {
    std::string path(rest);
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    std::string_view view = path;
    // Without a base, "http:host", "http:/host" and "http:///host" all name the host.
    if (absolute && has_scheme) {
      while (view.starts_with('/')) view.remove_prefix(1);
      out += "//";
      const std::size_t end = view.find('/');
      out.append(view.substr(0, end));
      view.remove_prefix(std::min(end, view.size()));
    } else if (view.starts_with("//")) {
      const std::size_t end = view.find('/', 2);
      const std::string_view authority = view.substr(0, end);
      out.append(authority);
      view.remove_prefix(authority.size());
    }
    append_escaped(out, view, "\"<>`{}");
  }
  if (has_query) {
    out += '?';
    append_escaped(out, query, "\"<>'");
  }
  if (has_fragment) {
    out += '#';
    append_escaped(out, fragment, "\"<>`");
  }
  return out;
}

// Maps libcurl's codes to this module's error texts. A scheme error reads as a relative URL
// without a base when the text has no ":", and any other unlisted code does so when it lacks
// "://". join_url passes "://", so that text never comes from it.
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

// The scheme of an absolute address, in lower case; empty when it has none.
std::string scheme_of(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && is_scheme_char(text[end])) ++end;
  if (end == 0 || end >= text.size() || text[end] != ':') return {};
  if (!((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) return {};
  std::string scheme(text.substr(0, end));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

// An address of a scheme this client does not speak ("file:", "data:", "mailto:") is
// still a URL: it is kept as written, scheme in lower case, so that its refusal can
// name it.
Url other_scheme_url(const std::string& escaped, std::string scheme) {
  Url url;
  // The escaped text starts with the scheme as written, of the same length, so only those
  // characters are replaced: "MAILTO:x" becomes "mailto:x". Only text and scheme are set.
  url.text = scheme + escaped.substr(scheme.size());
  url.scheme = std::move(scheme);
  return url;
}

// Normalises the name to NFC and maps it with non-transitional processing, under which "ß" stays
// "ß" instead of becoming "ss". The libidn2 buffer is freed once it is copied.
std::optional<std::string> host_to_ascii(const std::string& host) {
  char* out = nullptr;
  if (idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK) {
    return std::nullopt;
  }
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

Result<std::string> get_part(CURLU* handle, CURLUPart part, unsigned int flags) {
  CurlText out;
  const CURLUcode code = curl_url_get(handle, part, &out.text, flags);
  if (code != CURLUE_OK) return fail(curl_url_strerror(code));
  return std::string(out.text);
}

// Lower-cases the host (libcurl keeps its case), writes an international one in the
// ASCII form DNS knows (libidn2's UTS #46 mapping, as browsers do), and reads the
// normalised parts back.
Result<Url> finish(CURLU* handle, std::string_view original) {
  auto host = get_part(handle, CURLUPART_HOST, 0);
  if (!host) return fail(describe(CURLUE_NO_HOST, original));
  // A byte with the high bit set marks a non-ASCII host; it is converted and written back before
  // the lower-casing below.
  if (std::any_of(host->begin(), host->end(), [](char c) { return (c & 0x80) != 0; })) {
    auto ascii = host_to_ascii(*host);
    if (!ascii || curl_url_set(handle, CURLUPART_HOST, ascii->c_str(), 0) != CURLUE_OK) {
      return fail("invalid international domain name");
    }
    host = std::move(*ascii);
  }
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
  // IPv6 hosts lose their brackets, so url.host holds the bare address that parse_address and
  // inet_pton accept.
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
  // Checked before escaping, because the text goes on as a C string, which would end at the first
  // NUL.
  if (text.find('\0') != std::string_view::npos) return fail("invalid URL character");
  const std::string copy = escape_like_browsers(text, true);
  std::string scheme = scheme_of(copy);
  const bool web_scheme = scheme == "http" || scheme == "https";
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), parse_flags);
  if (code != CURLUE_OK) {
    // A refused address of another scheme is kept as written; for http, https or no scheme, the
    // libcurl error is described instead.
    if (!scheme.empty() && !web_scheme) return other_scheme_url(copy, std::move(scheme));
    return fail(describe(code, copy));
  }
  auto url = finish(handle.get(), text);
  if (!url && !scheme.empty() && !web_scheme) return other_scheme_url(copy, std::move(scheme));
  return url;
}

Result<Url> join_url(const Url& base, std::string_view reference) {
  UrlHandle handle(curl_url());
  if (!handle) return fail("out of memory");
  // The base is parsed again into the handle; setting a relative URL on a handle that already
  // holds one makes libcurl resolve it against that URL.
  if (curl_url_set(handle.get(), CURLUPART_URL, base.text.c_str(), parse_flags) != CURLUE_OK) {
    return fail("invalid base URL");
  }
  if (reference.find('\0') != std::string_view::npos) return fail("invalid URL character");
  const std::string copy = escape_like_browsers(reference, false);
  std::string scheme = scheme_of(copy);
  // A reference without a scheme is relative and counts as web here, so its errors are reported
  // rather than kept.
  const bool web_scheme = scheme.empty() || scheme == "http" || scheme == "https";
  const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, copy.c_str(), parse_flags);
  if (code != CURLUE_OK) {
    if (!web_scheme) return other_scheme_url(copy, std::move(scheme));
    return fail(describe(code, "://"));
  }
  auto url = finish(handle.get(), reference);
  if (!url && !web_scheme) return other_scheme_url(copy, std::move(scheme));
  return url;
}

bool is_http_scheme(const Url& url) {
  return url.scheme == "http" || url.scheme == "https";
}

// Drops the user, password and fragment; if the text cannot be parsed, it is returned unchanged,
// as it is when the result cannot be read back.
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

// Removes every trailing "/": "a//" gives "a", and "/" gives an empty text.
std::string strip_trailing_slashes(std::string address) {
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address;
}

}  // namespace dederu::web
