#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace dederu {

// Lower-cases A–Z only: protocol names (header names, charset labels, host names) are
// ASCII, and a locale must not change how they compare.
inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

// Whether every byte is ASCII. The loop has no early exit on purpose: without one the
// compiler checks many bytes per step, and the paths it sees are long and ASCII.
inline bool is_ascii(std::string_view text) {
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  return high < 0x80;
}

}  // namespace dederu
