/*
 * Tests choose_proxy, which picks the proxy for a URL from environment variables, and
 * no_proxy_matches, which decides whether a host is exempt. Each case supplies its own variables
 * through env_of instead of the process environment, and an empty result from choose_proxy means
 * no proxy is used.
 */
#include "web/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

namespace dederu::web {
namespace {

// The map is moved into the lambda, so the returned lookup owns its values; a name not in the map
// gives nullopt, as an unset variable would.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// Dereferences without a check, so only text that parses may be passed.
Url url(const char* text) {
  return *parse_url(text);
}

TEST(Proxy, scheme_variable_wins_over_all_proxy_and_upper_case_over_lower_case) {
  const auto env = env_of({{"http_proxy", "http://lower:1"},
                           {"HTTP_PROXY", "http://upper:1"},
                           {"ALL_PROXY", "socks5://all:1"}});
  EXPECT_EQ(choose_proxy(url("http://a.example/"), env), "http://upper:1");
  // No https variable is set here, so the https URL falls back to ALL_PROXY.
  EXPECT_EQ(choose_proxy(url("https://a.example/"), env), "socks5://all:1");
  EXPECT_EQ(choose_proxy(url("http://a.example/"), env_of({{"http_proxy", "http://lower:1"}})),
            "http://lower:1");
  EXPECT_EQ(choose_proxy(url("https://a.example/"), env_of({{"https_proxy", "proxy:3128"}})),
            "http://proxy:3128");
}

TEST(Proxy, empty_values_count_as_unset) {
  EXPECT_EQ(
      choose_proxy(url("http://a.example/"), env_of({{"HTTP_PROXY", ""}, {"http_proxy", "p:1"}})),
      "http://p:1");
  // A blank value gives no proxy at all.
  EXPECT_EQ(choose_proxy(url("http://a.example/"), env_of({{"HTTP_PROXY", " "}})), "");
  EXPECT_EQ(choose_proxy(url("http://a.example/"), env_of({})), "");
}

// A listed name matches itself and its subdomains, with or without a leading dot, but not a longer
// name that only ends in the same text; matching ignores case and accepts CIDR ranges and
// bracketed IPv6.
TEST(Proxy, no_proxy_exempts_matching_hosts) {
  const struct {
    const char* list;
    const char* host;
    bool exempt;
  } cases[] = {
      {"*", "anything.example", true},
      {"example.org", "example.org", true},
      {"example.org", "dlx.example.org", true},
      {".example.org", "dlx.example.org", true},
      {".example.org", "example.org", true},
      {"example.org", "badexample.org", false},
      {"a.example, b.example", "b.example", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.1.2.3", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"", "example.org", false},
      {"localhost", "LOCALHOST", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.exempt) << c.list << " / " << c.host;
  }
  EXPECT_EQ(choose_proxy(url("http://dlx.example.org/"),
                         env_of({{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.org"}})),
            "");
}

}  // namespace
}  // namespace dederu::web
