#include "dicom/jpeg_markers.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dederu::dicom {
namespace {

struct MarkerCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool stalls;
};

class JpegMarkers : public testing::TestWithParam<MarkerCase> {};

TEST_P(JpegMarkers, only_a_tem_marker_before_the_frame_header_stalls_the_decoder) {
  const auto& c = GetParam();
  EXPECT_EQ(stalls_jpeg_decoder(c.bytes), c.stalls);
}

// SOI, an APP0 of length 4, then what the case is about, padded so that the walk
// does not end for lack of bytes.
std::vector<std::uint8_t> stream(std::initializer_list<std::uint8_t> tail) {
  std::vector<std::uint8_t> out;
  for (std::uint8_t b : {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46}) out.push_back(b);
  for (std::uint8_t b : tail) out.push_back(b);
  out.resize(out.size() + 8, 0x00);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegMarkers,
    testing::Values(
        MarkerCase{"tem_before_frame_header", stream({0xFF, 0x01, 0xFF, 0xC0}), true},
        MarkerCase{"tem_after_table_and_reserved_marker",
                   stream({0xFF, 0xDB, 0x00, 0x03, 0x00, 0xFF, 0x10, 0xFF, 0x01}), true},
        MarkerCase{"frame_header_first", stream({0xFF, 0xC0, 0x00, 0x0B, 0xFF, 0x01}), false},
        MarkerCase{"lossless_frame_header_first", stream({0xFF, 0xC3, 0x00, 0x0B, 0xFF, 0x01}),
                   false},
        MarkerCase{"tem_skipped_inside_a_table", stream({0xFF, 0xC4, 0x00, 0x04, 0xFF, 0x01}),
                   false},
        // The decoder passes over garbage and fill bytes to the next marker.
        MarkerCase{"tem_after_garbage", stream({0x12, 0x34, 0xFF, 0x01}), true},
        MarkerCase{"tem_after_fill_bytes", stream({0xFF, 0xFF, 0xFF, 0x01}), true},
        MarkerCase{"tem_after_stuffed_zero", stream({0xFF, 0x00, 0xFF, 0x01}), true},
        // Only a stream that opens with SOI is walked: not the offset table's numbers.
        MarkerCase{
            "offset_table", {0x00, 0x00, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x00, 0x00, 0x00}, false},
        // The walk stops four bytes before the end, as the decoder's does.
        MarkerCase{"tem_too_close_to_the_end", {0xFF, 0xD8, 0xFF, 0x01, 0x00}, false},
        MarkerCase{
            "tem_just_far_enough_from_the_end", {0xFF, 0xD8, 0xFF, 0x01, 0x00, 0x00, 0x00}, true},
        MarkerCase{"empty", {}, false}),
    [](const auto& test_case) { return test_case.param.name; });

}  // namespace
}  // namespace dederu::dicom
