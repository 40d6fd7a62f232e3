/*
 * Checks read_part10_header on files built byte by byte. It finds the DICM prefix after the
 * 128-byte preamble or at offset 0 and reads the group 0002 elements. It returns the SOP class,
 * SOP instance and transfer syntax UIDs and leaves the source at the data set's first byte. Every
 * malformed header fails with the same fixed text.
 */
#include "dicom/part10_header.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dicom/data_walk.hpp"

namespace dederu::dicom {
namespace {

void append(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// One group 0002 element in Explicit VR Little Endian, the long form for OB and UN.
Bytes meta(std::uint16_t element, std::string_view vr, std::string_view value) {
  Bytes out = {0x02, 0x00, static_cast<std::uint8_t>(element),
               static_cast<std::uint8_t>(element >> 8)};
  append(out, vr);
  const auto n = value.size();
  // OB and UN take two zero bytes and a 32-bit length, other VRs a 16-bit length. Example:
  // meta(0x0100, "UN", "xyz!") is 4 + 2 + 2 + 4 + 4 = 16 bytes.
  if (vr == "OB" || vr == "UN") {
    out.insert(out.end(), {0, 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
  } else {
    out.insert(out.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)});
  }
  append(out, value);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 128 preamble bytes plus the four prefix letters put the meta group at offset 132.
const Bytes preamble_and_prefix = concat({Bytes(128, 0xAB), Bytes{'D', 'I', 'C', 'M'}});
const Bytes version = meta(0x0001, "OB", std::string("\x00\x01", 2));
// UI values are padded with a NUL to even length; the header the reader returns has no trailing
// NUL.
const Bytes sop_class = meta(0x0002, "UI", std::string("1.2.840.10008.5.1.4.1.1.7\0", 26));
const Bytes sop_instance = meta(0x0003, "UI", "1.2.3.4");
const Bytes syntax = meta(0x0010, "UI", std::string("1.2.840.10008.1.2.1\0", 20));
const Bytes uids = concat({sop_class, sop_instance, syntax});
// (0008,0060) CS "OT": the data set's first element.
const Bytes data_set = {0x08, 0x00, 0x60, 0x00, 'C', 'S', 2, 0, 'O', 'T'};

TEST(Part10Header, reads_the_uids_and_where_the_data_set_begins) {
  struct Case {
    const char* name;
    Bytes file;
    std::uint64_t data_set_offset;
  };
  const Case cases[] = {
      {"preamble", concat({preamble_and_prefix, version, uids, data_set}),
       132 + version.size() + uids.size()},
      {"prefix at the start", concat({Bytes{'D', 'I', 'C', 'M'}, uids, data_set}), 4 + uids.size()},
      {"no data set", concat({preamble_and_prefix, uids}), 132 + uids.size()},
      // A private long-length element in the group is read over by its 32-bit length.
      {"unknown element", concat({preamble_and_prefix, uids, meta(0x0100, "UN", "xyz!")}),
       132 + uids.size() + 16},
      // Preamble bytes that happen to spell the prefix do not hide the real one.
      {"prefix in the preamble",
       concat(
           {Bytes{'D', 'I', 'C', 'M'}, Bytes(124, 0), Bytes{'D', 'I', 'C', 'M'}, uids, data_set}),
       132 + uids.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpanSource source(c.file);
    const auto header = read_part10_header(source);
    ASSERT_TRUE(header.has_value()) << header.error();
    EXPECT_EQ(header->sop_class_uid, "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(header->sop_instance_uid, "1.2.3.4");
    EXPECT_EQ(header->transfer_syntax_uid, "1.2.840.10008.1.2.1");
    EXPECT_EQ(header->data_set_offset, c.data_set_offset);
    // The reader consumes exactly up to the data set offset and no further.
    EXPECT_EQ(source.remaining(), c.file.size() - c.data_set_offset);
  }
}

TEST(Part10Header, refuses_files_without_prefix_or_with_a_broken_group) {
  // The UN element claims 4 value bytes, but the file ends one byte short.
  Bytes cut_value = concat({preamble_and_prefix, uids, meta(0x0100, "UN", "abcd")});
  cut_value.resize(cut_value.size() - 1);
  // The element header stops after the first VR letter.
  Bytes cut_header = concat({preamble_and_prefix, uids, Bytes{0x02, 0x00, 0x01, 0x00, 'O'}});
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", Bytes{}},
      {"no prefix", concat({Bytes(128, 0), Bytes{'D', 'I', 'C', 'X'}, uids})},
      {"prefix at another offset", concat({Bytes(64, 0), Bytes{'D', 'I', 'C', 'M'}, uids})},
      {"no transfer syntax", concat({preamble_and_prefix, sop_class, sop_instance, data_set})},
      {"no SOP instance", concat({preamble_and_prefix, sop_class, syntax, data_set})},
      {"value cut short", cut_value},
      {"element header cut short", cut_header},
  };
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name);
    SpanSource source(file);
    const auto header = read_part10_header(source);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error(), "Could not parse meta group data set");
  }
}

TEST(Part10Header, the_prefix_test_matches_only_the_four_letters) {
  // Case matters, and the letters must start at the first byte.
  EXPECT_TRUE(is_part10_prefix("DICM"));
  EXPECT_FALSE(is_part10_prefix("DICm"));
  EXPECT_FALSE(is_part10_prefix("XDIC"));
}

}  // namespace
}  // namespace dederu::dicom
