#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace dederu::files {

// A path cut into the folder that holds its final component and that component.
struct FinalName {
  std::filesystem::path folder;
  std::string_view name;
  // Whether separators or "." components followed the name ("IM1/", "IM1/."): then the
  // path as given names a folder, and the system refuses it for anything else.
  bool folder_form = false;
};

// The final component of `path` as a user names it: trailing separators and "."
// components do not count, so "IM1/" and "IM1/." name IM1. Nothing when there is none:
// empty, the root, ".", or a path that ends in "..". The view points into `path`.
std::optional<FinalName> split_final_name(const std::filesystem::path& path);

}  // namespace dederu::files
