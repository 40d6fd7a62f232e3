/*
 * Reads the file header from a byte source: it finds the "DICM" prefix, collects every group-0002
 * element into a map by tag, and returns the three UIDs the caller needs together with the number
 * of bytes the header took. The source is left at the first byte of the data set, so the data set
 * can be read straight on.
 */
#include "dicom/part10_header.hpp"

#include <array>
#include <map>

#include "common/byte_order.hpp"
#include "dicom/data_walk.hpp"
#include "dicom/vr.hpp"

namespace dederu::dicom {
namespace {

const std::string bad_meta = "Could not parse meta group data set";

std::string without_trailing_nuls(const Bytes& value) {
  std::string text(value.begin(), value.end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Moves the source past the prefix, after the preamble or at the start.
bool skip_prefix(ByteSource& source) {
  std::array<std::uint8_t, part10_preamble_size + 4> head{};
  // The prefix after the preamble is tried first. Only when it is not there are the first four
  // bytes checked; peeking leaves them unread.
  if (source.peek(head.data(), head.size()) &&
      is_part10_prefix(head.data() + part10_preamble_size)) {
    return source.skip(head.size());
  }
  return source.peek(head.data(), 4) && is_part10_prefix(head.data()) && source.skip(4);
}

}  // namespace

Result<Part10Header> read_part10_header(ByteSource& source) {
  const std::uint64_t start = source.remaining();
  if (!skip_prefix(source)) return fail(bad_meta);

  std::map<std::uint32_t, Bytes> meta;
  while (true) {
    std::array<std::uint8_t, 8> head{};
    constexpr auto order = std::endian::little;
    // The loop ends at the first element whose group is not 0002, or at the end of the source.
    // Because it peeks, that element stays unread for the data set.
    if (!source.peek(head.data(), 2) || load_u16(head.data(), order) != 0x0002) break;
    if (!source.read(head.data(), 8)) return fail(bad_meta);
    const auto tag = make_tag(0x0002, load_u16(head.data() + 2, order));
    const std::string_view vr(reinterpret_cast<const char*>(head.data() + 4), 2);
    std::uint64_t length = load_u16(head.data() + 6, order);
    if (has_long_length(vr)) {
      // The two bytes read as the length were the reserved ones; the length follows.
      std::array<std::uint8_t, 4> l{};
      if (!source.read(l.data(), 4)) return fail(bad_meta);
      length = load_u32(l.data(), order);
    }
    // The bound and the remaining count are checked before the buffer is allocated, so a corrupt
    // length cannot request a huge allocation.
    if (length > 0xFFFF'FFF0 || source.remaining() < length) return fail(bad_meta);
    Bytes value(length);
    if (!source.read(value.data(), value.size())) return fail(bad_meta);
    // A tag met twice keeps its later value.
    meta[tag] = std::move(value);
  }
  const auto sop_class = meta.find(make_tag(0x0002, 0x0002));
  const auto sop_instance = meta.find(make_tag(0x0002, 0x0003));
  const auto syntax = meta.find(make_tag(0x0002, 0x0010));
  if (sop_class == meta.end() || sop_instance == meta.end() || syntax == meta.end()) {
    return fail(bad_meta);
  }
  // The bytes consumed: 132 for the preamble and prefix, or 4 without a preamble, plus the meta
  // elements.
  return Part10Header{.data_set_offset = start - source.remaining(),
                      .sop_class_uid = without_trailing_nuls(sop_class->second),
                      .sop_instance_uid = without_trailing_nuls(sop_instance->second),
                      .transfer_syntax_uid = without_trailing_nuls(syntax->second)};
}

}  // namespace dederu::dicom
