#include "web/url.hpp"

#include <gtest/gtest.h>

namespace dederu::web {
namespace {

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
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url) << c.in << ": " << url.error();
    EXPECT_EQ(url->text, c.out);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
  }
}

TEST(Url, unusable_addresses_are_refused_with_a_reason) {
  EXPECT_EQ(parse_url("no scheme here").error(), "relative URL without a base");
  EXPECT_EQ(parse_url("/relative/path").error(), "relative URL without a base");
  EXPECT_FALSE(parse_url("http://host:99999/"));
  EXPECT_FALSE(parse_url(std::string_view("http://a\0b/", 11)));
  auto ftp = parse_url("ftp://host/file");
  ASSERT_TRUE(ftp);
  EXPECT_FALSE(is_http_scheme(*ftp));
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
