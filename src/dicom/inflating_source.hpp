#pragma once

// The data set of a deflated file, inflated as it is read: only a window of it is
// ever in memory, whatever the ratio of the compression.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>

#include "dicom/data_walk.hpp"

namespace dederu::dicom {

// A deflated data set that inflates past this is refused: real ones stay far below,
// and a small file can claim any size.
inline constexpr std::uint64_t max_inflated_data_set = std::uint64_t{256} << 20;

// The text for a data set refused for its inflated size.
std::string inflated_too_large_text();

class InflatingSource final : public ByteSource {
 public:
  // Inflates the raw deflate stream that starts at `offset` of the file open as `fd`
  // (which stays the caller's), handing out at most max_inflated_data_set bytes.
  InflatingSource(int fd, std::uint64_t offset);
  // Inflates the raw deflate stream held in `compressed`, which must outlive the source.
  explicit InflatingSource(ByteView compressed);
  ~InflatingSource() override;
  InflatingSource(const InflatingSource&) = delete;
  InflatingSource& operator=(const InflatingSource&) = delete;

  // An upper bound: what the limit still allows.
  std::uint64_t remaining() const override { return max_inflated_data_set - position_; }
  bool at_end() override { return !fill(1) && ended_; }
  std::optional<std::string> limit_text() const override { return inflated_too_large_text(); }
  bool read(std::uint8_t* out, std::size_t n) override;
  bool peek(std::uint8_t* out, std::size_t n) override;
  bool skip(std::uint64_t n) override;

  std::uint64_t position() const { return position_; }
  // Whether a read failed because the data inflates past the limit.
  bool over_limit() const { return over_limit_; }

 private:
  // Makes at least n bytes (n at most the window) ready; false at the end of the
  // stream, on damaged data or at the limit.
  bool fill(std::size_t n);
  // The next piece of the compressed stream into in_; 0 at its end, nothing on a read
  // error.
  std::optional<std::size_t> next_input();

  int fd_ = -1;          // reading from the file when valid
  ByteView compressed_;  // otherwise from these bytes
  std::uint64_t input_pos_ = 0;
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;  // the stream's end was reached intact
  bool failed_ = false;
  bool over_limit_ = false;
  Bytes in_;
  Bytes window_;
  std::size_t start_ = 0;  // ready bytes are window_[start_, end_)
  std::size_t end_ = 0;
  std::uint64_t position_ = 0;  // bytes handed out or skipped
};

}  // namespace dederu::dicom
