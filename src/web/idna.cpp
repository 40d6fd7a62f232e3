/*
 * Converts a host name to the ASCII form DNS uses, one label at a time. host_to_ascii splits at
 * dots, decode_utf8 turns each label into code points and to_lower folds the letters it knows. A
 * label that still holds a non-ASCII code point is written as "xn--" plus its punycode, which uses
 * digit and adapt for the variable-length numbers and the bias.
 */
#include "web/idna.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace dederu::web {
namespace {

// Punycode parameters (RFC 3492).
constexpr std::uint32_t base = 36;
constexpr std::uint32_t tmin = 1;
constexpr std::uint32_t tmax = 26;
constexpr std::uint32_t skew = 38;
constexpr std::uint32_t damp = 700;
constexpr std::uint32_t initial_bias = 72;
constexpr std::uint32_t initial_n = 128;
// Far beyond any host name; keeps every sum below in range.
constexpr std::size_t longest_label = 1024;

// Returns nothing on any invalid sequence: a bad lead byte (C0, C1, F5 and above, or a lone
// continuation byte), a truncated sequence, a wrong continuation byte, an overlong form, a
// surrogate, or a value above U+10FFFF. Example: C3 A9 gives lead bits 0x03, then (0x03 << 6) |
// 0x29 = U+00E9.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      length = 1;
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      cp = lead & 0x07;
    } else {
      return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (next & 0x3F);
    }
    // The smallest value each length may encode, indexed by length: E0 80 80 decodes to 0, which
    // is below 0x800, so it is refused as overlong.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return std::nullopt;
    }
    out.push_back(cp);
    i += length;
  }
  return out;
}

char32_t to_lower(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;  // À to Þ, not ×
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;  // Ā to ķ in pairs
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;  // Ĺ to ň
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;  // Ŋ to ŷ
  if (c == 0x178) return 0xFF;                               // Ÿ
  if (c == 0x179 || c == 0x17B || c == 0x17D) return c + 1;  // Ź Ż Ž
  return c;
}

// Maps 0 to 25 onto 'a' to 'z' and 26 to 35 onto '0' to '9'.
char digit(std::uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

// Recomputes the bias after each encoded code point: the first delta is divided by damp and later
// ones by 2, then scaled up by the number of points handled so far.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / damp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((base - tmin) * tmax) / 2) {
    delta /= base - tmin;
    k += base;
  }
  return k + (base - tmin + 1) * delta / (delta + skew);
}

// Basic code points come first, then a '-' if there were any, then one variable-length number for
// each non-ASCII code point in ascending order. Example "münchen": the basic part is "mnchen" (6),
// n jumps from 128 to 252, and delta = 124 * 7 = 868. The "m" before "ü" adds 1 to give 869, which
// encodes as '3', 'y', 'a', so the result is "mnchen-3ya".
std::string punycode(const std::vector<char32_t>& label) {
  std::string out;
  for (const char32_t c : label) {
    if (c < 0x80) out += static_cast<char>(c);
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out += '-';
  std::uint32_t n = initial_n;
  std::uint64_t delta = 0;
  std::uint32_t bias = initial_bias;
  std::uint32_t handled = basic;
  while (handled < label.size()) {
    char32_t next = 0x10FFFF;
    for (const char32_t c : label) {
      if (c >= n && c < next) next = c;
    }
    delta += std::uint64_t{next - n} * (handled + 1);
    n = next;
    for (const char32_t c : label) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint64_t q = delta;
      for (std::uint32_t k = base;; k += base) {
        const std::uint32_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
        if (q < t) break;
        out += digit(static_cast<std::uint32_t>(t + (q - t) % (base - t)));
        q = (q - t) / (base - t);
      }
      out += digit(static_cast<std::uint32_t>(q));
      bias = adapt(static_cast<std::uint32_t>(delta), handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::optional<std::string> host_to_ascii(std::string_view host) {
  std::string out;
  std::size_t start = 0;
  // Using <= also visits the empty label after a trailing dot, so "a." keeps its dot; an empty
  // host gives an empty result.
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    auto label = decode_utf8(host.substr(start, dot - start));
    if (!label || label->size() > longest_label) return std::nullopt;
    std::transform(label->begin(), label->end(), label->begin(), to_lower);
    if (std::all_of(label->begin(), label->end(), [](char32_t c) { return c < 0x80; })) {
      for (const char32_t c : *label) out += static_cast<char>(c);
    } else {
      out += "xn--" + punycode(*label);
    }
    if (dot < host.size()) out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace dederu::web
