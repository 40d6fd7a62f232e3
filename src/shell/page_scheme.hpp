#pragma once

#include <webkit2/webkit2.h>

#include <map>
#include <string>

#include "common/result.hpp"

namespace dederu::shell {

// Serves the program's own scheme: the compiled-in page from the resource bundle,
// and files that the page asked to read, each under a random address valid once.
class PageScheme {
 public:
  // Must run before the first view of the context exists.
  void register_on(WebKitWebContext* context);

  // Registers a readable file and gives the address from which the page fetches its
  // bytes; fails with the operating system's text when the file cannot be read.
  Result<std::string> serve_file_once(const std::string& path);

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  void serve_page_resource(WebKitURISchemeRequest* request, const std::string& path);
  void serve_file(WebKitURISchemeRequest* request, const std::string& token);

  std::map<std::string, std::string> file_tokens_;
};

// Where the compiled-in resources live in the bundle.
inline constexpr const char* resource_root = "/de/tarvolin/dederu";

}  // namespace dederu::shell
