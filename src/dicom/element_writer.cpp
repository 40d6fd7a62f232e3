/*
 * Encodes element headers, text values and defined-length sequences in the byte order and VR form
 * of the syntax given at construction. text and sequence are built on header, which is built on
 * tag and u32, so each call appends one complete element to out. Callers encode each item's
 * content first and hand the finished items to sequence.
 */
#include "dicom/element_writer.hpp"

#include "common/byte_order.hpp"
#include "dicom/vr.hpp"

namespace dederu::dicom {

// Group, then element, each in the syntax's byte order; for example, (0010,0010) in little endian
// becomes 10 00 10 00.
void ElementWriter::tag(Bytes& out, std::uint32_t tag) const {
  append_uint(out, static_cast<std::uint16_t>(tag >> 16), byte_order(syntax_));
  append_uint(out, static_cast<std::uint16_t>(tag & 0xFFFF), byte_order(syntax_));
}

void ElementWriter::u32(Bytes& out, std::uint32_t value) const {
  append_uint(out, value, byte_order(syntax_));
}

void ElementWriter::header(Bytes& out, std::uint32_t tag, std::string_view vr,
                           std::uint32_t length) const {
  this->tag(out, tag);
  if (!syntax_.explicit_vr) {
    u32(out, length);
    return;
  }
  out.push_back(static_cast<std::uint8_t>(vr[0]));
  out.push_back(static_cast<std::uint8_t>(vr[1]));
  // A VR that has_long_length accepts, such as SQ, takes two zero reserved bytes and a 32-bit
  // length; any other VR takes a 16-bit length.
  if (has_long_length(vr)) {
    append_uint<std::uint16_t>(out, 0, byte_order(syntax_));
    u32(out, length);
  } else {
    append_uint(out, static_cast<std::uint16_t>(length), byte_order(syntax_));
  }
}

void ElementWriter::text(Bytes& out, std::uint32_t tag, std::string_view vr,
                         std::string_view value) const {
  const bool pad = value.size() % 2 != 0;
  header(out, tag, vr, static_cast<std::uint32_t>(value.size() + (pad ? 1 : 0)));
  out.insert(out.end(), value.begin(), value.end());
  // For example, "ABC" is declared with length 4 and written as ABC followed by 0x20.
  if (pad) out.push_back(vr == "UI" ? 0x00 : 0x20);
}

void ElementWriter::item(Bytes& out, ByteView content) const {
  tag(out, item_start_tag);
  u32(out, static_cast<std::uint32_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
}

void ElementWriter::sequence(Bytes& out, std::uint32_t tag, std::span<const Bytes> items) const {
  std::uint32_t length = 0;
  // Each item adds 8 bytes (item tag and 32-bit length) plus its content, so items of 10 and 20
  // bytes give length 46.
  for (const auto& content : items) length += 8 + static_cast<std::uint32_t>(content.size());
  header(out, tag, "SQ", length);
  for (const auto& content : items) item(out, content);
}

}  // namespace dederu::dicom
