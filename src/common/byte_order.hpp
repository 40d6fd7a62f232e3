#pragma once

// The one reader and writer of fixed-size integer fields in byte buffers. DICOM data
// sets come in little- and big-endian, upper-layer PDUs are big-endian and ZIP
// records little-endian; every field goes through these functions, so a fix to one
// is a fix to all.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace dederu {

template <class T>
constexpr T load_uint(const std::uint8_t* p, std::endian order) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t at = order == std::endian::big ? i : sizeof(T) - 1 - i;
    value = static_cast<T>(value << 8 | p[at]);
  }
  return value;
}

constexpr std::uint16_t load_u16(const std::uint8_t* p, std::endian order) {
  return load_uint<std::uint16_t>(p, order);
}
constexpr std::uint32_t load_u32(const std::uint8_t* p, std::endian order) {
  return load_uint<std::uint32_t>(p, order);
}
constexpr std::uint64_t load_u64(const std::uint8_t* p, std::endian order) {
  return load_uint<std::uint64_t>(p, order);
}

template <class T>
constexpr void store_uint(std::uint8_t* p, T value, std::endian order) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    const std::size_t at = order == std::endian::little ? i : sizeof(T) - 1 - i;
    p[at] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

template <class T>
void append_uint(std::vector<std::uint8_t>& out, T value, std::endian order) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_uint(out.data() + at, value, order);
}

}  // namespace dederu
