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
//  - download: no overall limit; each connection must be made within 10 seconds, and
//    60 seconds without a byte received (a stalled server) end the exchange with
//    "Download abgebrochen: 60 s lang keine Daten empfangen".
enum class ClientKind { fetch, download };

constexpr std::uint64_t mebibyte = 1024 * 1024;
// The most of a body an answer kept in memory may hold: far beyond any real answer of
// the portal or a DLX server, short of what a hostile one could make us hold.
constexpr std::uint64_t body_limit = 64 * mebibyte;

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
  std::optional<std::uint64_t> content_length;  // the announced length, when one is given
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

// Keeps the body in memory, at most `limit` bytes: a longer body, or one announced as
// longer, ends the exchange as soon as that is known with "Antwort zu groß: mehr als
// 64 MiB von {url}".
class BufferSink : public BodySink {
 public:
  explicit BufferSink(std::uint64_t limit) : limit_(limit) {}
  Result<bool> on_head(const ResponseHead& head) override;
  Status on_data(std::string_view bytes) override;
  std::string& body() { return body_; }

 private:
  std::string too_large() const;

  std::uint64_t limit_;
  std::string url_;
  std::string body_;
};

struct Response {
  ResponseHead head;
  std::string body;
};

// send() with the whole body kept in memory, at most `limit` bytes of it.
Result<Response> send_buffered(ClientKind kind, const Request& request,
                               std::uint64_t limit = body_limit);

// "404 Not Found"; a code without a standard reason phrase gives "599 <unknown status code>".
std::string status_text(long status);

}  // namespace dederu::web
