#pragma once

// Writes data set elements in any of the uncompressed encodings (Explicit or Implicit
// VR, either byte order), for the few elements this program composes itself: query
// identifiers and the patient module of a coerced data set.

#include <cstdint>
#include <string_view>

#include "dicom/data_walk.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

class ElementWriter {
 public:
  explicit ElementWriter(WalkSyntax syntax) : syntax_(syntax) {}

  // A text value, padded to even length with a space (a NUL for UI).
  void text(Bytes& out, std::uint32_t tag, std::string_view vr, std::string_view value) const;
  // A sequence of defined length holding one item of defined length per content.
  void sequence(Bytes& out, std::uint32_t tag, std::span<const Bytes> items) const;
  // One item of defined length (tag, length, content), as a sequence holds it.
  void item(Bytes& out, ByteView content) const;
  // An element's header alone; the VR is left out in Implicit VR.
  void header(Bytes& out, std::uint32_t tag, std::string_view vr, std::uint32_t length) const;
  void tag(Bytes& out, std::uint32_t tag) const;
  void u32(Bytes& out, std::uint32_t value) const;

  WalkSyntax syntax() const { return syntax_; }

 private:
  WalkSyntax syntax_;
};

inline constexpr std::uint32_t item_start_tag = make_tag(0xFFFE, 0xE000);
inline constexpr std::uint32_t sequence_end_tag = make_tag(0xFFFE, 0xE0DD);
inline constexpr std::uint32_t undefined_value_length = 0xFFFFFFFF;

}  // namespace dederu::dicom
