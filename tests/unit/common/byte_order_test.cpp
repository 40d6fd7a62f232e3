/*
 * Tests the byte-order helpers in both orders. load_u16, load_u32 and load_u64 read a field from a
 * byte pointer in little or big order, and append_uint and store_uint write one. Each check reads
 * back what was written, so a swap in either direction shows.
 */
#include "common/byte_order.hpp"

#include <gtest/gtest.h>

namespace dederu {
namespace {

// The eight bytes all differ, so a reversed or shifted read changes the value: in little order the
// first byte 0x01 is the lowest, and in big order it is the highest.
constexpr std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

TEST(ByteOrder, loads_fields_in_either_order) {
  EXPECT_EQ(load_u16(bytes, std::endian::little), 0x0201);
  EXPECT_EQ(load_u16(bytes, std::endian::big), 0x0102);
  EXPECT_EQ(load_u32(bytes, std::endian::little), 0x04030201U);
  EXPECT_EQ(load_u32(bytes, std::endian::big), 0x01020304U);
  EXPECT_EQ(load_u64(bytes, std::endian::little), 0x0807060504030201ULL);
  EXPECT_EQ(load_u64(bytes, std::endian::big), 0x0102030405060708ULL);
}

TEST(ByteOrder, stores_and_appends_what_it_loads) {
  for (const auto order : {std::endian::little, std::endian::big}) {
    std::vector<std::uint8_t> out{0xAA};
    // The buffer starts with 0xAA, so appending must add after it: 1 + 2 + 4 gives the 7 bytes
    // checked below.
    append_uint<std::uint16_t>(out, 0xBEEF, order);
    append_uint<std::uint32_t>(out, 0xDEADBEEF, order);
    ASSERT_EQ(out.size(), 7U);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(load_u16(&out[1], order), 0xBEEF);
    EXPECT_EQ(load_u32(&out[3], order), 0xDEADBEEFU);
    store_uint<std::uint16_t>(&out[1], 0x1234, order);
    // Storing over the 16-bit field at index 1 puts 0x12 there in big order and the low byte 0x34
    // in little order.
    EXPECT_EQ(out[1], order == std::endian::big ? 0x12 : 0x34);
  }
}

}  // namespace
}  // namespace dederu
