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

Bytes implicit_header(std::uint16_t g, std::uint16_t e, std::uint32_t length) {
  return {static_cast<std::uint8_t>(g),
          static_cast<std::uint8_t>(g >> 8),
          static_cast<std::uint8_t>(e),
          static_cast<std::uint8_t>(e >> 8),
          static_cast<std::uint8_t>(length),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 24)};
}

// `levels` sequences of the given tag, each holding one item that holds the next: of
// undefined length, or each with its exact defined length.
Bytes nesting(int levels, bool defined, bool implicit, std::uint16_t g = 0x0040,
              std::uint16_t e = 0xA730) {
  const auto sequence = [&](std::uint32_t length) {
    return implicit ? implicit_header(g, e, length) : long_header(g, e, "SQ", length);
  };
  Bytes out;
  const auto append = [&out](const Bytes& part) {
    out.insert(out.end(), part.begin(), part.end());
  };
  if (!defined) {
    for (int i = 0; i < levels; ++i) {
      append(sequence(0xFFFFFFFF));
      append(delimiter(0xE000, 0xFFFFFFFF));
    }
    for (int i = 0; i < levels; ++i) {
      append(delimiter(0xE00D));
      append(delimiter(0xE0DD));
    }
    return out;
  }
  // Below level i (from the outside) lie the headers of every deeper level.
  const std::uint32_t per_level = implicit ? 16 : 20;
  for (int i = 0; i < levels; ++i) {
    const auto inside = per_level * static_cast<std::uint32_t>(levels - i - 1);
    append(sequence(inside + 8));
    append(delimiter(0xE000, inside));
  }
  return out;
}

Status walk_as(const Bytes& bytes, WalkSyntax syntax) {
  SpanSource source(bytes);
  auto walked = walk_data_set(source, syntax);
  if (!walked) return fail(walked.error());
  return {};
}

// The walk is the gate in front of the toolkit's recursive parser: every way to nest
// counts, and the walk itself keeps no stack per level.
TEST(DataWalk, nesting_deeper_than_the_limit_is_refused_however_it_is_encoded) {
  const std::string too_deep = "Sequenzen tiefer als 64 Ebenen verschachtelt";
  struct Case {
    const char* what;
    Bytes bytes;
    WalkSyntax syntax;
  };
  const Case cases[] = {
      {"undefined lengths", nesting(100000, false, false), {true, false}},
      {"defined lengths", nesting(5000, true, false), {true, false}},
      {"implicit VR, a sequence of the dictionary", nesting(5000, true, true), {false, false}},
      {"implicit VR, a private element", nesting(5000, true, true, 0x0009, 0x1010), {false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(walk_as(c.bytes, c.syntax).error(), too_deep) << c.what;
  }
  for (bool defined : {false, true}) {
    EXPECT_TRUE(walk_as(nesting(64, defined, false), {true, false}).has_value()) << defined;
    EXPECT_EQ(walk_as(nesting(65, defined, false), {true, false}).error(), too_deep) << defined;
  }
  // Implicit VR values of a public element the dictionary does not know as a sequence
  // stay opaque, whatever their bytes look like.
  EXPECT_TRUE(walk_as(nesting(5000, true, true, 0x0028, 0x3006), {false, false}).has_value());
}

// Lengths are checked against the item around them, not only the file's end: a
// 4-byte item whose element claims the next four bytes as its length once made the
// toolkit ask for 3.7 GB.
TEST(DataWalk, an_element_that_runs_past_its_item_is_refused) {
  const Bytes bytes = concat({
      long_header(0x0040, 0xA730, "SQ", 0xFFFFFFFF),
      delimiter(0xE000, 4),
      {0x00, 0x00, 0x00, 0x00},
      delimiter(0xE000, 0),
      delimiter(0xE0DD),
  });
  EXPECT_EQ(walk(bytes).error(), "Could not parse data set: truncated element header");
  const Bytes past = concat({
      long_header(0x0040, 0xA730, "SQ", 20),
      delimiter(0xE000, 12),
      short_element(0x0010, 0x0010, "PN", Bytes(8)),
  });
  EXPECT_EQ(walk(concat({past, Bytes(4)})).error(),
            "Could not parse data set: element (0010,0010) with length 8 runs past the end of its "
            "item");
}

// Undefined-length Pixel Data of VR UN is a sequence in Implicit VR (as the toolkit
// reads it), not fragments, so its items are walked as data sets.
TEST(DataWalk, pixel_data_of_vr_un_is_walked_as_a_sequence) {
  const Bytes bytes = concat({
      long_header(0x7FE0, 0x0010, "UN", 0xFFFFFFFF),
      delimiter(0xE000, 4),
      {0x00, 0x00, 0x00, 0x00},
      delimiter(0xE0DD),
  });
  EXPECT_EQ(walk(bytes).error(), "Could not parse data set: truncated element header");
}

// The toolkit sizes an unknown VR's length field by its letters: two capitals are a
// future VR with a 32-bit length, anything else a damaged one with 16 bits. The walk
// reads them alike, or the toolkit would meet a length the walk never checked.
TEST(DataWalk, unknown_vrs_have_the_length_field_the_toolkit_reads) {
  // 16 bits read as the length of "ZZ" would be 0, and the next element would follow.
  const Bytes future =
      concat({short_element(0x0009, 0x1010, "ZZ", {}), Bytes{0x00, 0x00, 0x00, 0x31}});
  EXPECT_EQ(walk(future).error(),
            "Could not parse data set: element (0009,1010) with length 822083584 runs past the "
            "end of the data");
  const Bytes damaged = concat({short_element(0x0009, 0x1010, "\x01I", {1, 2}),
                                short_element(0x0010, 0x0010, "PN", {'A', 'B'})});
  EXPECT_TRUE(walk(damaged).has_value());
  EXPECT_EQ(walk(short_element(0x0009, 0x1010, "ox", {1, 2})).error(),
            "Could not parse data set: element (0009,1010) has the reserved VR 'ox'");
}

TEST(DataWalk, the_walk_stops_before_the_named_top_level_element) {
  const Bytes bytes = concat({short_element(0x0008, 0x0060, "CS", {'C', 'T'}),
                              long_header(0x7FE0, 0x0010, "OW", 100), Bytes(10)});
  SpanSource source(bytes);
  auto walked = walk_data_set(source, WalkSyntax{true, false}, {}, make_tag(0x7FE0, 0x0010));
  ASSERT_TRUE(walked.has_value()) << walked.error();
  EXPECT_EQ(source.remaining(), 22u);
}

TEST(DataWalk, wanted_top_level_values_are_returned) {
  SpanSource source(nested);
  auto found = walk_data_set(source, WalkSyntax{true, false}, {make_tag(0x0008, 0x0060)});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->at(make_tag(0x0008, 0x0060)), (Bytes{'C', 'T'}));
}

}  // namespace
}  // namespace dederu::dicom
