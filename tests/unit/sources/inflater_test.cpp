/*
 * Tests the inflater from make_inflater, which decodes deflate, or Deflate64 when asked, from a
 * compressed range of an ArchiveSource and hands out the result through repeated read calls.
 * raw_deflate makes reference streams with zlib, inflate_all drains the decoder with a chosen
 * buffer size, and BitWriter hand-encodes a Deflate64 stream that zlib cannot produce. The tests
 * check round trips, the Deflate64 extensions, a cut stream and an invalid block type.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "sources/zip/decoders.hpp"

namespace dederu::sources::zip {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes raw_deflate(const Bytes& data, int level) {
  z_stream stream{};
  // Window bits of -15 give a raw deflate stream without zlib header or checksum.
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // The room beyond deflateBound lets a single Z_FINISH call write the whole stream.
  Bytes out(deflateBound(&stream, data.size()) + data.size() / 100 + 1024);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Runs our inflater over `compressed`, asking for `step` bytes at a time.
Result<Bytes> inflate_all(const Bytes& compressed, bool deflate64, std::size_t step) {
  std::shared_ptr<const ArchiveSource> source = memory_source(compressed);
  auto decoder = make_inflater(CompressedInput(source, 0, compressed.size()), deflate64);
  Bytes out;
  Bytes buffer(step);
  for (;;) {
    // A read of 0 bytes ends the stream, and an error ends the loop with that error.
    auto n = decoder->read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<long>(*n));
  }
}

// A small alphabet gives compressible data, while 256 values give nearly random bytes.
Bytes sample(std::size_t size, unsigned alphabet, unsigned seed) {
  std::mt19937 random(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(random() % alphabet);
  return data;
}

TEST(Inflater, decodes_what_zlib_deflates_at_every_level_and_read_size) {
  const std::vector<Bytes> inputs = {
      {}, sample(1, 256, 1), sample(100000, 4, 2), sample(300000, 256, 3), Bytes(700000, 'x'), [] {
        Bytes text;
        for (int i = 0; i < 40000; ++i) {
          const std::string line = "line " + std::to_string(i % 977) + " of the report\n";
          text.insert(text.end(), line.begin(), line.end());
        }
        return text;
      }()};
  for (const auto& input : inputs) {
    // Level 0 writes stored blocks; the other levels write compressed ones.
    for (const int level : {0, 1, 6, 9}) {
      const Bytes compressed = raw_deflate(input, level);
      for (const std::size_t step : {std::size_t{1} << 20, std::size_t{4093}, std::size_t{1}}) {
        // One-byte reads of inputs over 100000 bytes are skipped to keep the test short.
        if (step == 1 && input.size() > 100000) continue;
        auto out = inflate_all(compressed, false, step);
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, input) << "size " << input.size() << " level " << level << " step " << step;
      }
    }
  }
}

// Writes deflate bits: Huffman codes most significant bit first, other fields least
// significant bit first, both packed from the low end of each byte.
class BitWriter {
 public:
  void field(unsigned value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) bit((value >> i) & 1u);
  }
  void code(unsigned value, unsigned count) {
    for (unsigned i = count; i-- > 0;) bit((value >> i) & 1u);
  }
  void fixed_symbol(unsigned symbol) {
    // The fixed code table: symbols 0 to 143 take 8 bits from 0x30, 144 to 255 take 9 bits from
    // 0x190, 256 to 279 take 7 bits from 0, and the rest take 8 bits from 0xC0.
    if (symbol < 144)
      code(0x30 + symbol, 8);
    else if (symbol < 256)
      code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
      code(symbol - 256, 7);
    else
      code(0xC0 + symbol - 280, 8);
  }
  Bytes finish() { return bytes_; }

 private:
  // A new byte starts every eighth bit, and each bit goes into the next position from the low end.
  void bit(unsigned b) {
    if (count_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<std::uint8_t>(b << (count_ % 8));
    ++count_;
  }
  Bytes bytes_;
  std::size_t count_ = 0;
};

// A fixed-Huffman block using what only Deflate64 has: a 16-bit length on code 285
// and distance code 30 reaching back more than 32 KiB.
Bytes deflate64_only_stream(Bytes& expected) {
  BitWriter w;
  // A final-block bit of 1, then block type 1, which uses fixed Huffman codes.
  w.field(1, 1);
  w.field(1, 2);
  for (unsigned i = 0; i < 40000; ++i) {
    const auto literal = static_cast<std::uint8_t>((i * 7) % 251);
    w.fixed_symbol(literal);
    expected.push_back(literal);
  }
  const unsigned length = 1000;
  const unsigned distance = 33000;
  w.fixed_symbol(285);
  // 16 extra bits carry the length minus 3, which is 997 for a length of 1000.
  w.field(length - 3, 16);
  w.code(30, 5);
  // 14 extra bits carry the distance minus 32769, which is 231 for 33000; the 40000 literals
  // before it are enough to reach that far back.
  w.field(distance - 32769, 14);
  // Copied byte by byte as the decoder would, so expected grows to 41000 bytes.
  for (unsigned i = 0; i < length; ++i) expected.push_back(expected[expected.size() - distance]);
  w.fixed_symbol(256);
  return w.finish();
}

TEST(Inflater, deflate64_long_lengths_and_far_distances_decode) {
  Bytes expected;
  const Bytes stream = deflate64_only_stream(expected);
  auto out = inflate_all(stream, true, 1000);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, expected);

  // Read as plain deflate, code 285 is a fixed length of 258 and the stream derails.
  auto plain = inflate_all(stream, false, 1000);
  // Either outcome shows that the stream cannot be read as plain deflate.
  EXPECT_TRUE(!plain || *plain != expected);
}

TEST(Inflater, cut_stream_ends_early_and_garbage_is_reported) {
  const Bytes input = sample(200000, 16, 5);
  const Bytes compressed = raw_deflate(input, 6);
  const Bytes cut(compressed.begin(),
                  compressed.begin() + static_cast<long>(compressed.size() / 2));
  // A cut stream yields a shorter prefix of the input, not an error.
  auto out = inflate_all(cut, true, 65536);
  ASSERT_TRUE(out) << out.error();
  EXPECT_LT(out->size(), input.size());
  EXPECT_TRUE(std::equal(out->begin(), out->end(), input.begin()));

  const Bytes reserved_block_type = {0x07, 0x00};
  auto bad = inflate_all(reserved_block_type, true, 100);
  ASSERT_FALSE(bad);
  // The message names deflate64 because the inflater was made for it.
  EXPECT_EQ(bad.error(), "corrupt deflate64 stream");
}

}  // namespace
}  // namespace dederu::sources::zip
