#pragma once

#include <cstdint>

#include "dicom/data_walk.hpp"

namespace dederu::dicom {

// Reads a file through a window buffer at chosen offsets, so that skipping a large
// value (pixel data) costs nothing. The descriptor stays the caller's.
class FileWindowSource final : public ByteSource {
 public:
  FileWindowSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  std::uint64_t remaining() const override { return size_ - pos_; }
  bool read(std::uint8_t* out, std::size_t n) override;
  bool peek(std::uint8_t* out, std::size_t n) override;
  bool skip(std::uint64_t n) override;

  std::uint64_t position() const { return pos_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  Bytes window_;
  std::uint64_t window_start_ = 0;
};

}  // namespace dederu::dicom
