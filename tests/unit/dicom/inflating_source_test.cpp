#include "dicom/inflating_source.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dicom/deflater.hpp"

namespace dederu::dicom {
namespace {

// Streams of zeros compress so well that inflate often takes all input before it has
// given all output; the source must still hand out every byte, whichever way it is read.
TEST(InflatingSource, hands_out_every_byte_however_the_stream_ends) {
  const std::vector<std::size_t> sizes{1,       1000,    65536,   65537,    1 << 20,
                                       3 << 20, 8 << 20, 9 << 20, 16 << 20, 33 << 20};
  for (const auto size : sizes) {
    Bytes plain(size, 0);
    plain.back() = 0x42;
    const auto deflated = deflate_raw(plain);
    ASSERT_TRUE(deflated.has_value());

    InflatingSource skipping(*deflated);
    EXPECT_TRUE(skipping.skip(size - 1)) << size;
    std::uint8_t last = 0;
    EXPECT_TRUE(skipping.read(&last, 1)) << size;
    EXPECT_EQ(last, 0x42) << size;
    EXPECT_TRUE(skipping.at_end()) << size;

    InflatingSource reading(*deflated);
    Bytes out(size);
    EXPECT_TRUE(reading.read(out.data(), out.size())) << size;
    EXPECT_EQ(out, plain) << size;
    EXPECT_TRUE(reading.at_end()) << size;
  }
}

}  // namespace
}  // namespace dederu::dicom
