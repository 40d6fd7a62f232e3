#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sources/zip/zip_archive.hpp"

namespace dederu::sources::zip {

// The compressed bytes of one entry, handed out in chunks.
class CompressedInput {
 public:
  CompressedInput(std::shared_ptr<const ArchiveSource> source, std::uint64_t offset,
                  std::uint64_t length);

  // The next chunk; empty once the entry's compressed bytes are used up.
  Result<std::span<const std::uint8_t>> next();

  // Reads straight into `out` (no copy through the chunk buffer): for stored entries.
  Result<std::size_t> read_direct(std::span<std::uint8_t> out);

  std::uint64_t remaining() const { return remaining_; }

 private:
  std::shared_ptr<const ArchiveSource> source_;
  std::uint64_t offset_;
  std::uint64_t remaining_;
  std::vector<std::uint8_t> buffer_;
};

// Turns compressed bytes into content. read() returns 0 when the stream has ended
// or the compressed bytes ran out; the caller judges completeness by length and
// checksum.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// A decoder for `method`, or the "Compression method not supported" failure.
// `size` is the recorded content size: no codec needs a dictionary larger than that.
Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method, CompressedInput input,
                                              std::uint64_t size);

// zlib's streaming inflater for deflate.
std::unique_ptr<Decoder> make_zlib_inflater(CompressedInput input);

// Our own inflater for Deflate64 (and, with `deflate64` false, plain deflate, which
// lets it be checked against zlib).
std::unique_ptr<Decoder> make_inflater(CompressedInput input, bool deflate64);

}  // namespace dederu::sources::zip
