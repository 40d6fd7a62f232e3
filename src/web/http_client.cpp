/*
 * Runs HTTP exchanges over libcurl and hands each response to a BodySink. send checks the URL and
 * headers, then sets up one easy handle and an Exchange whose callbacks split header lines, pass
 * final-response bytes to the sink and enforce the limits. It performs one transfer per hop and
 * follows redirects itself through next_hop until a final response or a failure. BufferSink
 * collects a body up to a limit, and send_buffered pairs the two. Fetches get a time limit for the
 * head and one for the body; downloads get a connect limit and a stall limit instead.
 */
#include "web/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "common/ascii.hpp"
#include "common/system_error.hpp"
#include "web/proxy.hpp"
#include "web/redirect.hpp"
#include "web/url.hpp"

namespace dederu::web {
namespace {

using Clock = std::chrono::steady_clock;

// Used twice per fetch. The first run spans from the start of send to the final head, across all
// hops. The second spans from the final head to the end of the body.
constexpr auto fetch_phase_limit = std::chrono::seconds(30);
// This bounds only connecting; once a download is connected, the stall limit takes over.
constexpr long download_connect_limit_ms = 10'000;
// A download has no overall limit, but a server that sends nothing for this long is not
// coming back: the import must go on with the next study.
constexpr auto download_stall_limit = std::chrono::seconds(60);

std::string error_text(std::string_view kind, const std::string* url, std::string_view cause) {
  std::string text(kind);
  if (url != nullptr) text += fmt::format(" for url ({})", *url);
  if (!cause.empty()) text += fmt::format(": {}", cause);
  return text;
}

// std::strchr also matches the string's terminating NUL. That is why check_header rejects '\0' on
// its own.
bool is_token_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Names must be non-empty tokens. Values may hold tab and any byte from 0x20 up except DEL, so CR
// and LF can never split a header line.
Status check_header(const std::string& name, const std::string& value) {
  if (name.empty()) return fail("invalid HTTP header name");
  for (const char c : name) {
    if (c == '\0' || !is_token_char(static_cast<unsigned char>(c)))
      return fail("invalid HTTP header name");
  }
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return fail("failed to parse header value");
  }
  return {};
}

// call_once runs curl_global_init once per process, even when several threads send at the same
// time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// These deleters let unique_ptr free the easy handle and header lists on every return path.
struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// OpenSSL's own variables move the system's trust store, as for every OpenSSL program;
// libcurl alone would only ever read the bundle it was built with. Like OpenSSL, a
// variable naming nothing readable is passed over rather than failing every request.
void use_trust_store_from_environment(CURL* curl) {
  // Only the file is checked for readability; a non-empty SSL_CERT_DIR is set as given.
  if (const auto file = process_env("SSL_CERT_FILE");
      file && !file->empty() && ::access(file->c_str(), R_OK) == 0) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file->c_str());
  }
  if (const auto dir = process_env("SSL_CERT_DIR"); dir && !dir->empty()) {
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir->c_str());
  }
}

// Accepts only a full unsigned decimal. "1024" gives 1024, while "", "+5", " 5", "12a" or a value
// above 2^64-1 give nullopt.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Whole mebibytes print as MiB and anything else in bytes. For example, 8388608 gives "8 MiB",
// 8388609 gives "8388609 Bytes" and 0 gives "0 MiB".
std::string size_text(std::uint64_t bytes) {
  if (bytes % mebibyte == 0) return fmt::format("{} MiB", bytes / mebibyte);
  return fmt::format("{} Bytes", bytes);
}

// What one exchange (all its hops) has seen so far; shared with libcurl's callbacks.
struct Exchange {
  ClientKind kind = ClientKind::fetch;
  BodySink* sink = nullptr;
  CURL* curl = nullptr;
  Url current;

  // The response of the current hop.
  Headers response_headers;
  // Set once a head that is neither 1xx nor a followed redirect arrives. From then on, on_write
  // feeds the sink and the body deadline applies.
  bool final_head = false;
  // The sink declined the body. The write error this provokes still counts as a completed
  // exchange.
  bool stop_reading = false;
  bool hop_done = false;  // a redirect's head has arrived; its body is left unread
  // A redirect head with a Location sets one of these two. A redirect status without Location
  // falls through and is treated as the final response.
  std::optional<Url> redirect_to;
  std::optional<std::string> redirect_problem;
  // The first error from the sink. send reports it before any libcurl code or timeout.
  std::optional<std::string> sink_error;
  ResponseHead head;

  // Each limit is optional. Fetches set head_deadline, and body_deadline at the final head;
  // downloads set only stall_limit.
  std::optional<Clock::time_point> head_deadline;
  std::optional<Clock::time_point> body_deadline;
  std::optional<Clock::duration> stall_limit;
  // Both header and body callbacks update this, and send resets it before each hop, so the stall
  // limit measures silence rather than total time.
  Clock::time_point last_byte;
  // Records which limit on_progress enforced, so send can name the phase that ran out.
  enum class Expired { none, head, body, stalled } expired = Expired::none;

  // A linear search that ignores case; with a repeated header, the first one wins.
  const std::string* find_response_header(std::string_view name) const {
    for (const auto& h : response_headers) {
      if (equal_ignoring_ascii_case(h.first, name)) return &h.second;
    }
    return nullptr;
  }

  // Called at the blank line that ends a response's head. Returns false to stop the transfer.
  bool end_of_head() {
    // The status comes from libcurl for the head that just ended, not from parsing the status
    // line.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A 1xx head ends in its own blank line. Clearing keeps its fields out of the final head.
    if (status >= 100 && status < 200) {  // informational; the real head follows
      response_headers.clear();
      return true;
    }
    if (is_redirect_status(status)) {
      if (const std::string* location = find_response_header("Location")) {
        // Location may be relative and is resolved against the current hop's URL.
        auto next = join_url(current, *location);
        if (!next) {
          redirect_problem = next.error();
        } else if (!is_http_scheme(*next)) {
          redirect_problem = "URL scheme is not allowed";
        } else {
          redirect_to = std::move(*next);
        }
        // The redirect's own body is not read: a server that stalls or streams it
        // must not hold up the next hop.
        hop_done = true;
        return false;
      }
    }
    final_head = true;
    // A fetch body gets a fresh 30 s from this moment, however much of the head limit was used.
    if (kind == ClientKind::fetch) body_deadline = Clock::now() + fetch_phase_limit;
    head.status = status;
    head.url = current.text;
    if (const std::string* type = find_response_header("Content-Type")) head.content_type = *type;
    // A Content-Length that does not parse leaves content_length empty, just as if none had been
    // sent.
    if (const std::string* length = find_response_header("Content-Length")) {
      head.content_length = parse_length(*length);
    }
    // When end_of_head returns false, on_header returns 0 and libcurl ends with CURLE_WRITE_ERROR.
    // send tells these deliberate stops apart through stop_reading, hop_done and sink_error.
    auto wanted = sink->on_head(head);
    if (!wanted) {
      sink_error = std::move(wanted.error());
      return false;
    }
    if (!*wanted) {
      stop_reading = true;
      return false;
    }
    return true;
  }

  // libcurl calls this once per header line, status lines included. Each status line starts a new
  // head, so fields from an earlier hop or interim response are dropped.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    self.last_byte = Clock::now();
    const size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      self.response_headers.clear();
      return length;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The blank line ends the head; returning 0 here aborts the transfer when end_of_head asks for
    // it.
    if (line.empty()) return self.end_of_head() ? length : 0;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    std::string_view value = line.substr(colon + 1);
    // Spaces and tabs are trimmed from both ends of the value. The name keeps its case, since
    // lookups ignore case.
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    self.response_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    return length;
  }

  static size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    self.last_byte = Clock::now();
    const size_t length = size * count;
    if (!self.final_head) return length;  // only the final response's body reaches the sink
    // After the body was declined or the sink failed, returning 0 makes libcurl stop with
    // CURLE_WRITE_ERROR.
    if (self.stop_reading || self.sink_error) return 0;
    if (auto written = self.sink->on_data(std::string_view(data, length)); !written) {
      self.sink_error = std::move(written.error());
      return 0;
    }
    return length;
  }

  // libcurl calls this repeatedly while a transfer runs, even when no data arrives, so the limits
  // still fire on a silent server. A non-zero return aborts the transfer.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& self = *static_cast<Exchange*>(user);
    // Cancellation is checked first, so a cancelled job ends the transfer before any limit is
    // looked at.
    if (self.sink->cancelled()) return 1;
    const auto now = Clock::now();
    if (!self.final_head && self.head_deadline && now >= *self.head_deadline) {
      self.expired = Expired::head;
      return 1;
    }
    if (self.final_head && self.body_deadline && now >= *self.body_deadline) {
      self.expired = Expired::body;
      return 1;
    }
    // The stall limit applies before and after the head, so a server that never sends a head also
    // stops a download after 60 s.
    if (self.stall_limit && now - self.last_byte >= *self.stall_limit) {
      self.expired = Expired::stalled;
      return 1;
    }
    return 0;
  }
};

// A timeout or a failed connect gets fixed wording, the latter with the OS error when libcurl
// recorded one. Otherwise libcurl's detailed buffer, stripped of line endings, is preferred over
// the generic text for the code.
std::string describe_curl_failure(CURL* curl, CURLcode code, const char* buffer) {
  if (code == CURLE_OPERATION_TIMEDOUT) return "operation timed out";
  if (code == CURLE_COULDNT_CONNECT) {
    long os_error = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
    if (os_error != 0)
      return "could not connect to server: " + system_error_text(static_cast<int>(os_error));
    return "could not connect to server";
  }
  if (buffer != nullptr && buffer[0] != '\0') {
    std::string text(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
  return curl_easy_strerror(code);
}

}  // namespace

// The URL and every header are checked before libcurl is set up, so a bad request fails with
// "builder error" and sends nothing.
Result<ResponseHead> send(ClientKind kind, const Request& request, BodySink& sink) {
  auto url = parse_url(request.url);
  if (!url) return fail(error_text("builder error", nullptr, url.error()));
  if (!is_http_scheme(*url))
    return fail(error_text("builder error", &url->text, "URL scheme is not allowed"));
  for (const auto& [name, value] : request.headers) {
    if (auto ok = check_header(name, value); !ok)
      return fail(error_text("builder error", &url->text, ok.error()));
  }

  global_init();
  // Declared before the handle, so they outlive it whatever libcurl does at cleanup.
  char error_buffer[CURL_ERROR_SIZE] = {};
  Exchange exchange;
  std::unique_ptr<curl_slist, ListDeleter> proxy_headers(
      curl_slist_append(nullptr, "Proxy-Connection:"));
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl)
    return fail(error_text("builder error", nullptr, "the HTTP client could not be set up"));

  exchange.kind = kind;
  exchange.sink = &sink;
  exchange.curl = curl.get();
  exchange.current = std::move(*url);
  CURL* c = curl.get();
  // Keeps libcurl from using signals, which matters when send runs on threads other than the main
  // one.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The loop below follows redirects itself, one perform per hop. Each new URL therefore gets its
  // own scheme check, proxy choice and header list.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Limits libcurl itself to http and https, besides the is_http_scheme check on every URL.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Exchange::on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Exchange::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Compressed bodies reach the sink as the server sent them, undecoded.
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  use_trust_store_from_environment(c);
  // Our own proxy choice decides; libcurl must not consult the environment itself.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  // A tunnel request carries only its Host line, without libcurl's keep-alive announcement.
  curl_easy_setopt(c, CURLOPT_PROXYHEADER, proxy_headers.get());
  if (kind == ClientKind::download) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, download_connect_limit_ms);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 128L * 1024L);
    exchange.stall_limit = download_stall_limit;
  } else {
    // The head deadline is set once for the whole exchange, so all redirects share one 30 s
    // budget.
    exchange.head_deadline = Clock::now() + fetch_phase_limit;
  }

  // What the next request sends; each redirect makes it anew.
  Hop hop{request.method, request.body, request.headers, exchange.current};
  // These are references into hop, not copies. After hop is reassigned at the end of the loop,
  // they read the next hop's values.
  const std::string& method = hop.method;
  const std::optional<std::string>& body = hop.body;
  const Headers& headers = hop.headers;
  int redirects = 0;

  for (;;) {
    const Url& current = exchange.current;
    std::unique_ptr<curl_slist, ListDeleter> list;
    // On failure curl_slist_append returns null and leaves the list as it was. That line is then
    // dropped, and the list stays owned and freed.
    const auto add = [&](const std::string& line) {
      curl_slist* appended = curl_slist_append(list.get(), line.c_str());
      if (appended != nullptr) {
        (void)list.release();
        list.reset(appended);
      }
    };
    for (const auto& [name, value] : headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = name;
      line += value.empty() ? ";" : ": ";
      line += value;
      add(line);
    }
    // An empty Expect stops libcurl from sending Expect: 100-continue with a body, so the body
    // goes out without waiting for an interim answer.
    add("Expect:");
    // libcurl would announce keep-alive to a proxy; Accept stays our only default header.
    if (!has_header(headers, "Proxy-Connection")) add("Proxy-Connection:");
    // Blanks the Content-Type that libcurl adds to posted fields, unless the caller set one.
    if (!has_header(headers, "Content-Type")) add("Content-Type:");

    curl_easy_setopt(c, CURLOPT_URL, current.text.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    // The proxy is chosen from each hop's URL, so a redirect to another host is judged anew.
    const std::string proxy = choose_proxy(current);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    // Cleared on every hop, so the previous hop's custom method does not carry over.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    // Any body makes this an upload, whatever the method. For example, DELETE with a body goes as
    // POST with custom method "DELETE", and PUT without a body sends an empty one.
    if (method == "POST" || method == "PUT" || body) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body ? body->data() : "");
      if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // The connect limit is what remains of the head deadline, at least 1 ms, since 0 would mean
    // libcurl's default.
    if (kind == ClientKind::fetch) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *exchange.head_deadline - Clock::now());
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(std::max<long>(1, left.count())));
    }

    // Only per-hop state is reset here. final_head, stop_reading, sink_error and expired each end
    // the loop once set.
    exchange.response_headers.clear();
    exchange.redirect_to.reset();
    exchange.redirect_problem.reset();
    exchange.hop_done = false;
    error_buffer[0] = '\0';
    exchange.last_byte = Clock::now();
    const CURLcode code = curl_easy_perform(c);
    const std::string url_text = current.text;

    if (exchange.sink_error) return fail(std::move(*exchange.sink_error));
    if (exchange.expired == Exchange::Expired::stalled) {
      return fail(fmt::format("Download abgebrochen: {} s lang keine Daten empfangen",
                              download_stall_limit.count()));
    }
    // A write error the callbacks provoked on purpose, by declining the body or stopping at a
    // redirect head, still counts as success. Any other code is a failure.
    const bool completed = code == CURLE_OK || ((exchange.stop_reading || exchange.hop_done) &&
                                                code == CURLE_WRITE_ERROR);
    if (!completed) {
      // Failures are worded by phase: after the final head as a body error, before it as a sending
      // error. Each names a timeout when that phase's deadline fired.
      if (exchange.final_head) {
        if (exchange.expired == Exchange::Expired::body) {
          return fail(error_text("error decoding response body", &url_text, "operation timed out"));
        }
        return fail(error_text("request or response body error", &url_text,
                               describe_curl_failure(c, code, error_buffer)));
      }
      if (exchange.expired == Exchange::Expired::head) {
        return fail(error_text("error sending request", &url_text, "operation timed out"));
      }
      return fail(error_text("error sending request", &url_text,
                             describe_curl_failure(c, code, error_buffer)));
    }
    if (exchange.final_head) {
      // on_end runs only when the sink took the body; a sink that declined at the head never sees
      // it.
      if (!exchange.stop_reading) {
        if (auto ended = sink.on_end(); !ended) return fail(std::move(ended.error()));
      }
      return exchange.head;
    }
    if (exchange.redirect_problem) {
      return fail(error_text("error following redirect", &url_text, *exchange.redirect_problem));
    }
    // A transfer that ended with neither a final head nor a redirect is reported as a closed
    // connection.
    if (!exchange.redirect_to) {
      return fail(error_text("error sending request", &url_text,
                             "connection closed before message completed"));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // next_hop gets the count of earlier redirects, which is 0 for the first one.
    auto next = next_hop(status, std::move(hop), std::move(*exchange.redirect_to), redirects++);
    if (!next) return fail(error_text("error following redirect", &url_text, next.error()));
    hop = std::move(*next);
    // The same handle keeps its options, so only the per-hop ones are set again at the top of the
    // loop.
    exchange.current = hop.url;
  }
}

// An announced length over the limit fails before a byte is read. An unannounced one is checked as
// the data arrives.
Result<bool> BufferSink::on_head(const ResponseHead& head) {
  url_ = head.url;
  if (head.content_length && *head.content_length > limit_) return fail(too_large());
  return true;
}

Status BufferSink::on_data(std::string_view bytes) {
  // Comparing against the room left avoids overflow in a sum. body_ never exceeds limit_, so the
  // difference cannot wrap. For example, with limit 10 and 8 bytes held, 3 more fail.
  if (bytes.size() > limit_ - body_.size()) return fail(too_large());
  body_.append(bytes);
  return {};
}

std::string BufferSink::too_large() const {
  return fmt::format("Antwort zu groß: mehr als {} von {}", size_text(limit_), url_);
}

Result<Response> send_buffered(ClientKind kind, const Request& request, std::uint64_t limit) {
  BufferSink sink(limit);
  auto head = send(kind, request, sink);
  if (!head) return fail(std::move(head.error()));
  // The body is moved out of the sink, which ends at return.
  return Response{.head = std::move(*head), .body = std::move(sink.body())};
}

std::string status_text(long status) {
  static constexpr std::pair<long, std::string_view> phrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear search. For example, 404 gives "404 Not Found", and a code missing from the table,
  // such as 299, gives "299 <unknown status code>".
  for (const auto& [code, phrase] : phrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return fmt::format("{} <unknown status code>", status);
}

}  // namespace dederu::web
