/*
 * Checks small values that the web code derives: Base64 text, the HTTP method a fetch sends, a
 * safe Content-Type, status lines, waits for retrying or for a container that is not ready,
 * accepted file names and trailing slashes. BufferSink is checked with parameterized cases for its
 * body limit, both when a length is announced and as chunks arrive.
 */
#include <gtest/gtest.h>

#include "web/base64.hpp"
#include "web/download.hpp"
#include "web/fetch.hpp"
#include "web/forward.hpp"
#include "web/http_client.hpp"
#include "web/url.hpp"

namespace dederu::web {
namespace {

TEST(Base64, encodes_with_the_standard_alphabet_and_padding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // The three bytes produce 62 and 63 in each 6-bit group, exercising the two last alphabet
  // characters.
  EXPECT_EQ(base64_encode(std::string("\xFB\xFF\xBF", 3)), "+/+/");
}

// Names match in any letter case. Text fetches know GET, POST, PUT and DELETE, while binary
// fetches send only POST or GET. Anything else, empty or absent, becomes GET.
TEST(FetchValues, methods_map_to_the_four_the_client_sends) {
  const struct {
    std::optional<std::string> in;
    const char* text;
    const char* binary;
  } cases[] = {{std::nullopt, "GET", "GET"},
               {"post", "POST", "POST"},
               {"Put", "PUT", "GET"},
               {"DELETE", "DELETE", "GET"},
               {"patch", "GET", "GET"},
               {"HEAD", "GET", "GET"},
               {"", "GET", "GET"}};
  for (const auto& c : cases) {
    EXPECT_EQ(text_fetch_method(c.in), c.text) << c.in.value_or("(none)");
    EXPECT_EQ(binary_fetch_method(c.in), c.binary) << c.in.value_or("(none)");
  }
}

// An absent type falls back to octet-stream while an empty one stays empty. Tab is allowed, but a
// byte above 0x7E turns the whole value into the fallback.
TEST(FetchValues, content_type_is_kept_only_when_printable) {
  EXPECT_EQ(content_type_value(std::nullopt), "application/octet-stream");
  EXPECT_EQ(content_type_value(""), "");
  EXPECT_EQ(content_type_value("text/html;\tcharset=utf-8"), "text/html;\tcharset=utf-8");
  EXPECT_EQ(content_type_value("text/html; x=\xC3\xA4"), "application/octet-stream");
  EXPECT_EQ(content_type_value("text/html\x7F"), "application/octet-stream");
}

TEST(StatusText, known_codes_carry_their_reason_and_others_a_note) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(403), "403 Forbidden");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

// Only a non-negative JSON integer counts: 0 stays 0 and 900 is capped at 300. Strings, fractions,
// exponents, negatives, null, other keys and non-objects all give 30 seconds.
TEST(RetryWait, named_wait_is_used_cut_to_five_minutes_and_otherwise_thirty_seconds) {
  using std::chrono::seconds;
  const struct {
    const char* body;
    long wait;
  } cases[] = {
      {R"({"timeOutInSeconds": 5})", 5},
      {R"({"timeOutInSeconds": 0})", 0},
      {R"({"timeOutInSeconds": 900})", 300},
      {R"({"timeOutInSeconds": 300})", 300},
      {R"({"timeOutInSeconds": "5"})", 30},
      {R"({"timeOutInSeconds": 5.5})", 30},
      {R"({"timeOutInSeconds": 5.0})", 30},
      {R"({"timeOutInSeconds": 5e0})", 30},
      {R"({"timeOutInSeconds": -5})", 30},
      {R"({"timeOutInSeconds": null})", 30},
      {R"({"other": 5})", 30},
      {"[5]", 30},
      {"not json", 30},
      {"", 30},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_wait(c.body), seconds(c.wait)) << c.body;
}

TEST(RetryWait, not_ready_body_is_read_as_text_in_its_character_set) {
  using std::chrono::seconds;
  // Puts a zero byte after each ASCII character, making UTF-16LE text such as "a\0b\0" from "ab".
  const auto utf16le = [](std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
      out += c;
      out += '\0';
    }
    return out;
  };
  // A Latin-1 byte in the message does not stop the wait from being read, whether or not a charset
  // is named. A UTF-16LE body and a UTF-8 byte order mark decode first, and the 300-second cap
  // still applies.
  const struct {
    std::string body;
    std::optional<std::string> content_type;
    long wait;
  } cases[] = {
      {"{\"timeOutInSeconds\": 5, \"message\": \"l\xE4uft\"}",
       "application/json; charset=ISO-8859-1", 5},
      {"{\"timeOutInSeconds\": 5, \"message\": \"l\xE4uft\"}", "application/json", 5},
      {"{\"timeOutInSeconds\": 5, \"message\": \"l\xE4uft\"}", std::nullopt, 5},
      {utf16le(R"({"timeOutInSeconds":7})"), "application/json; charset=utf-16le", 7},
      {"\xEF\xBB\xBF{\"timeOutInSeconds\": 9}", "application/json", 9},
      {"{\"timeOutInSeconds\": 900}", "application/json; charset=utf-8", 300},
      {"Service Unavailable", "text/plain", 30},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(not_ready_wait(c.body, c.content_type), seconds(c.wait))
        << c.body << " / " << c.content_type.value_or("(none)");
  }
}

TEST(Filenames, only_plain_names_inside_the_folder_are_accepted) {
  for (const char* ok : {"study.zip", "a..b.zip", ".hidden", "Untersuchung ä.zip"}) {
    EXPECT_TRUE(is_plain_filename(ok)) << ok;
  }
  // Empty names, dot names and anything containing a slash are refused, while dots inside a name
  // are fine.
  for (const char* bad : {"", ".", "..", "../x.zip", "a/b.zip", "/etc/passwd", "dir/"}) {
    EXPECT_FALSE(is_plain_filename(bad)) << bad;
  }
}

struct BodyCase {
  const char* name;
  std::uint64_t limit;
  std::optional<std::uint64_t> announced;
  std::vector<std::string> chunks;
  std::size_t accepted_chunks;  // the chunks taken before the sink ends the exchange
  const char* error;            // nullptr when the whole body is kept
};

class BufferSinkLimit : public testing::TestWithParam<BodyCase> {};

// on_head can refuse on the announced length alone. Otherwise each chunk goes to on_data until one
// is refused, and the count of taken chunks and the first error are compared.
TEST_P(BufferSinkLimit, keeps_bodies_up_to_the_limit_and_stops_at_the_first_byte_beyond) {
  const BodyCase& c = GetParam();
  BufferSink sink(c.limit);
  const ResponseHead head{.status = 200,
                          .url = "http://dlx.example/list",
                          .content_type = std::nullopt,
                          .content_length = c.announced};
  auto wanted = sink.on_head(head);
  std::size_t accepted = 0;
  std::string error;
  if (!wanted) {
    error = wanted.error();
  } else {
    for (const auto& chunk : c.chunks) {
      if (auto taken = sink.on_data(chunk); !taken) {
        error = taken.error();
        break;
      }
      ++accepted;
    }
  }
  EXPECT_EQ(accepted, c.accepted_chunks);
  EXPECT_EQ(error, c.error ? c.error : "");
  std::string kept;
  for (std::size_t i = 0; i < accepted; ++i) kept += c.chunks[i];
  // A chunk that would cross the limit is dropped whole: 5 + 6 bytes against 10 keeps only the
  // first 5.
  EXPECT_EQ(sink.body(), kept);
}

// Each case's name field becomes its test name. body_limit shows as 64 MiB rather than in bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, BufferSinkLimit,
    testing::Values(
        BodyCase{"exactly_the_limit", 10, 10, {"12345", "67890"}, 2, nullptr},
        BodyCase{"unannounced_exactly_the_limit", 10, std::nullopt, {"1234567890"}, 1, nullptr},
        BodyCase{"one_byte_beyond",
                 10,
                 std::nullopt,
                 {"12345", "678901", "more"},
                 1,
                 "Antwort zu groß: mehr als 10 Bytes von http://dlx.example/list"},
        BodyCase{"announced_beyond",
                 10,
                 11,
                 {"1"},
                 0,
                 "Antwort zu groß: mehr als 10 Bytes von http://dlx.example/list"},
        BodyCase{"announced_short_but_sending_more",
                 10,
                 5,
                 {"12345", "678901"},
                 1,
                 "Antwort zu groß: mehr als 10 Bytes von http://dlx.example/list"},
        BodyCase{"announced_beyond_in_mebibytes",
                 body_limit,
                 body_limit + 1,
                 {},
                 0,
                 "Antwort zu groß: mehr als 64 MiB von http://dlx.example/list"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(Forward, trailing_slashes_are_stripped) {
  EXPECT_EQ(strip_trailing_slashes("http://p:8080///"), "http://p:8080");
  EXPECT_EQ(strip_trailing_slashes("http://p:8080"), "http://p:8080");
}

}  // namespace
}  // namespace dederu::web
