#pragma once

// The header of a DICOM file: a 128-byte preamble, the prefix "DICM", then the file
// meta information (group 0002) in Explicit VR Little Endian. The one reader of it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace dederu::dicom {

class ByteSource;

inline constexpr std::size_t part10_preamble_size = 128;
inline constexpr std::string_view part10_prefix = "DICM";

// Whether the four bytes at `bytes` are the prefix. Inline, so that the media scan
// needs nothing of this module but its header.
inline bool is_part10_prefix(const void* bytes) {
  return std::memcmp(bytes, part10_prefix.data(), part10_prefix.size()) == 0;
}

struct Part10Header {
  std::uint64_t data_set_offset = 0;  // from where the source started
  std::string sop_class_uid;
  std::string sop_instance_uid;
  std::string transfer_syntax_uid;
};

// Reads the header from the start of `source` and leaves the source at the data set.
// The prefix is also taken at the very start, for files written without preamble.
// Fails with "Could not parse meta group data set" when there is no prefix, the group
// is cut short, or a Media Storage SOP Class UID, Media Storage SOP Instance UID or
// Transfer Syntax UID is missing.
Result<Part10Header> read_part10_header(ByteSource& source);

}  // namespace dederu::dicom
