#pragma once

#include <array>
#include <string_view>

namespace dederu::dicom {

// The value representations whose Explicit VR elements carry two reserved bytes and a
// 32-bit length; every other VR has a 16-bit length. The one list for every reader.
inline constexpr std::array<std::string_view, 13> long_length_vrs{
    "OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV", "UC", "UN", "UR", "UT", "UV"};

// The standard VRs with a 16-bit length.
inline constexpr std::array<std::string_view, 21> short_length_vrs{
    "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FD", "FL", "IS", "LO",
    "LT", "PN", "SH", "SL", "SS", "ST", "TM", "UI", "UL", "US"};

constexpr bool has_long_length(std::string_view vr) {
  for (auto v : long_length_vrs) {
    if (v == vr) return true;
  }
  return false;
}

// The VRs that hold text in the data set's character set: the ones whose bytes a change
// of declaration reads anew.
inline constexpr std::array<std::string_view, 7> text_vrs{"SH", "LO", "ST", "LT", "PN", "UT", "UC"};

constexpr bool is_text_vr(std::string_view vr) {
  for (auto v : text_vrs) {
    if (v == vr) return true;
  }
  return false;
}

}  // namespace dederu::dicom
