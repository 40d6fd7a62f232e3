#pragma once

// The messages between the program and its decoder helper process, over two pipes.
// Every number is little endian; every size is bounded by the side that reads it.
//   hello   (helper, once at start): u32 CPU seconds per data set, u64 address space
//   request (program): u8 texts, u8 length + source syntax UID, u8 length + target
//           syntax UID, u64 length + the data set's bytes
//   answer  (helper): u8 kind, u64 length + bytes (the data set, or the error text)

#include <cstdint>
#include <string_view>

namespace dederu::dicom::decoder {

enum class AnswerKind : std::uint8_t { encoded = 0, failed = 1, out_of_memory = 2 };

inline constexpr std::size_t hello_size = 12;
// The helper's exit code when memory ran out before it could answer.
inline constexpr int out_of_memory_exit = 3;
inline constexpr std::size_t max_error_text = 4096;
inline constexpr std::size_t max_uid_length = 64;

// The helper's name, beside the program in the build tree and in the folder an
// install puts it into.
inline constexpr std::string_view helper_name = "tarvolin-dederu-decode";

}  // namespace dederu::dicom::decoder
