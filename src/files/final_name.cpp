/*
 * Splits a path at its final component after dropping trailing slashes and "/." runs, recording
 * whether any were dropped.
 */
#include "files/final_name.hpp"

namespace dederu::files {

std::optional<FinalName> split_final_name(const std::filesystem::path& path) {
  std::string_view text = path.native();
  for (;;) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    // Repeats until neither is left: "a/IM1/./" becomes "a/IM1/." and then "a/IM1".
    if (!text.ends_with("/.")) break;
    text.remove_suffix(2);
  }
  const auto slash = text.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // "IM1" has no slash and yields folder ".", while "/IM1" yields folder "/".
  std::string_view folder = slash == std::string_view::npos ? "." : text.substr(0, slash);
  if (slash == 0) folder = "/";
  return FinalName{std::filesystem::path(folder), name, text.size() != path.native().size()};
}

}  // namespace dederu::files
