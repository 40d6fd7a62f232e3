/*
 * Decodes a small deflate entry with one libdeflate call into a buffer of its recorded size, then
 * hands that buffer out across reads. The first read decides: too many compressed bytes for the
 * size, a libdeflate failure or a size mismatch switch to the zlib streaming inflater, started on
 * a copy of the input taken before anything was read. Every later read then goes straight to that
 * inflater.
 */
#include "sources/zip/whole_inflater.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace dederu::sources::zip {
namespace {

// Deflate's stored blocks add 5 bytes per 65535: more compressed bytes than this for
// a recorded size are no sound stream of it, and are left to the streaming inflater.
std::uint64_t most_compressed(std::uint64_t size) {
  // A 64 KiB entry allows 65536 + 8 + 1024 = 66568 compressed bytes.
  return size + size / 8192 + 1024;
}

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

class WholeInflater final : public Decoder {
 public:
  WholeInflater(CompressedInput input, std::uint64_t size)
      : input_(std::move(input)), size_(static_cast<std::size_t>(size)) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (streaming_) return streaming_->read(out);
    if (!inflated_) {
      if (auto st = inflate_whole(); !st) return fail(st.error());
      if (streaming_) return streaming_->read(out);
    }
    // The content is given back once the last byte has gone out.
    const std::size_t n = std::min(out.size(), size_ - delivered_);
    if (n == 0) return 0;
    std::memcpy(out.data(), content_.data() + delivered_, n);
    delivered_ += n;
    // Swapping with an empty vector releases the memory, not just the size.
    if (delivered_ == size_) std::vector<std::uint8_t>().swap(content_);
    return n;
  }

 private:
  Status inflate_whole() {
    inflated_ = true;
    // Kept at the start offset so a fallback decodes from the entry's first byte.
    CompressedInput from_start = input_;
    if (input_.remaining() > most_compressed(size_)) {
      streaming_ = make_zlib_inflater(std::move(from_start));
      return {};
    }
    std::vector<std::uint8_t> compressed(static_cast<std::size_t>(input_.remaining()));
    std::size_t have = 0;
    while (have < compressed.size()) {
      auto n = input_.read_direct(std::span(compressed).subspan(have));
      if (!n) return fail(n.error());
      if (*n == 0) break;  // a truncated archive: the streaming inflater tells
      have += *n;
    }
    std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) return fail("out of memory");
    content_.resize(size_);
    std::size_t produced = 0;
    const auto rc = libdeflate_deflate_decompress(decompressor.get(), compressed.data(), have,
                                                  content_.data(), content_.size(), &produced);
    if (rc != LIBDEFLATE_SUCCESS || produced != size_) {
      std::vector<std::uint8_t>().swap(content_);
      streaming_ = make_zlib_inflater(std::move(from_start));
    }
    return {};
  }

  CompressedInput input_;
  std::size_t size_;
  bool inflated_ = false;
  std::vector<std::uint8_t> content_;
  std::size_t delivered_ = 0;
  std::unique_ptr<Decoder> streaming_;
};

}  // namespace

std::unique_ptr<Decoder> make_whole_inflater(CompressedInput input, std::uint64_t size) {
  return std::make_unique<WholeInflater>(std::move(input), size);
}

}  // namespace dederu::sources::zip
