/*
 * Picks and runs a decoder for a Zip entry's compression method, pulling the entry's compressed
 * bytes through CompressedInput, which reads them from the shared ArchiveSource at a moving
 * offset. Stored entries are copied straight out with read_direct. The library codecs (deflate,
 * bzip2, LZMA, XZ, Zstandard) sit on PushDecoder, which keeps a span of pending input from the
 * latest chunk and refills it only once the codec has taken all of it. Small deflate entries go to
 * the whole-entry inflater and Deflate64 to the in-house one. Each read() loops until it yields a
 * byte, the stream ends or nothing moves, returning 0 for the last two.
 */
#include "sources/zip/decoders.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/byte_order.hpp"
#include "sources/zip/whole_inflater.hpp"

namespace dederu::sources::zip {
namespace {

// Upper bound on one chunk from next(): an entry of 100 KiB is read as one 100 KiB chunk, one of
// 600 KiB as 256 + 256 + 88 KiB.
constexpr std::size_t input_chunk = 256 * 1024;
// XZ and LZMA headers name the dictionary the decoder must allocate; a hostile one
// could ask for gigabytes. The strongest presets need 64 MiB.
constexpr std::uint64_t lzma_memory_limit = 256ull * 1024 * 1024;

// Returned by make_decoder for any method number it does not handle.
std::string unsupported_method() {
  return "unsupported Zip archive: Compression method not supported";
}

// Method 0: the content is the compressed bytes, so read() fills `out` straight from the archive
// with no intermediate buffer and returns 0 once the recorded compressed length is used up.
class StoredDecoder final : public Decoder {
 public:
  explicit StoredDecoder(CompressedInput input) : input_(std::move(input)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override { return input_.read_direct(out); }

 private:
  CompressedInput input_;
};

// Shared plumbing for the library codecs, which all take input by push.
class PushDecoder : public Decoder {
 protected:
  explicit PushDecoder(CompressedInput input) : input_(std::move(input)) {}

  // Makes sure some input is pending unless the compressed bytes are used up.
  Status refill() {
    // Leftover input from the previous call is used first; a new chunk is fetched only after the
    // codec has taken every pending byte, so none are skipped.
    if (!pending_.empty()) return {};
    auto chunk = input_.next();
    if (!chunk) return fail(chunk.error());
    // pending_ views the chunk buffer inside input_, which the next call to next() overwrites;
    // that call happens only once pending_ is empty.
    pending_ = *chunk;
    return {};
  }
  bool input_exhausted() const { return pending_.empty() && input_.remaining() == 0; }

  CompressedInput input_;
  std::span<const std::uint8_t> pending_;
  // Set when a codec reports its stream end; later reads then return 0 without touching the codec.
  bool finished_ = false;
};

class DeflateDecoder final : public PushDecoder {
 public:
  explicit DeflateDecoder(CompressedInput input) : PushDecoder(std::move(input)) {
    // Negative window bits select raw deflate with no zlib header or trailer, as Zip stores it; a
    // failed init is remembered and reported on the first read.
    ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~DeflateDecoder() override {
    if (ok_) inflateEnd(&stream_);
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!ok_) return fail("out of memory");
    std::size_t produced = 0;
    // Loops until at least one byte comes out, so 0 from read() means the stream ended or stalled;
    // input that yields nothing, such as a block header split across chunks, just goes round
    // again.
    while (!finished_ && produced == 0 && !out.empty()) {
      if (auto st = refill(); !st) return fail(st.error());
      // Called even once the input is used up: the codec may still hold output.
      stream_.next_in = const_cast<Bytef*>(pending_.data());
      // The min caps sizes at uInt's range; a larger span is only filled up to that cap in one
      // call.
      stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(pending_.size(), UINT_MAX));
      stream_.next_out = out.data();
      stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      // The codec lowers avail_in as it consumes; the difference is what it took, and pending_
      // drops those bytes so the next refill sees only what is left.
      const std::size_t used = pending_.size() - stream_.avail_in;
      pending_ = pending_.subspan(used);
      produced = static_cast<std::size_t>(stream_.next_out - out.data());
      if (rc == Z_STREAM_END) {
        finished_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return fail("corrupt deflate stream");
      }
      // Neither input taken nor output made, e.g. once the input is used up before the stream end:
      // returning 0 lets the caller judge by length and checksum instead of looping forever.
      if (used == 0 && produced == 0) break;
    }
    return produced;
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

class Bzip2Decoder final : public PushDecoder {
 public:
  explicit Bzip2Decoder(CompressedInput input) : PushDecoder(std::move(input)) {
    // Zero verbosity, and small = 0 selects the faster mode that uses more memory.
    ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (ok_) BZ2_bzDecompressEnd(&stream_);
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!ok_) return fail("out of memory");
    std::size_t produced = 0;
    while (!finished_ && produced == 0 && !out.empty()) {
      if (auto st = refill(); !st) return fail(st.error());
      // Called even once the input is used up: the codec may still hold output.
      stream_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(pending_.data()));
      stream_.avail_in = static_cast<unsigned>(std::min<std::size_t>(pending_.size(), UINT_MAX));
      stream_.next_out = reinterpret_cast<char*>(out.data());
      stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT_MAX));
      const int rc = BZ2_bzDecompress(&stream_);
      const std::size_t used = pending_.size() - stream_.avail_in;
      pending_ = pending_.subspan(used);
      produced =
          static_cast<std::size_t>(reinterpret_cast<std::uint8_t*>(stream_.next_out) - out.data());
      if (rc == BZ_STREAM_END) {
        finished_ = true;
      } else if (rc != BZ_OK) {
        return fail("bzip2 stream is corrupt");
      }
      if (used == 0 && produced == 0) break;
    }
    return produced;
  }

 private:
  bz_stream stream_{};
  bool ok_ = false;
};

std::string lzma_error_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      // The figure matches lzma_memory_limit.
      return "lzma stream needs a dictionary larger than 256 MiB";
    case LZMA_FORMAT_ERROR:
      return "xz stream has an unknown format";
    case LZMA_OPTIONS_ERROR:
      return "lzma stream uses unsupported options";
    case LZMA_DATA_ERROR:
      return "lzma stream is corrupt";
    default:
      return "lzma stream cannot be decoded";
  }
}

// LZMA (method 14) and XZ (method 95) both run on liblzma; they differ in set-up.
class LzmaDecoder final : public PushDecoder {
 public:
  // Set-up goes through create because it reads the archive (the header for method 14) and can
  // fail; the failure comes back as a Result instead of a decoder that cannot decode.
  static Result<std::unique_ptr<Decoder>> create(CompressedInput input, bool xz,
                                                 std::uint64_t size) {
    auto decoder = std::unique_ptr<LzmaDecoder>(new LzmaDecoder(std::move(input)));
    if (auto st = xz ? decoder->start_xz() : decoder->start_zip_lzma(size); !st)
      return fail(st.error());
    return std::unique_ptr<Decoder>(std::move(decoder));
  }
  ~LzmaDecoder() override { lzma_end(&stream_); }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::size_t produced = 0;
    while (!finished_ && produced == 0 && !out.empty()) {
      if (auto st = refill(); !st) return fail(st.error());
      // lzma_stream counts in size_t, so unlike zlib and bzip2 no cap is needed.
      stream_.next_in = pending_.data();
      stream_.avail_in = pending_.size();
      stream_.next_out = out.data();
      stream_.avail_out = out.size();
      // Without an end marker the stream simply stops; LZMA_FINISH lets the decoder
      // flush what the last bytes hold.
      const lzma_ret rc = lzma_code(&stream_, pending_.empty() ? LZMA_FINISH : LZMA_RUN);
      const std::size_t used = pending_.size() - stream_.avail_in;
      pending_ = pending_.subspan(used);
      produced = static_cast<std::size_t>(stream_.next_out - out.data());
      if (rc == LZMA_STREAM_END) {
        finished_ = true;
      } else if (rc == LZMA_BUF_ERROR) {
        break;
      } else if (rc != LZMA_OK) {
        return fail(lzma_error_text(rc));
      }
      if (used == 0 && produced == 0) break;
    }
    return produced;
  }

 private:
  explicit LzmaDecoder(CompressedInput input) : PushDecoder(std::move(input)) {}

  Status start_xz() {
    // LZMA_CONCATENATED keeps decoding when one .xz stream follows another and reports the end
    // only after the last; headers asking for more than 256 MiB fail with LZMA_MEMLIMIT_ERROR.
    const lzma_ret rc = lzma_stream_decoder(&stream_, lzma_memory_limit, LZMA_CONCATENATED);
    if (rc != LZMA_OK) return fail(lzma_error_text(rc));
    return {};
  }

  // Entries stored with LZMA begin with a 2-byte version, a 2-byte properties size
  // and the LZMA properties, followed by a raw LZMA1 stream.
  Status start_zip_lzma(std::uint64_t size) {
    // 9 bytes: 2 of version, 2 of properties size and 5 of properties; the header may span chunks,
    // hence the copy loop.
    std::uint8_t header[9];
    std::size_t have = 0;
    while (have < sizeof header) {
      if (auto st = refill(); !st) return fail(st.error());
      // The compressed bytes ran out before the 9 header bytes.
      if (pending_.empty()) return fail("lzma stream is corrupt");
      const std::size_t n = std::min(pending_.size(), sizeof header - have);
      std::memcpy(header + have, pending_.data(), n);
      pending_ = pending_.subspan(n);
      have += n;
    }
    const unsigned props_size = load_u16(header + 2, std::endian::little);
    // Only the 5-byte properties form (one byte of lc/lp/pb, four of dictionary size) is accepted.
    if (props_size != 5) return fail("lzma stream uses unsupported options");
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    // lzma_properties_decode allocates filters[0].options; each path below frees it.
    lzma_ret rc = lzma_properties_decode(&filters[0], nullptr, header + 4, 5);
    if (rc != LZMA_OK) return fail(lzma_error_text(rc));
    // The content never needs a dictionary larger than itself, so a header claiming
    // 4 GiB for a small entry costs only the entry's size. Both numbers come from the
    // archive, though, and a hostile one can make both huge.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // Example: a 10 KiB entry whose header asks for 64 MiB gets clamp(10 KiB, 4 KiB, 64 MiB) = 10
    // KiB; a 1 GiB entry asking for 8 MiB gets 8 MiB; a 1 KiB entry gets the 4 KiB minimum. The
    // max keeps the upper bound at least the lower, as std::clamp requires.
    const std::uint64_t needed = std::clamp<std::uint64_t>(
        size, LZMA_DICT_SIZE_MIN, std::max<std::uint64_t>(options->dict_size, LZMA_DICT_SIZE_MIN));
    if (needed > lzma_memory_limit) {
      free(filters[0].options);
      return fail(lzma_error_text(LZMA_MEMLIMIT_ERROR));
    }
    // needed is at most 256 MiB here, so the 32-bit cast cannot truncate.
    options->dict_size = static_cast<std::uint32_t>(needed);
    rc = lzma_raw_decoder(&stream_, filters);
    free(filters[0].options);
    if (rc != LZMA_OK) return fail(lzma_error_text(rc));
    return {};
  }

  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class ZstdDecoder final : public PushDecoder {
 public:
  explicit ZstdDecoder(CompressedInput input)
      : PushDecoder(std::move(input)), stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (stream_ == nullptr) return fail("out of memory");
    std::size_t produced = 0;
    // No finished_ check: at a frame end decoding goes on with any frame that follows, so the loop
    // ends only on output, an error or a stall.
    while (produced == 0 && !out.empty()) {
      if (auto st = refill(); !st) return fail(st.error());
      ZSTD_inBuffer in{pending_.data(), pending_.size(), 0};
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t rc = ZSTD_decompressStream(stream_, &o, &in);
      if (ZSTD_isError(rc)) return fail(fmt_zstd_error(rc));
      // in.pos counts the bytes consumed from the start of pending_.
      pending_ = pending_.subspan(in.pos);
      produced = o.pos;
      // A frame may end and another follow; stop only when nothing moves.
      if (in.pos == 0 && o.pos == 0) break;
    }
    return produced;
  }

 private:
  static std::string fmt_zstd_error(std::size_t rc) {
    return std::string("zstd stream is corrupt: ") + ZSTD_getErrorName(rc);
  }
  ZSTD_DStream* stream_;
};

}  // namespace

CompressedInput::CompressedInput(std::shared_ptr<const ArchiveSource> source, std::uint64_t offset,
                                 std::uint64_t length)
    : source_(std::move(source)), offset_(offset), remaining_(length) {}

// Reads up to 256 KiB into the reused buffer_; the returned span views it and the next call
// overwrites it. Once remaining_ is 0 the span is empty, which the decoders take as end of input.
Result<std::span<const std::uint8_t>> CompressedInput::next() {
  if (remaining_ == 0) return std::span<const std::uint8_t>{};
  // Shrinking with resize keeps the capacity, so after the largest chunk no new allocation is
  // needed.
  buffer_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input_chunk)));
  auto n = read_direct(buffer_);
  if (!n) return fail(n.error());
  // *n may fall short of the buffer when the source ends early; the span covers only the bytes
  // read.
  return std::span<const std::uint8_t>(buffer_.data(), *n);
}

Result<std::size_t> CompressedInput::read_direct(std::span<std::uint8_t> out) {
  // Reads never go past the entry's recorded compressed length, however large `out` is.
  if (remaining_ == 0 || out.empty()) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
  auto n = source_->read_at(offset_, out.first(want));
  if (!n) return fail(n.error());
  // A source that ends before the recorded compressed size is a truncated archive.
  if (*n == 0) {
    // Zeroing remaining_ makes every later call return 0 at once instead of asking the short
    // source again.
    remaining_ = 0;
    return 0;
  }
  offset_ += *n;
  remaining_ -= *n;
  return *n;
}

std::unique_ptr<Decoder> make_zlib_inflater(CompressedInput input) {
  return std::make_unique<DeflateDecoder>(std::move(input));
}

Result<std::unique_ptr<Decoder>> make_decoder(std::uint16_t method, CompressedInput input,
                                              std::uint64_t size) {
  switch (method) {
    case method::stored:
      return std::unique_ptr<Decoder>(new StoredDecoder(std::move(input)));
    case method::deflate:
      // Entries up to whole_inflate_limit are inflated in one call into a buffer of their recorded
      // size; larger ones stream through zlib so memory stays bounded.
      if (size <= whole_inflate_limit) return make_whole_inflater(std::move(input), size);
      return make_zlib_inflater(std::move(input));
    case method::deflate64:
      // true selects the 64 KiB window and the extra length and distance codes.
      return make_inflater(std::move(input), true);
    case method::bzip2:
      return std::unique_ptr<Decoder>(new Bzip2Decoder(std::move(input)));
    case method::lzma:
      return LzmaDecoder::create(std::move(input), false, size);
    case method::xz:
      return LzmaDecoder::create(std::move(input), true, size);
    case method::zstandard:
      return std::unique_ptr<Decoder>(new ZstdDecoder(std::move(input)));
    default:
      return fail(unsupported_method());
  }
}

}  // namespace dederu::sources::zip
