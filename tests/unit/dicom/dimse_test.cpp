#include "dicom/dimse.hpp"

#include <gtest/gtest.h>

namespace dederu::dicom {
namespace {

Bytes element(std::uint16_t elem, Bytes value) {
  const auto length = static_cast<std::uint32_t>(value.size());
  Bytes out = {0x00,
               0x00,
               static_cast<std::uint8_t>(elem),
               static_cast<std::uint8_t>(elem >> 8),
               static_cast<std::uint8_t>(length),
               static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length >> 16),
               static_cast<std::uint8_t>(length >> 24)};
  for (auto b : value) out.push_back(b);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    for (auto b : p) out.push_back(b);
  }
  return out;
}

TEST(Status, status_is_read_from_the_answer_data_set) {
  const auto answer = concat({element(0x0100, {0x01, 0x80}), element(0x0900, {0x07, 0xB0})});
  auto status = read_status(answer);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->value(), 0xB007);
}

TEST(Status, missing_or_unusable_status_is_empty_and_broken_data_fails) {
  EXPECT_FALSE(read_status(element(0x0100, {0x01, 0x80}))->has_value());
  EXPECT_FALSE(read_status(element(0x0900, {}))->has_value());
  EXPECT_FALSE(read_status(element(0x0900, {0x01}))->has_value());
  EXPECT_FALSE(read_status(Bytes{})->has_value());
  EXPECT_FALSE(read_status(Bytes{0x00, 0x00, 0x00}).has_value());
  EXPECT_FALSE(read_status(Bytes{0x00, 0x00, 0x00, 0x09, 0x10, 0x00, 0x00, 0x00}).has_value());
}

TEST(Status, store_counts_warning_status_as_sent) {
  struct Case {
    std::uint16_t status;
    bool store, echo;
  };
  const Case cases[] = {{0x0000, true, true},   {0xB000, true, false},  {0xB007, true, false},
                        {0xBFFF, true, false},  {0xA700, false, false}, {0x0107, false, false},
                        {0x0116, false, false}, {0xFF00, false, false}, {0xFF01, false, false},
                        {0xFFFF, false, false}, {0xC000, false, false}, {0x0110, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(store_succeeded(c.status), c.store) << c.status;
    EXPECT_EQ(echo_succeeded(c.status), c.echo) << c.status;
  }
}

TEST(Status, status_reads_as_four_upper_case_hex_digits) {
  EXPECT_EQ(status_hex(0x0110), "0110");
  EXPECT_EQ(status_hex(0xA700), "A700");
  EXPECT_EQ(status_hex(0xffff), "FFFF");
  EXPECT_EQ(status_hex(0), "0000");
}

}  // namespace
}  // namespace dederu::dicom
