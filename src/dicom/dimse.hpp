#pragma once

// DIMSE command sets of the requests this program sends, and the status of answers.

#include <cstdint>
#include <optional>
#include <set>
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
// A query whose identifier follows as a data set.
Bytes c_find_rq(std::string_view sop_class_uid, std::uint16_t message_id);
Bytes c_cancel_rq(std::uint16_t message_id_responded_to);

// What an answer's command set says: Status (0000,0900), Message ID Being Responded
// To (0000,0120) and Command Data Set Type (0000,0800), each empty when missing or
// unusable.
struct AnswerFields {
  std::optional<std::uint16_t> status;
  std::optional<std::uint16_t> responded_to;
  std::optional<std::uint16_t> data_set_type;
};

// Command Data Set Type (0000,0800) of a command without a data set.
inline constexpr std::uint16_t no_data_set_type = 0x0101;

// Reads an answer's first PDV. Fails when the bytes do not decode as an Implicit VR
// Little Endian data set.
Result<AnswerFields> read_answer(ByteView command_set);
Result<std::optional<std::uint16_t>> read_status(ByteView command_set);

// The requests of one association whose answers were given up on (the wait timed out or
// the answer was unusable). A node may still send such an answer later, and it must not
// be taken for the answer to the request now waiting.
class GivenUpRequests {
 public:
  enum class Match {
    own,      // answers the request waiting, or says not which request it answers
    late,     // answers a request given up on: passed over
    foreign,  // answers a request never sent, or one already answered
  };

  // A new request with this ID: an ID that wrapped round belongs to it again.
  void sent(std::uint16_t message_id) { given_up_.erase(message_id); }
  void give_up(std::uint16_t message_id) { given_up_.insert(message_id); }
  // Judges an answer while `waiting` is the request waiting; a late answer is
  // struck off, since a node answers each request once.
  Match match(std::uint16_t waiting, std::optional<std::uint16_t> responded_to);

 private:
  std::set<std::uint16_t> given_up_;
};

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
