#include "dicom/data_walk.hpp"

#include <gtest/gtest.h>

namespace dederu::dicom {
namespace {

// Explicit VR Little Endian pieces.
Bytes short_element(std::uint16_t g, std::uint16_t e, const char* vr, Bytes value) {
  Bytes out = {static_cast<std::uint8_t>(g),
               static_cast<std::uint8_t>(g >> 8),
               static_cast<std::uint8_t>(e),
               static_cast<std::uint8_t>(e >> 8),
               static_cast<std::uint8_t>(vr[0]),
               static_cast<std::uint8_t>(vr[1]),
               static_cast<std::uint8_t>(value.size()),
               static_cast<std::uint8_t>(value.size() >> 8)};
  for (auto b : value) out.push_back(b);
  return out;
}

Bytes long_header(std::uint16_t g, std::uint16_t e, const char* vr, std::uint32_t length) {
  return {static_cast<std::uint8_t>(g),
          static_cast<std::uint8_t>(g >> 8),
          static_cast<std::uint8_t>(e),
          static_cast<std::uint8_t>(e >> 8),
          static_cast<std::uint8_t>(vr[0]),
          static_cast<std::uint8_t>(vr[1]),
          0,
          0,
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 24)};
}

Bytes delimiter(std::uint16_t e, std::uint32_t length = 0) {
  return {0xFE,
          0xFF,
          static_cast<std::uint8_t>(e),
          static_cast<std::uint8_t>(e >> 8),
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 24)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    for (auto b : p) out.push_back(b);
  }
  return out;
}

Status walk(const Bytes& bytes) {
  SpanSource source(bytes);
  auto walked = walk_data_set(source, WalkSyntax{true, false});
  if (!walked) return fail(walked.error());
  return {};
}

// A data set with an undefined-length sequence holding an undefined-length item, then
// encapsulated pixel data with an offset table and one fragment.
const Bytes nested = concat({
    short_element(0x0008, 0x0060, "CS", {'C', 'T'}),
    long_header(0x0008, 0x1115, "SQ", 0xFFFFFFFF),
    delimiter(0xE000, 0xFFFFFFFF),
    short_element(0x0008, 0x1150, "UI", {'1', 0}),
    delimiter(0xE00D),
    delimiter(0xE0DD),
    long_header(0x7FE0, 0x0010, "OB", 0xFFFFFFFF),
    delimiter(0xE000, 0),
    delimiter(0xE000, 4),
    {1, 2, 3, 4},
    delimiter(0xE0DD),
});

TEST(DataWalk, nested_sequences_and_fragments_are_followed_to_the_end) {
  EXPECT_TRUE(walk(nested).has_value());
}

TEST(DataWalk, damaged_data_sets_are_refused) {
  struct Case {
    Bytes bytes;
    const char* error;
  };
  const Case cases[] = {
      {Bytes(nested.begin(), nested.end() - 8),
       "Could not parse data set: sequence (7FE0,0010) is not terminated"},
      {Bytes(nested.begin(), nested.end() - 10),
       "Could not parse data set: item of (7FE0,0010) with length 4 runs past the end of the data"},
      {concat({long_header(0x7FE0, 0x0010, "OW", 100), Bytes(50)}),
       "Could not parse data set: element (7FE0,0010) with length 100 runs past the end of the "
       "data"},
      {Bytes{0x08, 0x00}, "Could not parse data set: truncated element header"},
      {concat({short_element(0x0008, 0x0060, "CS", {'C', 'T'}), delimiter(0xE00D)}),
       "Could not parse data set: unexpected delimiter (FFFE,E00D) among elements"},
  };
  for (const auto& c : cases) {
    auto walked = walk(c.bytes);
    ASSERT_FALSE(walked.has_value());
    EXPECT_EQ(walked.error(), c.error);
  }
}

TEST(DataWalk, wanted_top_level_values_are_returned) {
  SpanSource source(nested);
  auto found = walk_data_set(source, WalkSyntax{true, false}, {make_tag(0x0008, 0x0060)});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->at(make_tag(0x0008, 0x0060)), (Bytes{'C', 'T'}));
}

}  // namespace
}  // namespace dederu::dicom
