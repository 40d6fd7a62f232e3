#pragma once

#include <cstdint>
#include <memory>

#include "sources/zip/decoders.hpp"

namespace dederu::sources::zip {

// Entries up to this recorded size are inflated in one piece by libdeflate, which
// decodes two to three times as fast as zlib's streaming inflate; larger ones stream.
// Both buffers of such an entry live only while it is read.
inline constexpr std::uint64_t whole_inflate_limit = 8 * 1024 * 1024;

// A deflate decoder for an entry of recorded content size `size`
// (<= whole_inflate_limit). It reads the compressed bytes at once and inflates them in
// one call. Whatever does not come out as exactly `size` bytes (damage, a stream that
// ends early or runs longer, a truncated archive) is decoded again by zlib's streaming
// inflater from the start, so that every failure reads as it always has.
std::unique_ptr<Decoder> make_whole_inflater(CompressedInput input, std::uint64_t size);

}  // namespace dederu::sources::zip
