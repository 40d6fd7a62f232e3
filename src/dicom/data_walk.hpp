#pragma once

// A structural walk over an encoded data set: it follows every element's length
// (sequences and items of undefined length included) without building the values,
// so it finds a damaged data set cheaply and can pick out a few top-level values.

#include <bit>
#include <cstdint>
#include <map>
#include <set>

#include "common/result.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t remaining() const = 0;
  // Copies exactly n bytes; false at the end of the data or on a read error.
  virtual bool read(std::uint8_t* out, std::size_t n) = 0;
  // Copies exactly the next n bytes and stays where it is.
  virtual bool peek(std::uint8_t* out, std::size_t n) = 0;
  virtual bool skip(std::uint64_t n) = 0;
};

class SpanSource final : public ByteSource {
 public:
  explicit SpanSource(ByteView bytes) : bytes_(bytes) {}
  std::uint64_t remaining() const override { return bytes_.size() - pos_; }
  bool read(std::uint8_t* out, std::size_t n) override;
  bool peek(std::uint8_t* out, std::size_t n) override;
  bool skip(std::uint64_t n) override;

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

struct WalkSyntax {
  bool explicit_vr = true;
  bool big_endian = false;
};

inline constexpr std::endian byte_order(WalkSyntax syntax) {
  return syntax.big_endian ? std::endian::big : std::endian::little;
}

inline constexpr std::uint32_t make_tag(std::uint16_t group, std::uint16_t element) {
  return static_cast<std::uint32_t>(group) << 16 | element;
}

// Walks the data set to the end of the source. Returns the values of the top-level
// elements named in `wanted` that are present (as encoded, byte order unchanged).
Result<std::map<std::uint32_t, Bytes>> walk_data_set(ByteSource& source, WalkSyntax syntax,
                                                     const std::set<std::uint32_t>& wanted = {});

}  // namespace dederu::dicom
