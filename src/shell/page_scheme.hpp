#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "common/result.hpp"
#include "shell/page_files.hpp"

namespace dederu::shell {

// Serves the program's own scheme: the compiled-in page from the resource bundle,
// and files that the page asked to read, each under a random address valid once.
class PageScheme {
 public:
  // Must run before the first view of the context exists.
  void register_on(WebKitWebContext* context);

  // Opens a file for the page and gives the address from which the page fetches its
  // bytes once; fails with the operating system's text when it is no regular file
  // that can be read.
  Result<std::string> serve_file_once(const std::string& path);

 private:
  static void on_request(WebKitURISchemeRequest* request, gpointer self);
  void serve(WebKitURISchemeRequest* request);
  void serve_page_resource(WebKitURISchemeRequest* request, const std::string& path);
  void serve_file(WebKitURISchemeRequest* request, const std::string& token);

  PageFiles files_;
};

// Where the compiled-in resources live in the bundle.
inline constexpr const char* resource_root = "/de/tarvolin/dederu";

}  // namespace dederu::shell
