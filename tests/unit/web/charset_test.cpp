/*
 * Checks that charset_parameter pulls the charset out of a Content-Type value and that decode_text
 * turns a body into UTF-8 by that label. The tests cover unknown labels, malformed input that
 * becomes U+FFFD, and byte order marks that take precedence over the label.
 */
#include "web/charset.hpp"

#include <gtest/gtest.h>

namespace dederu::web {
namespace {

TEST(Charset, charset_parameter_is_found_in_any_case_and_unquoted) {
  EXPECT_EQ(charset_parameter("text/html; charset=ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(charset_parameter("text/html;CHARSET=\"utf-16le\"; q=1"), "utf-16le");
  EXPECT_EQ(charset_parameter("text/html; name=x; charset = koi8-r "), "koi8-r");
  EXPECT_EQ(charset_parameter("text/html"), "");
  // A parameter whose name merely ends in charset does not count, and a missing parameter gives an
  // empty text.
  EXPECT_EQ(charset_parameter("text/html; mycharset=x"), "");
}

// The no-such-thing label decodes valid UTF-8 as UTF-8, and an empty label leaves ASCII unchanged.
TEST(Charset, bodies_decode_in_the_named_character_set) {
  const struct {
    const char* label;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"utf-8",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "Grüße"},
      {"ISO-8859-1",
       "Gr\xFC\xDF"
       "e \x80",
       "Grüße €"},  // latin1 is decoded as windows-1252
      {"windows-1252", "\x80\x81\x9F", "€\xC2\x81Ÿ"},
      {"iso-8859-15", "\xA4\xBD", "€œ"},
      {"utf-16le", std::string("G\0\xFC\0", 4), "Gü"},
      {"UTF-16BE", std::string("\0G\0\xFC", 4), "Gü"},
      {"utf-16le", std::string("\x3D\xD8\x00\xDE", 4), "\xF0\x9F\x98\x80"},  // a surrogate pair
      {"koi8-r", "\xF0\xD2\xC9", "При"},
      {"shift_jis", "\x82\xA0", "あ"},
      {"no-such-thing",
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "Grüße"},
      {"", "ok", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_text(c.bytes, c.label), c.text) << c.label;
  }
}

TEST(Charset, invalid_sequences_become_replacement_characters) {
  EXPECT_EQ(decode_text("a\xFF"
                        "b",
                        "utf-8"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(decode_text(std::string("\x00\xD8", 2), "utf-16le"), "\xEF\xBF\xBD");  // lone surrogate
  EXPECT_EQ(decode_text(std::string("A\0B", 3), "utf-16le"), "A\xEF\xBF\xBD");     // odd length
  EXPECT_EQ(decode_text("\x82", "shift_jis"), "\xEF\xBF\xBD");                     // cut short
}

// A UTF-8 or UTF-16 byte order mark picks the decoding even against a different or empty label,
// and the mark is dropped from the text.
TEST(Charset, byte_order_mark_overrides_the_label_and_is_removed) {
  EXPECT_EQ(decode_text("\xEF\xBB\xBFok", "iso-8859-1"), "ok");
  EXPECT_EQ(decode_text(std::string("\xFF\xFEo\0k\0", 6), "utf-8"), "ok");
  EXPECT_EQ(decode_text(std::string("\xFE\xFF\0o\0k", 6), ""), "ok");
}

}  // namespace
}  // namespace dederu::web
