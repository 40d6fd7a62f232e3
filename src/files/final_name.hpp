#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace dederu::files {

// The final component of `path` as a user names it: trailing separators and "."
// components do not count, so "IM1/" and "IM1/." name IM1. Nothing when there is none:
// empty, the root, ".", or a path that ends in "..".
std::optional<std::string_view> final_name(const std::filesystem::path& path);

// The system reads a path only up to a NUL byte, so a path holding one would name
// another file than the one given.
inline bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

}  // namespace dederu::files
