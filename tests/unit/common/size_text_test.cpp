/*
 * Tests size_text, which shows whole bytes below 1024 and otherwise one decimal in steps of 1024
 * up to EB. 1048575 is 1023.999 KB and shows as "1024.0 KB", not "1.0 MB", and ~0 (16 EB less one
 * byte) shows as "16.0 EB".
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "common/free_space.hpp"

namespace dederu {
namespace {

TEST(SizeText, counts_like_the_page_and_goes_on_past_megabytes) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {64ull << 20, "64.0 MB"},
      {5ull << 30, "5.0 GB"},
      {(1ull << 40) + (1ull << 39), "1.5 TB"},
      {1ull << 60, "1.0 EB"},
      {~0ull, "16.0 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace dederu
