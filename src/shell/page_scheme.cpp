/*
 * Answers every request WebKit makes on the program's scheme, after checking that the whole URI
 * lies under the page's start address. Paths under /_file/ hand the rest of the path to PageFiles
 * as a token and stream that already opened file. Every other path is looked up in the compiled-in
 * resource bundle, with / or an empty path meaning /index.html. serve_file_once is the other end:
 * it opens a file through PageFiles and builds the one-time address the page then fetches. Any
 * failure ends the request with a not-found error.
 */
#include "shell/page_scheme.hpp"

#include <fmt/format.h>
#include <gio/gunixinputstream.h>

#include <array>
#include <string_view>

#include "shell/host_request.hpp"

namespace dederu::shell {

namespace {

constexpr std::string_view file_prefix = "/_file/";

const char* mime_type(std::string_view path) {
  struct Entry {
    std::string_view extension;
    const char* type;
  };
  // Module scripts load only when served with a script type.
  static constexpr std::array<Entry, 8> types{{{".html", "text/html"},
                                               {".js", "text/javascript"},
                                               {".mjs", "text/javascript"},
                                               {".css", "text/css"},
                                               {".svg", "image/svg+xml"},
                                               {".png", "image/png"},
                                               {".json", "application/json"},
                                               {".woff2", "font/woff2"}}};
  // The first suffix that matches decides, and a.mjs is not caught by .js, since its last three
  // characters are mjs. Unknown suffixes fall back to a generic byte type.
  for (const auto& entry : types) {
    if (path.ends_with(entry.extension)) return entry.type;
  }
  return "application/octet-stream";
}

void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", what.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_with_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length,
                        const char* content_type) {
  // The response takes the stream and its length. This function's own reference to the response is
  // dropped once the request is finished with it; the stream stays the caller's to release.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void PageScheme::register_on(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, std::string(page_scheme_name).c_str(),
                                         &on_request, this, nullptr);
}

Result<std::string> PageScheme::serve_file_once(const std::string& path) {
  auto token = files_.open(path);
  if (!token) return fail(token.error());
  return fmt::format("{}{}{}", page_origin, file_prefix, *token);
}

void PageScheme::on_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<PageScheme*>(self)->serve(request);
}

void PageScheme::serve(WebKitURISchemeRequest* request) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  // Checking the whole URI, not only its path, refuses the scheme under any host but the page's
  // own.
  if (!is_own_page(uri)) {
    finish_not_found(request, fmt::format("{} is not part of the program", uri));
    return;
  }
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.starts_with(file_prefix)) {
    serve_file(request, path.substr(file_prefix.size()));
  } else {
    serve_page_resource(request, path == "/" || path.empty() ? "/index.html" : path);
  }
}

void PageScheme::serve_page_resource(WebKitURISchemeRequest* request, const std::string& path) {
  // A path of /app.js is looked up as resource_root followed by /page/app.js.
  const std::string resource = fmt::format("{}/page{}", resource_root, path);
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    finish_not_found(request, fmt::format("{} is not part of the page", path));
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  finish_with_stream(request, stream, static_cast<gint64>(g_bytes_get_size(bytes)),
                     mime_type(path));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void PageScheme::serve_file(WebKitURISchemeRequest* request, const std::string& token) {
  // take erases the token, so a second fetch of the same address ends as not found.
  auto file = files_.take(token);
  if (!file) {
    finish_not_found(request, "unknown or already used file address");
    return;
  }
  const auto length = static_cast<gint64>(file->info.st_size);
  // The descriptor leaves the RegularFile, and the stream, told to close it, becomes its owner.
  // The length is the size recorded when the file was opened.
  GInputStream* stream = g_unix_input_stream_new(file->fd.release(), TRUE);
  // WebKit reads the stream asynchronously, so a large file never blocks the window.
  finish_with_stream(request, stream, length, "application/octet-stream");
  g_object_unref(stream);
}

}  // namespace dederu::shell
