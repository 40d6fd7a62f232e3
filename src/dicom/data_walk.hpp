#pragma once

// A structural walk over an encoded data set: it follows every element's length
// (sequences and items of defined and undefined length alike) without building the
// values, so it finds a damaged data set cheaply and can pick out a few top-level
// values. It is the gate in front of the toolkit's parser, whose recursion follows
// the nesting of the data: what the walk accepts is nested no deeper than
// max_sequence_depth, holds no length that passes the bytes around it, and names its
// top-level elements once each, in ascending order.

#include <bit>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "common/result.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The bytes left, or an upper bound of them where the source cannot know before
  // reading to its end (an inflating source).
  virtual std::uint64_t remaining() const = 0;
  // Whether no byte is left.
  virtual bool at_end() { return remaining() == 0; }
  // Where remaining() is a limit rather than the data's end: the text that names the
  // limit, for a length that passes it.
  virtual std::optional<std::string> limit_text() const { return std::nullopt; }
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

inline constexpr std::uint32_t pixel_data_tag = make_tag(0x7FE0, 0x0010);

// Real data sets nest a handful of sequences; the toolkit's parser needs stack for
// every level, and thousands of them end the program.
inline constexpr int max_sequence_depth = 64;

// Walks the data set to the end of the source, or up to a top-level `stop_before`
// element (the source is then left at its tag). Returns the values of the top-level
// elements named in `wanted` that are present (as encoded, byte order unchanged).
Result<std::map<std::uint32_t, Bytes>> walk_data_set(
    ByteSource& source, WalkSyntax syntax, const std::set<std::uint32_t>& wanted = {},
    std::optional<std::uint32_t> stop_before = std::nullopt);

// What the texts of a data set hold, at every level, as a reader that finds no
// declaration takes them: each value in UTF-8 where it is valid UTF-8, else in Latin-1.
struct HeldTexts {
  std::string declared;       // Specific Character Set (0008,0005) as encoded
  bool beyond_ascii = false;  // some text value holds a byte beyond ASCII
  bool all_utf8 = true;       // every such value is valid UTF-8
  bool some_utf8 = false;     // at least one such value is valid UTF-8
};

// Walks the whole data set as walk_data_set does and looks at every text value on the
// way (SH, LO, ST, LT, PN, UT, UC), a piece at a time.
Result<HeldTexts> walk_texts(ByteSource& source, WalkSyntax syntax);

// Walks the rest of a data set for the order of its top-level elements alone: only
// elements named twice or out of order fail it, a damaged or cut rest does not.
Status walk_order(ByteSource& source, WalkSyntax syntax);

// Walks the top-level elements whose tags are below `limit` and leaves the source at
// the first one that is not (or at the data's end).
Status walk_elements_below(ByteSource& source, WalkSyntax syntax, std::uint32_t limit);

}  // namespace dederu::dicom
