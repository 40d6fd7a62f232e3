#pragma once

// An Explicit VR Little Endian data set (a deflated one as it inflates) handed out as
// Implicit VR Little Endian while it is read, a window at a time, so that memory stays
// flat whatever the data set's size. Every element keeps its tag and value; a
// sequence or item of defined length goes out with undefined length and its
// delimiter, so that no length must be known before its content has passed. The
// content of a UN of undefined length is Implicit VR already and passes unchanged.

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "dicom/data_walk.hpp"
#include "dicom/pdu.hpp"

namespace dederu::dicom {

class ImplicitConverter {
 public:
  // `source` holds the whole data set (walked already) and outlives the converter.
  explicit ImplicitConverter(ByteSource& source);

  // Copies the next bytes into `out`; 0 once everything was handed out.
  Result<std::size_t> read_into(std::span<std::uint8_t> out);

 private:
  struct Frame {
    bool items = false;       // a sequence's items, else an item's (or the data set's) elements
    bool explicit_vr = true;  // how the elements inside are encoded
    bool fragments = false;   // items copied whole (Pixel Data's fragments)
    bool defined = false;     // ends at `end` (and then gets a delimiter), else at one
    std::uint64_t end = 0;
  };

  Status step();
  Status element(Frame frame);
  Status item(Frame frame);
  void put_header(std::uint32_t tag, std::uint32_t length);
  bool read_u16(std::uint16_t& value);
  bool read_u32(std::uint32_t& value);

  ByteSource& source_;
  std::uint64_t position_ = 0;  // bytes read from the source
  std::vector<Frame> stack_;
  Bytes pending_;  // converted bytes not yet handed out
  std::size_t pending_pos_ = 0;
  std::uint64_t value_left_ = 0;  // value bytes still to copy unchanged
  bool done_ = false;
};

// The size of the data set `source` holds, converted: a read to its end.
Result<std::uint64_t> implicit_size(ByteSource& source);

// The converted data set as a source of `size` bytes (implicit_size of the same data),
// for the walks that read it as it goes out (a patient's new head).
class ImplicitSource final : public ByteSource {
 public:
  ImplicitSource(ByteSource& explicit_source, std::uint64_t size)
      : converter_(explicit_source), size_(size) {}

  std::uint64_t remaining() const override { return size_ - position_; }
  bool read(std::uint8_t* out, std::size_t n) override;
  bool peek(std::uint8_t* out, std::size_t n) override;
  bool skip(std::uint64_t n) override;
  // As ImplicitConverter::read_into, after what a peek held back.
  Result<std::size_t> read_into(std::span<std::uint8_t> out);

 private:
  // At least n bytes ready in held_; false at the end of the data or on an error.
  bool fill(std::size_t n);

  ImplicitConverter converter_;
  std::uint64_t size_;
  std::uint64_t position_ = 0;  // bytes handed out
  Bytes held_;                  // converted, not yet handed out, from held_pos_ on
  std::size_t held_pos_ = 0;
};

}  // namespace dederu::dicom
