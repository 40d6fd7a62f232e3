/*
 * Gives a file descriptor the ByteSource interface through a buffered window. Read and skip only
 * move the position, and peek copies bytes from the window, refilling it at the position when the
 * wanted range lies outside it.
 */
#include "dicom/file_window_source.hpp"

#include <algorithm>
#include <cstring>

#include "common/file_reader.hpp"

namespace dederu::dicom {

bool FileWindowSource::read(std::uint8_t* out, std::size_t n) {
  if (!peek(out, n)) return false;
  pos_ += n;
  return true;
}

bool FileWindowSource::skip(std::uint64_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

bool FileWindowSource::peek(std::uint8_t* out, std::size_t n) {
  if (remaining() < n) return false;
  if (n == 0) return true;
  if (pos_ < window_start_ || pos_ + n > window_start_ + window_.size()) {
    // A refill reads at least 16 KiB, so the small peeks that follow are served from memory. A
    // read that yields fewer than n bytes fails.
    window_.resize(std::max<std::size_t>(n, 16 * 1024));
    const auto got = read_full(fd_, window_, pos_);
    if (!got) return false;
    window_.resize(*got);
    window_start_ = pos_;
    if (window_.size() < n) return false;
  }
  std::memcpy(out, window_.data() + (pos_ - window_start_), n);
  return true;
}

}  // namespace dederu::dicom
