#include "dicom/dimse.hpp"

#include <fmt/format.h>

#include <vector>

#include "dicom/data_walk.hpp"

namespace dederu::dicom {

namespace {

struct Element {
  std::uint16_t element;  // group 0000
  Bytes value;
};

Element us(std::uint16_t element, std::uint16_t value) {
  return {element, Bytes{static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)}};
}

// UI values are padded to even length with one NUL.
Element ui(std::uint16_t element, std::string_view value) {
  Bytes bytes(value.begin(), value.end());
  if (bytes.size() % 2 != 0) bytes.push_back(0x00);
  return {element, std::move(bytes)};
}

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_element(Bytes& out, std::uint16_t element, ByteView value) {
  put_u16(out, 0x0000);
  put_u16(out, element);
  put_u32(out, static_cast<std::uint32_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

Bytes encode_command_set(const std::vector<Element>& elements) {
  std::uint32_t group_length = 0;
  for (const auto& e : elements) group_length += 8 + static_cast<std::uint32_t>(e.value.size());
  Bytes out;
  out.reserve(12 + group_length);
  Bytes length_value;
  put_u32(length_value, group_length);
  put_element(out, 0x0000, length_value);
  for (const auto& e : elements) put_element(out, e.element, e.value);
  return out;
}

}  // namespace

Bytes c_echo_rq(std::uint16_t message_id) {
  return encode_command_set({
      ui(0x0002, verification_sop_class),
      us(0x0100, 0x0030),
      us(0x0110, message_id),
      us(0x0800, 0x0101),
  });
}

Bytes c_store_rq(std::string_view sop_class_uid, std::uint16_t message_id,
                 std::string_view sop_instance_uid) {
  return encode_command_set({
      ui(0x0002, sop_class_uid),
      us(0x0100, 0x0001),
      us(0x0110, message_id),
      us(0x0700, 0x0000),
      us(0x0800, 0x0000),
      ui(0x1000, sop_instance_uid),
  });
}

Result<std::optional<std::uint16_t>> read_status(ByteView command_set) {
  constexpr auto status_tag = make_tag(0x0000, 0x0900);
  SpanSource source(command_set);
  auto found = walk_data_set(source, WalkSyntax{false, false}, {status_tag});
  if (!found) return fail(found.error());
  const auto it = found->find(status_tag);
  if (it == found->end() || it->second.size() < 2) return std::optional<std::uint16_t>{};
  return std::optional<std::uint16_t>(
      static_cast<std::uint16_t>(it->second[0] | it->second[1] << 8));
}

std::string status_hex(std::uint16_t status) {
  return fmt::format("{:04X}", status);
}

}  // namespace dederu::dicom
