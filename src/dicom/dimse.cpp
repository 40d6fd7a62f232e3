/*
 * Builds the DIMSE command sets of C-ECHO, C-STORE, C-FIND and C-CANCEL requests as Implicit VR
 * Little Endian bytes, and reads back the few fields of an answer's command set. Each request is a
 * list of Element records, each a group 0000 element number with its encoded value.
 * encode_command_set measures the list so it can write Command Group Length first, then writes the
 * elements in the order given; the lists below are already in ascending tag order, and nothing
 * sorts them. read_answer walks received bytes for three tags, and GivenUpRequests sorts an answer
 * by the message ID it names.
 */
#include "dicom/dimse.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/byte_order.hpp"
#include "dicom/data_walk.hpp"

namespace dederu::dicom {

namespace {

// Elements of the command group (0000) that this program writes or reads.
enum CommandElement : std::uint16_t {
  command_group_length = 0x0000,
  affected_sop_class_uid = 0x0002,
  command_field = 0x0100,
  message_id_element = 0x0110,
  priority = 0x0700,
  message_id_being_responded_to = 0x0120,
  command_data_set_type = 0x0800,
  status_element = 0x0900,
  affected_sop_instance_uid = 0x1000,
};

// Values of Command Field (0000,0100).
enum CommandFieldValue : std::uint16_t {
  c_store_request = 0x0001,
  c_find_request = 0x0020,
  c_echo_request = 0x0030,
  c_cancel_request = 0x0FFF,
};

// Values of Priority and Command Data Set Type (0000,0800).
inline constexpr std::uint16_t priority_medium = 0x0000;
// Any value other than no_data_set_type (0x0101) announces that a data set follows.
inline constexpr std::uint16_t data_set_present = 0x0000;

struct Element {
  std::uint16_t element;  // group 0000
  Bytes value;
};

// The value is two little-endian bytes; for example, 0x0030 becomes 30 00.
Element us(std::uint16_t element, std::uint16_t value) {
  Bytes bytes;
  append_uint(bytes, value, std::endian::little);
  return {element, std::move(bytes)};
}

// UI values are padded to even length with one NUL.
Element ui(std::uint16_t element, std::string_view value) {
  Bytes bytes(value.begin(), value.end());
  if (bytes.size() % 2 != 0) bytes.push_back(0x00);
  return {element, std::move(bytes)};
}

// Implicit VR Little Endian: tag, 32-bit length, value.
void put_element(Bytes& out, std::uint16_t element, ByteView value) {
  // The group is always 0000, since only command elements pass through here. The element has no
  // VR, only a 4-byte length, as Implicit VR requires.
  append_uint<std::uint16_t>(out, 0x0000, std::endian::little);
  append_uint(out, element, std::endian::little);
  append_uint(out, static_cast<std::uint32_t>(value.size()), std::endian::little);
  out.insert(out.end(), value.begin(), value.end());
}

// Each element counts 8 header bytes plus its value, and the group length element itself is left
// out. For C-ECHO, the 17-character verification UID pads to 18 bytes (26 in all) and three US
// elements take 10 each, so the group length is 56. The reserve adds 12 bytes for the length
// element itself.
Bytes encode_command_set(const std::vector<Element>& elements) {
  std::uint32_t group_length = 0;
  for (const auto& e : elements) group_length += 8 + static_cast<std::uint32_t>(e.value.size());
  Bytes out;
  out.reserve(12 + group_length);
  Bytes length_value;
  append_uint(length_value, group_length, std::endian::little);
  put_element(out, command_group_length, length_value);
  for (const auto& e : elements) put_element(out, e.element, e.value);
  return out;
}

}  // namespace

// No Priority is sent, and the data set type says none follows, since an echo carries no data set.
Bytes c_echo_rq(std::uint16_t message_id) {
  return encode_command_set({
      ui(affected_sop_class_uid, verification_sop_class),
      us(command_field, c_echo_request),
      us(message_id_element, message_id),
      us(command_data_set_type, no_data_set_type),
  });
}

// The data set type announces the object's data set, which the receiver expects after this command
// set.
Bytes c_store_rq(std::string_view sop_class_uid, std::uint16_t message_id,
                 std::string_view sop_instance_uid) {
  return encode_command_set({
      ui(affected_sop_class_uid, sop_class_uid),
      us(command_field, c_store_request),
      us(message_id_element, message_id),
      us(priority, priority_medium),
      us(command_data_set_type, data_set_present),
      ui(affected_sop_instance_uid, sop_instance_uid),
  });
}

Bytes c_find_rq(std::string_view sop_class_uid, std::uint16_t message_id) {
  return encode_command_set({
      ui(affected_sop_class_uid, sop_class_uid),
      us(command_field, c_find_request),
      us(message_id_element, message_id),
      us(priority, priority_medium),
      us(command_data_set_type, data_set_present),
  });
}

// Carries neither a SOP class nor a Message ID of its own; it names only the ID of the request to
// cancel.
Bytes c_cancel_rq(std::uint16_t message_id_responded_to) {
  return encode_command_set({
      us(command_field, c_cancel_request),
      us(message_id_being_responded_to, message_id_responded_to),
      us(command_data_set_type, no_data_set_type),
  });
}

// Walks the bytes as Implicit VR Little Endian and collects only three tags. A value shorter than
// 2 bytes counts as missing, so an empty Status gives an empty optional rather than a failure.
Result<AnswerFields> read_answer(ByteView command_set) {
  constexpr auto status_tag = make_tag(0x0000, status_element);
  constexpr auto responded_to_tag = make_tag(0x0000, message_id_being_responded_to);
  constexpr auto data_set_type_tag = make_tag(0x0000, command_data_set_type);
  SpanSource source(command_set);
  auto found = walk_data_set(source, WalkSyntax{false, false},
                             {status_tag, responded_to_tag, data_set_type_tag});
  if (!found) return fail(found.error());
  const auto us_value = [&](std::uint32_t tag) -> std::optional<std::uint16_t> {
    const auto it = found->find(tag);
    if (it == found->end() || it->second.size() < 2) return std::nullopt;
    return load_u16(it->second.data(), std::endian::little);
  };
  return AnswerFields{.status = us_value(status_tag),
                      .responded_to = us_value(responded_to_tag),
                      .data_set_type = us_value(data_set_type_tag)};
}

// Fails only where read_answer fails; a missing Status is an empty optional.
Result<std::optional<std::uint16_t>> read_status(ByteView command_set) {
  auto answer = read_answer(command_set);
  if (!answer) return fail(std::move(answer.error()));
  return answer->status;
}

// An answer that names no request is taken as the waiting request's own. For example, while 7 is
// waiting, an answer for given-up 5 is late and 5 is erased, so a second answer for 5 is foreign.
GivenUpRequests::Match GivenUpRequests::match(std::uint16_t waiting,
                                              std::optional<std::uint16_t> responded_to) {
  if (!responded_to || *responded_to == waiting) return Match::own;
  if (given_up_.erase(*responded_to) != 0) return Match::late;
  return Match::foreign;
}

// For example, 0xA700 gives "A700" and 0 gives "0000".
std::string status_hex(std::uint16_t status) {
  return fmt::format("{:04X}", status);
}

}  // namespace dederu::dicom
