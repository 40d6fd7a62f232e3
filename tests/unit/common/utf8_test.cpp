/*
 * Tests the UTF-8 helpers. is_valid_utf8 checks a byte string, and lossy_utf8 puts one U+FFFD in
 * place of each maximal invalid subpart. append_utf8 adds a code point in its shortest encoding.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace dederu {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  // The text lossy_utf8 must return for these bytes.
  std::string lossy;
};

class Utf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, validates_and_replaces_maximal_invalid_subparts) {
  const auto& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
}

// The UTF-8 bytes of U+FFFD, the replacement character.
const std::string replacement = "\xEF\xBF\xBD";

// The truncated E2 82 is one subpart, so it gets one replacement. C0 can never start a sequence,
// so C0 AF gets two. A0 may not follow ED, so the surrogate ED A0 80 gets three.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    testing::Values(Utf8Case{"ascii", "IM000001", true, "IM000001"},
                    Utf8Case{"umlaut", "M\xC3\xBCller", true, "M\xC3\xBCller"},
                    Utf8Case{"latin1_byte", "M\xFCller", false, "M" + replacement + "ller"},
                    Utf8Case{"truncated_three_byte", "a\xE2\x82", false, "a" + replacement},
                    Utf8Case{"overlong_slash", "\xC0\xAF", false, replacement + replacement},
                    Utf8Case{"surrogate", "\xED\xA0\x80", false,
                             replacement + replacement + replacement},
                    Utf8Case{"four_byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"}),
    [](const auto& test_case) { return test_case.param.name; });

TEST(Utf8, encodes_each_code_point_in_the_shortest_form) {
  // The pairs sit at the edges between lengths: 0x7F/0x80, 0x7FF/0x800, 0xFFFD/0x10000, and
  // 0x10FFFF, the highest code point.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xFC, "\xC3\xBC"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x2591, "\xE2\x96\x91"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [code_point, bytes] : cases) {
    // The leading "x" shows that append_utf8 appends and does not replace.
    std::string out = "x";
    append_utf8(out, code_point);
    EXPECT_EQ(out, "x" + bytes) << std::hex << code_point;
    EXPECT_TRUE(is_valid_utf8(out)) << std::hex << code_point;
  }
}

}  // namespace
}  // namespace dederu
