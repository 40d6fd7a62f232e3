#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace dederu {
namespace {

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

class Utf8Test : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, validates_and_replaces_maximal_invalid_subparts) {
  const auto& c = GetParam();
  EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
}

const std::string kReplacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    testing::Values(Utf8Case{"ascii", "IM000001", true, "IM000001"},
                    Utf8Case{"umlaut", "M\xC3\xBCller", true, "M\xC3\xBCller"},
                    Utf8Case{"latin1_byte", "M\xFCller", false, "M" + kReplacement + "ller"},
                    Utf8Case{"truncated_three_byte", "a\xE2\x82", false, "a" + kReplacement},
                    Utf8Case{"overlong_slash", "\xC0\xAF", false, kReplacement + kReplacement},
                    Utf8Case{"surrogate", "\xED\xA0\x80", false,
                             kReplacement + kReplacement + kReplacement},
                    Utf8Case{"four_byte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"}),
    [](const auto& test_case) { return test_case.param.name; });

}  // namespace
}  // namespace dederu
