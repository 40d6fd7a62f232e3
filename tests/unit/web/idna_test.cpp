/*
 * Checks host_to_ascii: labels with non-ASCII letters are lowercased and become xn-- punycode,
 * ASCII labels are only lowercased, and a trailing dot stays.
 */
#include "web/idna.hpp"

#include <gtest/gtest.h>

namespace dederu::web {
namespace {

TEST(Idna, international_labels_become_punycode_and_ascii_ones_stay) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"m\xC3\xBCnchen.example", "xn--mnchen-3ya.example"},
      {"M\xC3\x9CNCHEN.Example", "xn--mnchen-3ya.example"},
      {"r\xC3\xB6ntgen-praxis.de", "xn--rntgen-praxis-imb.de"},
      {"stra\xC3\x9F"
       "e.de",
       "xn--strae-oqa.de"},
      {"\xC3\xA4.\xC3\xBC", "xn--4ca.xn--tda"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.jp", "xn--wgv71a119e.jp"},
      {"dlx.Example.org.", "dlx.example.org."},
  };
  for (const auto& c : cases) {
    auto ascii = host_to_ascii(c.in);
    ASSERT_TRUE(ascii) << c.in;
    EXPECT_EQ(*ascii, c.out) << c.in;
  }
}

TEST(Idna, names_that_are_not_utf8_are_refused) {
  // A Latin-1 byte, a sequence cut short and two byte forms that UTF-8 forbids are all refused.
  for (const char* bad : {"m\xFCnchen.de", "a\xC3", "\xED\xA0\x80.de", "\xC0\xAF.de"}) {
    EXPECT_FALSE(host_to_ascii(bad)) << bad;
  }
}

}  // namespace
}  // namespace dederu::web
