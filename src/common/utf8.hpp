#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace dederu {

// Appends one code point (at most U+10FFFF, no surrogate) encoded as UTF-8.
void append_utf8(std::string& out, std::uint32_t code_point);

// Whether the bytes form valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// A path's native bytes as lossy UTF-8 text, for results shown to the user.
inline std::string path_text(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

}  // namespace dederu
