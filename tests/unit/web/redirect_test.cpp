/*
 * Tests next_hop, which builds the next request of a redirect chain from the status code, the
 * current hop, the resolved target and the count of redirects followed so far. A table of cases
 * checks method rewriting, what happens to the body and its content-type, when Authorization and
 * Cookie are dropped and which Referer is sent; two more tests cover the redirect limit and an
 * existing referer header.
 */
#include "web/redirect.hpp"

#include <gtest/gtest.h>

namespace dederu::web {
namespace {

// Unlike a bare dereference, a failed parse is reported with its text before the result is used.
Url url(const char* text) {
  auto parsed = parse_url(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// Compares names exactly, so header case matters: the referer test relies on the old lower-case
// header being gone and a new Referer in its place.
std::optional<std::string> header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

// body_kept also covers the content-type header, credentials_kept covers both Authorization and
// Cookie, and an empty referer means none is sent.
struct RedirectCase {
  const char* name;
  long status;
  const char* method;
  const char* from;
  const char* to;
  const char* expected_method;
  bool body_kept;
  bool credentials_kept;
  std::optional<std::string> referer;
};

class NextHop : public testing::TestWithParam<RedirectCase> {};

TEST_P(NextHop, follows_the_redirect_rules) {
  const auto& c = GetParam();
  const Hop hop{
      c.method,
      std::string("{}"),
      {{"Authorization", "Bearer t"}, {"content-type", "application/json"}, {"Cookie", "a=1"}},
      url(c.from)};
  // A count of 0 marks the first redirect of the chain.
  const auto next = next_hop(c.status, hop, url(c.to), 0);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->method, c.expected_method);
  EXPECT_EQ(next->body.has_value(), c.body_kept);
  EXPECT_EQ(header(next->headers, "content-type").has_value(), c.body_kept);
  EXPECT_EQ(header(next->headers, "Authorization").has_value(), c.credentials_kept);
  EXPECT_EQ(header(next->headers, "Cookie").has_value(), c.credentials_kept);
  EXPECT_EQ(header(next->headers, "Referer"), c.referer);
  EXPECT_EQ(next->url.text, url(c.to).text);
}

// 301, 302 and 303 turn POST and PUT into GET and drop the body, as does 302 for GET; 307 and 308
// keep both. Credentials survive only when scheme, host and port all stay the same, and an https
// source sends no Referer to http.
INSTANTIATE_TEST_SUITE_P(
    Table, NextHop,
    testing::Values(
        RedirectCase{"post_303_becomes_get_without_body", 303, "POST", "http://a/x", "http://a/y",
                     "GET", false, true, "http://a/x"},
        RedirectCase{"put_301_becomes_get", 301, "PUT", "http://a/x", "http://a/y", "GET", false,
                     true, "http://a/x"},
        RedirectCase{"head_302_stays_head", 302, "HEAD", "http://a/x", "http://a/y", "HEAD", false,
                     true, "http://a/x"},
        RedirectCase{"post_307_keeps_method_and_body", 307, "POST", "http://a/x", "http://a/y",
                     "POST", true, true, "http://a/x"},
        RedirectCase{"put_308_keeps_method_and_body", 308, "PUT", "http://a/x", "http://a/y", "PUT",
                     true, true, "http://a/x"},
        RedirectCase{"other_host_loses_credentials", 307, "GET", "http://a/x", "http://b/y", "GET",
                     true, false, "http://a/x"},
        RedirectCase{"other_port_loses_credentials", 307, "GET", "http://a/x", "http://a:81/y",
                     "GET", true, false, "http://a/x"},
        RedirectCase{"https_to_http_sends_no_referer", 307, "GET", "https://a/x", "http://a/y",
                     "GET", true, false, std::nullopt},
        RedirectCase{"https_to_http_on_one_port_loses_credentials", 302, "GET", "https://a:8443/x",
                     "http://a:8443/y", "GET", false, false, std::nullopt},
        RedirectCase{"http_to_https_on_one_port_loses_credentials", 307, "GET", "http://a:8443/x",
                     "https://a:8443/y", "GET", true, false, "http://a:8443/x"},
        RedirectCase{"same_scheme_host_and_port_keeps_credentials", 302, "GET", "https://a:8443/x",
                     "https://a:8443/y", "GET", false, true, "https://a:8443/x"}),
    [](const testing::TestParamInfo<RedirectCase>& param) {
      return std::string(param.param.name);
    });

// A count of 9 still passes; 10 is refused with this exact text.
TEST(NextHop, stops_after_ten_redirects) {
  const Hop hop{"GET", std::nullopt, {}, url("http://a/x")};
  EXPECT_TRUE(next_hop(302, hop, url("http://a/y"), 9));
  const auto eleventh = next_hop(302, hop, url("http://a/y"), 10);
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(eleventh.error(), "too many redirects");
}

TEST(NextHop, replaces_an_earlier_referer) {
  const Hop hop{"GET", std::nullopt, {{"referer", "http://old/"}}, url("http://a/x?q=1#f")};
  const auto next = next_hop(302, hop, url("http://a/y"), 0);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->headers.size(), 1U);
  EXPECT_EQ(next->headers[0].first, "Referer");
  EXPECT_EQ(next->headers[0].second, referer_of(url("http://a/x?q=1#f")));
}

}  // namespace
}  // namespace dederu::web
