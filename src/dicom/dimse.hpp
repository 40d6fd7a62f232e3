#pragma once

// DIMSE command sets of the requests this program sends, and the status of answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

inline constexpr std::string_view verification_sop_class = "1.2.840.10008.1.1";

// Command sets encoded in Implicit VR Little Endian, Command Group Length first.
Bytes c_echo_rq(std::uint16_t message_id);
Bytes c_store_rq(std::string_view sop_class_uid, std::uint16_t message_id,
                 std::string_view sop_instance_uid);

// Status (0000,0900) of an answer's first PDV. Fails when the bytes do not decode as
// an Implicit VR Little Endian data set; empty when Status is missing or unusable.
Result<std::optional<std::uint16_t>> read_status(ByteView command_set);

inline constexpr std::uint16_t unknown_status = 0xFFFF;

inline bool echo_succeeded(std::uint16_t status) {
  return status == 0x0000;
}
// Warnings (0xBxxx) are stored objects too.
inline bool store_succeeded(std::uint16_t status) {
  return status == 0x0000 || (status & 0xF000) == 0xB000;
}

// "Status A700H" reads the status as four upper-case hexadecimal digits.
std::string status_hex(std::uint16_t status);

}  // namespace dederu::dicom
