/*
 * Wraps zlib's raw inflate as a ByteSource. fill inflates into window_ from compressed input taken
 * from a file at a running offset or from a byte view, and read, peek and skip take bytes from
 * window_[start_, end_). Once the end, a failure or the size limit is flagged, fill can only serve
 * what the window already holds.
 */
#include "dicom/inflating_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/file_reader.hpp"

namespace dederu::dicom {

namespace {

constexpr std::size_t window_size = 64 * 1024;
constexpr std::size_t input_size = 64 * 1024;

}  // namespace

// E.g. the 256 << 20 limit shifted right by 20 prints as 256.
std::string inflated_too_large_text() {
  return fmt::format("Datensatz entpackt größer als {} MiB", max_inflated_data_set >> 20);
}

InflatingSource::InflatingSource(int fd, std::uint64_t offset)
    : fd_(fd), input_pos_(offset), in_(input_size), window_(window_size) {
  // Negative window bits: raw deflate, as the transfer syntax has it, no zlib header.
  ready_ = ::inflateInit2(&zs_, -MAX_WBITS) == Z_OK;
  // A failed init leaves the source failed and skips inflateEnd in the destructor.
  failed_ = !ready_;
}

InflatingSource::InflatingSource(ByteView compressed)
    : compressed_(compressed), in_(input_size), window_(window_size) {
  ready_ = ::inflateInit2(&zs_, -MAX_WBITS) == Z_OK;
  failed_ = !ready_;
}

std::optional<std::size_t> InflatingSource::next_input() {
  if (fd_ >= 0) {
    const auto got = read_full(fd_, in_, input_pos_);
    if (!got) return std::nullopt;
    input_pos_ += *got;
    return *got;
  }
  // Returns 0 once input_pos_ reaches the view's end, which fill takes as the end of input.
  const auto n = static_cast<std::size_t>(
      std::min<std::uint64_t>(in_.size(), compressed_.size() - input_pos_));
  if (n != 0) std::memcpy(in_.data(), compressed_.data() + input_pos_, n);
  input_pos_ += n;
  return n;
}

InflatingSource::~InflatingSource() {
  if (ready_) ::inflateEnd(&zs_);
}

bool InflatingSource::fill(std::size_t n) {
  while (end_ - start_ < n) {
    if (ended_ || failed_ || over_limit_) return false;
    // Moves unread bytes to the front, so any n up to the window size fits.
    if (start_ > 0) {
      std::memmove(window_.data(), window_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    // All input taken does not mean all output given: inflate may hold output back
    // for want of room, and gives it once there is room, without more input.
    bool input_ended = false;
    if (zs_.avail_in == 0) {
      const auto got = next_input();
      if (!got) {
        failed_ = true;
        return false;
      }
      input_ended = *got == 0;
      zs_.next_in = in_.data();
      zs_.avail_in = static_cast<uInt>(*got);
    }
    zs_.next_out = window_.data() + end_;
    zs_.avail_out = static_cast<uInt>(window_.size() - end_);
    const std::size_t before = end_;
    const int status = ::inflate(&zs_, Z_NO_FLUSH);
    end_ = window_.size() - zs_.avail_out;
    if (status == Z_STREAM_END) {
      ended_ = true;
    } else {
      // A damaged stream, or data that ends inside the stream.
      const bool broken = status != Z_OK && status != Z_BUF_ERROR;
      // A Z_BUF_ERROR with no new output after the input ended is a truncated stream.
      failed_ = broken || (input_ended && end_ == before);
    }
    // Checked after each inflate call, so output may run up to one window past the limit before it
    // is refused.
    if (zs_.total_out > max_inflated_data_set) {
      over_limit_ = true;
      return false;
    }
  }
  return true;
}

bool InflatingSource::peek(std::uint8_t* out, std::size_t n) {
  // A peek larger than the window can never be met; read splits into window-sized pieces instead.
  if (n > window_.size() || !fill(n)) return false;
  if (n != 0) std::memcpy(out, window_.data() + start_, n);
  return true;
}

bool InflatingSource::read(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const std::size_t piece = std::min(n, window_.size());
    if (!fill(piece)) return false;
    std::memcpy(out, window_.data() + start_, piece);
    start_ += piece;
    position_ += piece;
    out += piece;
    n -= piece;
  }
  return true;
}

bool InflatingSource::skip(std::uint64_t n) {
  while (n > 0) {
    // Refills only once the window is empty, then skips what it holds.
    if (start_ == end_ && !fill(1)) return false;
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - start_));
    start_ += piece;
    position_ += piece;
    n -= piece;
  }
  return true;
}

}  // namespace dederu::dicom
