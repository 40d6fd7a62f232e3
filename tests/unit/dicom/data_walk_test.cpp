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

// Readers disagree on a data set that names an element twice: the toolkit keeps the
// first copy, others the last. Only the top level is ordered this way; items order
// their own elements.
TEST(DataWalk, top_level_elements_named_twice_or_out_of_order_are_refused) {
  const Bytes name = short_element(0x0010, 0x0010, "PN", {'A', '^', 'B', ' '});
  const Bytes id = short_element(0x0010, 0x0020, "LO", {'4', '7'});
  const Bytes pixels = concat({long_header(0x7FE0, 0x0010, "OW", 4), {1, 2, 3, 4}});
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // none: accepted
  };
  const Case cases[] = {
      {"ascending", concat({name, id, pixels}), nullptr},
      {"name again after the pixel data", concat({name, id, pixels, name}),
       "Element (0010,0010) steht hinter (7FE0,0010): die Elemente des Datensatzes sind nicht "
       "aufsteigend geordnet"},
      {"name twice in a row", concat({name, name, id}),
       "Element (0010,0010) steht doppelt im Datensatz"},
      {"ID before name", concat({id, name}),
       "Element (0010,0010) steht hinter (0010,0020): die Elemente des Datensatzes sind nicht "
       "aufsteigend geordnet"},
      {"pixel data twice", concat({name, pixels, pixels}),
       "Element (7FE0,0010) steht doppelt im Datensatz"},
      {"the same tag in two items of a sequence",
       concat({long_header(0x0010, 0x1002, "SQ", 0xFFFFFFFF), delimiter(0xE000, 10), id,
               delimiter(0xE000, 10), id, delimiter(0xE0DD), pixels}),
       nullptr},
  };
  for (const auto& c : cases) {
    auto walked = walk(c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(walked.has_value()) << c.name << ": " << walked.error();
      continue;
    }
    ASSERT_FALSE(walked.has_value()) << c.name;
    EXPECT_EQ(walked.error(), c.error) << c.name;
    // Also where the walk stops before the pixel data: the element it stops at is
    // checked first.
    SpanSource source(c.bytes);
    EXPECT_FALSE(walk_elements_below(source, WalkSyntax{true, false}, make_tag(0x7FE0, 0x0011)))
        << c.name;
  }
}

TEST(DataWalk, texts_are_told_apart_as_a_reader_without_declaration_takes_them) {
  const auto lo = [](const std::string& text) {
    return short_element(0x0008, 0x1030, "LO", Bytes(text.begin(), text.end()));
  };
  const auto nested_lo = [](const std::string& text) {
    const Bytes inner = short_element(0x0008, 0x0104, "LO", Bytes(text.begin(), text.end()));
    return concat({long_header(0x0008, 0x1032, "SQ", 0xFFFFFFFF),
                   delimiter(0xE000, static_cast<std::uint32_t>(inner.size())), inner,
                   delimiter(0xE0DD)});
  };
  const Bytes charset =
      short_element(0x0008, 0x0005, "CS", {'I', 'S', 'O', '_', 'I', 'R', ' ', '1', '0', '0'});
  // A UTF-8 sequence split across the pieces the walk reads: its validity is kept.
  std::string long_utf8(16 * 1024 - 1, 'a');
  long_utf8 += "\xc3\xa4 ";
  const Bytes long_text =
      concat({long_header(0x0040, 0xA160, "UT", static_cast<std::uint32_t>(long_utf8.size())),
              Bytes(long_utf8.begin(), long_utf8.end())});
  struct Case {
    const char* name;
    Bytes bytes;
    HeldTexts want;
  };
  const Case cases[] = {
      {"ASCII only", lo("Schaedel "), {"", false, true, false}},
      {"UTF-8",
       lo("Sch\xc3\xa4"
          "del "),
       {"", true, true, true}},
      {"Latin-1",
       lo("Sch\xe4"
          "del nativ "),
       {"", true, false, false}},
      {"Latin-1 inside an item", nested_lo("K\xf6hler "), {"", true, false, false}},
      {"both",
       concat({lo("Sch\xc3\xa4"
                  "del "),
               nested_lo("K\xf6hler ")}),
       {"", true, false, true}},
      {"a UID is no text",
       short_element(0x0008, 0x0018, "UI", {0xE4, 0}),
       {"", false, true, false}},
      {"declared",
       concat({charset, lo("Sch\xe4"
                           "del nativ ")}),
       {"ISO_IR 100", true, false, false}},
      {"long UTF-8 value", long_text, {"", true, true, true}},
      {"long value cut inside a character",
       concat({long_header(0x0040, 0xA160, "UT", 16 * 1024), Bytes(16 * 1024 - 1, 'a'), {0xC3}}),
       {"", true, false, false}},
  };
  for (const auto& c : cases) {
    SpanSource source(c.bytes);
    auto held = walk_texts(source, WalkSyntax{true, false});
    ASSERT_TRUE(held.has_value()) << c.name << ": " << held.error();
    EXPECT_EQ(held->declared, c.want.declared) << c.name;
    EXPECT_EQ(held->beyond_ascii, c.want.beyond_ascii) << c.name;
    EXPECT_EQ(held->all_utf8, c.want.all_utf8) << c.name;
    EXPECT_EQ(held->some_utf8, c.want.some_utf8) << c.name;
  }
}

}  // namespace
}  // namespace dederu::dicom
