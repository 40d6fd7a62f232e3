/*
 * Tests parse_url, join_url, is_http_scheme and referer_of. The cases check normalisation,
 * per-part percent-encoding, leniency toward stray whitespace, backslashes and slashes, refusal of
 * unusable input with a reason, parsing of non-http schemes so they can be named when refused,
 * resolution of redirect locations and the Referer form of a URL.
 */
#include "web/url.hpp"

#include <gtest/gtest.h>

namespace dederu::web {
namespace {

// Scheme and host are lower-cased, an empty path becomes a slash, dot segments are removed and a
// default port is dropped from text while port still reports it; an IPv6 host is stored without
// brackets, non-ASCII hosts come out as xn-- labels and a trailing dot stays.
TEST(Url, parsing_normalises_scheme_host_default_port_path_and_dot_segments) {
  const struct {
    const char* in;
    const char* out;
    const char* host;
    long port;
  } cases[] = {
      {"HTTP://Example.COM", "http://example.com/", "example.com", 80},
      {"https://example.com:443/a/./b/../c?x=1#f", "https://example.com/a/c?x=1#f", "example.com",
       443},
      {"http://127.0.0.1:8080/dlx/", "http://127.0.0.1:8080/dlx/", "127.0.0.1", 8080},
      {"http://[::1]:9/x", "http://[::1]:9/x", "::1", 9},
      {"http://host/a b", "http://host/a%20b", "host", 80},
      {"http://M\xC3\x9Cnchen.example:81/", "http://xn--mnchen-3ya.example:81/",
       "xn--mnchen-3ya.example", 81},
      {"http://r\xC3\xB6ntgen-praxis.de/", "http://xn--rntgen-praxis-imb.de/",
       "xn--rntgen-praxis-imb.de", 80},
      {"http://stra\xC3\x9F"
       "e.de/",
       "http://xn--strae-oqa.de/", "xn--strae-oqa.de", 80},
      {"http://\xC3\xA4.\xC3\xBC/", "http://xn--4ca.xn--tda/", "xn--4ca.xn--tda", 80},
      {"http://\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp/", "http://xn--wgv71a119e.jp/",
       "xn--wgv71a119e.jp", 80},
      {"http://\xCE\xA3\xCE\x91.gr/", "http://xn--mxa9a.gr/", "xn--mxa9a.gr", 80},
      {"http://dlx.Example.org./", "http://dlx.example.org./", "dlx.example.org.", 80},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    // ASSERT ends the test at the first case that fails to parse, naming its input and the reason.
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(url->text, c.out);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
  }
}

// Each part has its own set: the path encodes quote, angle brackets, backtick and braces but
// leaves | and ^; the query leaves backtick and braces but encodes the apostrophe; the fragment
// encodes the backtick but not the apostrophe. Existing escapes, even a lone trailing %, and + are
// left alone; backslash becomes slash; outer whitespace is trimmed and tab, CR and LF are removed.
TEST(Url, characters_a_part_may_not_hold_are_percent_encoded_as_browsers_do) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://h/a b?q=a b#f g", "http://h/a%20b?q=a%20b#f%20g"},
      {"http://h/\xC3\xA4?\xC3\xA4#\xC3\xA4", "http://h/%C3%A4?%C3%A4#%C3%A4"},
      {"http://h/\"<>`{}|^?\"<>`{}'", "http://h/%22%3C%3E%60%7B%7D|^?%22%3C%3E`{}%27"},
      {"http://h/x#\"<>`'", "http://h/x#%22%3C%3E%60'"},
      {"http://h/a%2fb?x=%41&y=100%", "http://h/a%2fb?x=%41&y=100%"},
      {"http://h/a+b?c+d", "http://h/a+b?c+d"},
      {"http://h/p\\q", "http://h/p/q"},
      {"  http://h/x\n ", "http://h/x"},
      {"http://h/a\tb\r\nc", "http://h/abc"},
      {"http:h/x", "http://h/x"},
      {"HTTPS:/h/x", "https://h/x"},
      {"http:///h", "http://h/"},
      {"http:\\\\h\\x", "http://h/x"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(url->text, c.out) << c.in;
  }
  auto base = parse_url("http://h/dir/page");
  ASSERT_TRUE(base);
  EXPECT_EQ(join_url(*base, "next page?q=a b")->text, "http://h/dir/next%20page?q=a%20b");
  // A relative reference starting with two backslashes names a new host, as // would.
  EXPECT_EQ(join_url(*base, "\\\\other\\x")->text, "http://other/x");
}

TEST(Url, unusable_addresses_are_refused_with_a_reason) {
  EXPECT_EQ(parse_url("no scheme here").error(), "relative URL without a base");
  EXPECT_EQ(parse_url("/relative/path").error(), "relative URL without a base");
  EXPECT_FALSE(parse_url("http://host:99999/"));
  // The explicit length of 11 keeps the embedded NUL inside the text, which is refused.
  EXPECT_FALSE(parse_url(std::string_view("http://a\0b/", 11)));
}

TEST(Url, addresses_of_other_schemes_parse_so_that_their_refusal_can_name_them) {
  const struct {
    const char* in;
    const char* text;
    const char* scheme;
  } cases[] = {
      {"ftp://host/file", "ftp://host/file", "ftp"},
      {"FILE:///etc/passwd", "file:///etc/passwd", "file"},
      {"data:text/plain,hi", "data:text/plain,hi", "data"},
      {"mailto:someone@example.com", "mailto:someone@example.com", "mailto"},
      {"about:blank", "about:blank", "about"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(url->text, c.text);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_FALSE(is_http_scheme(*url));
  }
  auto base = parse_url("http://h/dir/page");
  ASSERT_TRUE(base);
  // Joining to a file URL succeeds, so refusing it is left to the scheme check.
  auto location = join_url(*base, "file:///etc/passwd");
  ASSERT_TRUE(location) << location.error();
  EXPECT_FALSE(is_http_scheme(*location));
}

TEST(Url, redirect_locations_resolve_against_the_previous_url) {
  auto base = parse_url("http://a.example:8080/dir/page?q=1");
  ASSERT_TRUE(base);
  EXPECT_EQ(join_url(*base, "other")->text, "http://a.example:8080/dir/other");
  EXPECT_EQ(join_url(*base, "/root")->text, "http://a.example:8080/root");
  EXPECT_EQ(join_url(*base, "?p=2")->text, "http://a.example:8080/dir/page?p=2");
  EXPECT_EQ(join_url(*base, "//B.example/x")->text, "http://b.example/x");
  EXPECT_EQ(join_url(*base, "https://c.example:443/")->text, "https://c.example/");
}

TEST(Url, referer_drops_user_information_and_fragment) {
  auto url = parse_url("https://user:pw@host.example/path?x=1#part");
  ASSERT_TRUE(url);
  EXPECT_EQ(referer_of(*url), "https://host.example/path?x=1");
}

}  // namespace
}  // namespace dederu::web
