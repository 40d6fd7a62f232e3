#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace dederu::web {

// The two sets of client settings. Both follow at most 10 redirects by our own rules,
// send Accept "*/*" unless given, no User-Agent, no Accept-Encoding, keep no cookies,
// verify certificates and take proxies from the environment.
//  - fetch: 30 seconds until the final response's head has arrived (connecting,
//    sending and every redirect included), then a fresh 30 seconds for the body.
//  - download: no overall limit; each connection must be made within 10 seconds.
enum class ClientKind { fetch, download };

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";  // GET, POST, PUT or DELETE
  std::string url;
  Headers headers;  // sent in this order
  std::optional<std::string> body;
};

struct ResponseHead {
  long status = 0;
  std::string url;                              // the final URL, normalised
  std::optional<std::string> content_type;      // raw bytes of the first Content-Type header
  std::optional<std::uint64_t> content_length;  // the Content-Length header, when it is a number
};

// Receives the final response. on_head decides whether the body is read at all
// (false ends the exchange successfully without it); an error from any of the three
// ends the exchange with exactly that text.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Result<bool> on_head(const ResponseHead& head) = 0;
  virtual Status on_data(std::string_view bytes) = 0;
  virtual Status on_end() { return {}; }
  // Asked while the exchange waits or runs (about once a second at least); true
  // ends it at once with a failure.
  virtual bool cancelled() const { return false; }
};

// Sends the request, follows redirects and hands the final response to the sink.
// Failures are one text: the kind ("builder error", "error sending request", "error
// following redirect", "request or response body error", "error decoding response
// body"), " for url (...)" when the URL was valid, and ": cause" when one is known.
Result<ResponseHead> send(ClientKind kind, const Request& request, BodySink& sink);

struct Response {
  ResponseHead head;
  std::string body;
};

// send() with the whole body kept in memory.
Result<Response> send_buffered(ClientKind kind, const Request& request);

// "404 Not Found"; a code without a standard reason phrase gives "599 <unknown status code>".
std::string status_text(long status);

}  // namespace dederu::web
