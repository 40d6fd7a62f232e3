/*
 * Tests that find_deadline takes DEDERU_FIND_DEADLINE_SECONDS as whole seconds up to 86400 and
 * keeps default_find_deadline otherwise.
 */
#include "dicom/find_deadline.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace dederu::dicom {
namespace {

using std::chrono::seconds;

TEST(FindDeadline, the_environment_sets_whole_seconds_and_anything_else_keeps_the_default) {
  // Empty, zero, negative, suffixed, space-led, over-a-day and overflowing values all keep the
  // default.
  const struct {
    std::optional<std::string> set;
    seconds expected;
  } cases[] = {
      {std::nullopt, default_find_deadline},
      {"2", seconds(2)},
      {"86400", seconds(86400)},
      {"", default_find_deadline},
      {"0", default_find_deadline},
      {"-5", default_find_deadline},
      {"5s", default_find_deadline},
      {" 5", default_find_deadline},
      {"86401", default_find_deadline},
      {"99999999999999999999", default_find_deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.value_or("(unset)"));
    testing_support::ScopedEnv env("DEDERU_FIND_DEADLINE_SECONDS", c.set.value_or(""));
    // For the unset case the variable is first set empty, then removed, so find_deadline sees it
    // absent.
    if (!c.set) ::unsetenv("DEDERU_FIND_DEADLINE_SECONDS");
    EXPECT_EQ(find_deadline(), c.expected);
  }
}

}  // namespace
}  // namespace dederu::dicom
