// An inflater for Deflate64 ("enhanced deflate"), which no packaged library
// decodes. It differs from deflate in three places: a 64 KiB window, length code
// 285 carrying 16 extra bits on a base of 3, and distance codes 30 and 31. The same
// code decodes plain deflate, which is how the tests hold it against zlib.
#include <algorithm>
#include <array>
#include <cstring>

#include "sources/zip/decoders.hpp"

namespace dederu::sources::zip {
namespace {

// Longest Huffman code deflate allows; also the number of bits next_symbol keeps buffered before a
// lookup.
constexpr unsigned max_bits = 15;
// History kept behind the write position: Deflate64 distances reach 65536, so 64 KiB serves both
// formats.
constexpr std::size_t history = 64 * 1024;
// How much new output decode() produces before read() slides the window.
constexpr std::size_t fresh_size = 256 * 1024;
// Longest Deflate64 match (code 285: 3 plus 16 bits); the window has this slack past history +
// fresh_size so a match started just below that limit never runs off the end.
constexpr std::size_t max_match = 3 + 65535;

// Base lengths for symbols 257 to 285; the last, 258 with no extra bits, is plain deflate's and
// decode_symbol replaces it for Deflate64.
constexpr std::array<std::uint16_t, 29> length_base = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Entries 30 and 31 (32769 and 49153, 14 extra bits each) exist only in Deflate64: 49153 + 16383 =
// 65536, the largest distance. Plain deflate rejects those symbols.
constexpr std::array<std::uint32_t, 32> dist_base = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> dist_extra = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                     4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                     10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Order in which a dynamic header lists the lengths of the 19 code-length codes.
constexpr std::array<std::uint8_t, 19> code_length_order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code. Codes up to fast_bits long are found with one lookup
// in a small table indexed by the next bits (least significant first, as deflate
// packs them); the rare longer codes are decoded bit by bit from the counts. A
// small table is cheap to rebuild for every block and stays in the CPU cache.
constexpr unsigned fast_bits = 10;

class HuffmanTable {
 public:
  // Returns false for an over-subscribed set of lengths. symbols_ ends up sorted by code length,
  // then symbol value, which is canonical code order; fast_ then gets each code of up to fast_bits
  // bits at every index whose low bits equal the bit-reversed code.
  bool build(const std::uint8_t* lengths, unsigned count) {
    count_.fill(0);
    // Unused symbols (length 0) collect in count_[0], which is cleared so they take no codes.
    for (unsigned i = 0; i < count; ++i) ++count_[lengths[i]];
    count_[0] = 0;
    // Over-subscribed codes are corrupt; incomplete ones are allowed and leave holes.
    int left = 1;
    for (unsigned len = 1; len <= max_bits; ++len) {
      // left is the number of codes still free at this length: each level doubles it and subtracts
      // the codes used. Lengths {1,1,2} give 2 - 2 = 0 at length 1, then 0 - 1 < 0 at length 2,
      // and are rejected.
      left = (left << 1) - static_cast<int>(count_[len]);
      if (left < 0) return false;
    }
    std::array<unsigned, max_bits + 2> offset{};
    // offset[len] is where codes of length len start in symbols_: counts of 0 at length 1, 3 at
    // length 2 and 2 at length 3 give offsets 0, 0 and 3.
    for (unsigned len = 1; len <= max_bits; ++len) offset[len + 1] = offset[len] + count_[len];
    for (unsigned symbol = 0; symbol < count; ++symbol) {
      if (lengths[symbol] != 0)
        symbols_[offset[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
    }
    fast_.fill(0);
    // code is the canonical code value and index walks symbols_ in the same order, so each code
    // belongs to symbols_[index].
    unsigned code = 0;
    unsigned index = 0;
    for (unsigned len = 1; len <= fast_bits; ++len) {
      for (unsigned k = 0; k < count_[len]; ++k, ++code, ++index) {
        unsigned reversed = 0;
        // Codes are defined most significant bit first but the buffer yields bits least
        // significant first, so the code is reversed to index fast_.
        for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
        // The length (at most 10 here) fits the low 4 bits and the symbol (below 320) the upper
        // 12; an entry is never 0 because the length is at least 1.
        const auto entry = static_cast<std::uint16_t>((symbols_[index] << 4) | len);
        // Every index whose low len bits match gets the entry, whatever bits follow: a 3-bit code
        // fills 1024 / 8 = 128 slots.
        for (unsigned fill = reversed; fill < fast_.size(); fill += 1u << len) fast_[fill] = entry;
      }
      // Moving to the next length appends a zero bit to the next free code.
      code <<= 1;
    }
    return true;
  }

  // The symbol and code length (symbol << 4 | length) starting the given bits, or
  // 0 when no code does.
  unsigned decode(std::uint64_t bits) const {
    // A 0 entry means no code of up to 10 bits matches, so the walk below tries every length.
    const unsigned entry = fast_[bits & ((1u << fast_bits) - 1)];
    if (entry != 0) return entry;
    // Canonical walk: code holds the bits read so far, most significant first; first is the
    // smallest code of the current length and index where that length's symbols start, so code -
    // first < count means a code of this length matches.
    int code = 0;
    int first = 0;
    int index = 0;
    for (unsigned len = 1; len <= max_bits; ++len) {
      code |= static_cast<int>((bits >> (len - 1)) & 1u);
      const int n = count_[len];
      if (code - first < n)
        return (static_cast<unsigned>(symbols_[index + code - first]) << 4) | len;
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    // No length matched: the bits fall in a hole of an incomplete code.
    return 0;
  }

 private:
  std::array<std::uint16_t, 1u << fast_bits> fast_{};
  std::array<std::uint16_t, max_bits + 1> count_{};
  // Room for the 288 literal/length symbols plus 32 distance symbols.
  std::array<std::uint16_t, 288 + 32> symbols_{};
};

class Inflater final : public Decoder {
 public:
  // The window is allocated once with history + fresh_size + max_match bytes.
  Inflater(CompressedInput input, bool deflate64)
      : input_(std::move(input)),
        deflate64_(deflate64),
        window_(history + fresh_size + max_match) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    // Decodes only when all decoded bytes have been handed out; those between emitted_ and pos_
    // are still pending.
    while (emitted_ == pos_) {
      if (finished_ || truncated_) return 0;
      // Slide: keep the last 64 KiB as history and resume writing just after it. At pos_ = 327680
      // (64 + 256 KiB), bytes 262144 to 327679 move to 0 to 65535 and pos_ becomes 65536.
      if (pos_ >= history + fresh_size) {
        std::memmove(window_.data(), window_.data() + pos_ - history, history);
        pos_ = emitted_ = history;
      }
      auto st = decode();
      // A source read error is checked first: fill() turns it into padding and truncation, so
      // decode() itself reports success.
      if (!read_error_.empty()) return fail(read_error_);
      if (!st) return fail(st.error());
    }
    const std::size_t n = std::min(out.size(), pos_ - emitted_);
    std::memcpy(out.data(), window_.data() + emitted_, n);
    emitted_ += n;
    return n;
  }

 private:
  // Decodes until the fresh part of the window is full or the stream ends.
  Status decode() {
    while (pos_ < history + fresh_size && !finished_) {
      if (state_ == State::header) {
        // Once the final block has ended, the next header visit ends the stream instead of reading
        // bits.
        if (final_block_) {
          finished_ = true;
          break;
        }
        if (auto st = read_block_header(); !st) return st;
      } else if (state_ == State::stored) {
        if (stored_left_ == 0) {
          state_ = State::header;
          continue;
        }
        // A stored block may not fit in the room left; the rest is copied after the next slide.
        const std::size_t n = std::min<std::size_t>(stored_left_, history + fresh_size - pos_);
        // bits(8) yields whole bytes because the stored header left the bit buffer byte-aligned.
        for (std::size_t i = 0; i < n; ++i) window_[pos_ + i] = static_cast<std::uint8_t>(bits(8));
        // On truncation pos_ does not advance, so bytes made from padding are never emitted.
        if (truncated_) return {};
        pos_ += n;
        total_ += n;
        stored_left_ -= static_cast<std::uint32_t>(n);
      } else {
        if (auto st = decode_symbol(); !st) return st;
      }
      if (truncated_) return {};
    }
    return {};
  }

  Status decode_symbol() {
    const unsigned symbol = next_symbol(litlen_);
    if (truncated_) return {};
    if (symbol == bad_symbol) return corrupt();
    if (symbol < 256) {
      window_[pos_++] = static_cast<std::uint8_t>(symbol);
      ++total_;
      return {};
    }
    if (symbol == 256) {
      state_ = State::header;
      return {};
    }
    const unsigned index = symbol - 257;
    if (index >= length_base.size()) return corrupt();
    std::size_t length;
    // Deflate64's symbol 285 is 3 plus 16 extra bits (3 to 65538); in deflate it stays length 258.
    if (index == 28 && deflate64_) {
      length = 3 + bits(16);
    } else {
      length = length_base[index] + bits(length_extra[index]);
    }
    const unsigned dist_symbol = next_symbol(dist_);
    if (dist_symbol == bad_symbol || dist_symbol >= (deflate64_ ? 32u : 30u)) return corrupt();
    const std::size_t distance = dist_base[dist_symbol] + bits(dist_extra[dist_symbol]);
    if (truncated_) return {};
    // A distance reaching before the first byte or beyond the kept history is corrupt; total_
    // counts all output, so the first check holds across slides.
    if (distance > total_ || distance > history) return corrupt();
    std::uint8_t* to = window_.data() + pos_;
    const std::uint8_t* from = to - distance;
    // Overlapping matches (distance < length) copy byte by byte so bytes written earlier in the
    // match are read again: distance 1, length 5 repeats one byte five times.
    if (distance >= length) {
      std::memcpy(to, from, length);
    } else {
      for (std::size_t i = 0; i < length; ++i) to[i] = from[i];
    }
    pos_ += length;
    total_ += length;
    return {};
  }

  Status read_block_header() {
    final_block_ = bits(1) != 0;
    const unsigned type = bits(2);
    if (truncated_) return {};
    if (type == 0) {
      // Stored blocks start on a byte boundary.
      drop_bits(bit_count_ % 8);
      const unsigned len = bits(16);
      const unsigned nlen = bits(16);
      if (truncated_) return {};
      // NLEN must be the ones' complement of LEN.
      if ((len ^ 0xFFFFu) != nlen) return corrupt();
      stored_left_ = len;
      state_ = State::stored;
      return {};
    }
    if (type == 1) {
      // Fixed codes: literals 0 to 143 take 8 bits, 144 to 255 take 9, 256 to 279 take 7, 280 to
      // 287 take 8, and all 32 distance codes take 5.
      std::array<std::uint8_t, 288 + 32> lengths{};
      std::fill(lengths.begin(), lengths.begin() + 144, 8);
      std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
      std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
      std::fill(lengths.begin() + 280, lengths.begin() + 288, 8);
      std::fill(lengths.begin() + 288, lengths.end(), 5);
      // Both fixed length sets are complete codes, so build cannot fail here.
      litlen_.build(lengths.data(), 288);
      dist_.build(lengths.data() + 288, 32);
      state_ = State::huffman;
      return {};
    }
    if (type == 2) return read_dynamic_tables();
    return corrupt();
  }

  Status read_dynamic_tables() {
    const unsigned hlit = bits(5) + 257;
    const unsigned hdist = bits(5) + 1;
    const unsigned hclen = bits(4) + 4;
    // Plain deflate allows at most 286 literal/length codes; Deflate64 is allowed up to 288.
    if (hlit > 286 && !deflate64_) return corrupt();
    if (hlit > 288) return corrupt();
    std::array<std::uint8_t, 19> code_lengths{};
    for (unsigned i = 0; i < hclen; ++i)
      code_lengths[code_length_order[i]] = static_cast<std::uint8_t>(bits(3));
    if (truncated_) return {};
    HuffmanTable code_table;
    if (!code_table.build(code_lengths.data(), 19)) return corrupt();
    std::array<std::uint8_t, 288 + 32> lengths{};
    unsigned n = 0;
    while (n < hlit + hdist) {
      const unsigned symbol = next_symbol(code_table);
      if (truncated_) return {};
      if (symbol == bad_symbol) return corrupt();
      if (symbol < 16) {
        lengths[n++] = static_cast<std::uint8_t>(symbol);
        continue;
      }
      unsigned repeat;
      std::uint8_t value = 0;
      if (symbol == 16) {
        // Code 16 repeats the previous length, so it cannot come first.
        if (n == 0) return corrupt();
        value = lengths[n - 1];
        repeat = 3 + bits(2);
      } else if (symbol == 17) {
        repeat = 3 + bits(3);
      } else {
        repeat = 11 + bits(7);
      }
      // Repeats may run from the literal/length lengths into the distance lengths, but not past
      // both.
      if (n + repeat > hlit + hdist) return corrupt();
      for (unsigned i = 0; i < repeat; ++i) lengths[n++] = value;
    }
    if (truncated_) return {};
    // Without a code for symbol 256 the block could never end.
    if (lengths[256] == 0) return corrupt();
    std::array<std::uint8_t, 32> dist_lengths{};
    // Copied into a 32-entry array so distance symbols past hdist keep length 0.
    std::memcpy(dist_lengths.data(), lengths.data() + hlit, hdist);
    if (!litlen_.build(lengths.data(), hlit) || !dist_.build(dist_lengths.data(), 32))
      return corrupt();
    state_ = State::huffman;
    return {};
  }

  static constexpr unsigned bad_symbol = ~0u;

  unsigned next_symbol(const HuffmanTable& table) {
    // With max_bits buffered, any whole code is present for the lookup.
    fill(max_bits);
    const unsigned entry = table.decode(bit_buffer_);
    const unsigned len = entry & 0xF;
    if (len == 0) {
      // Padding past the end can land in a gap of an incomplete code.
      if (padding_bits_ > 0) truncated_ = true;
      return bad_symbol;
    }
    drop_bits(len);
    return entry >> 4;
  }

  // Keeps at least `n` bits buffered. Past the end of the compressed bytes zero
  // bits are fed as padding; consuming any of them marks the stream truncated.
  void fill(unsigned n) {
    if (bit_count_ >= n) return;
    if (in_.size() >= 8) {
      // Load a whole word and keep the complete bytes that fit. Bits loaded past
      // them are the following bytes' own bits, so loading those again later
      // changes nothing.
      std::uint64_t word;
      std::memcpy(&word, in_.data(), sizeof word);
      // With 13 bits buffered, (63 - 13) / 8 = 6 whole bytes fit and the count becomes 61; the
      // bits above those 61 are the next byte's own bits, which the next load ORs in again
      // unchanged.
      const unsigned bytes = (63 - bit_count_) / 8;
      bit_buffer_ |= word << bit_count_;
      in_ = in_.subspan(bytes);
      bit_count_ += bytes * 8;
      return;
    }
    while (bit_count_ < n) {
      // A new chunk is fetched only when the current one is used up; a read error or an empty
      // chunk ends input for good.
      if (in_.empty() && !exhausted_) {
        auto chunk = input_.next();
        if (!chunk) read_error_ = chunk.error();
        if (!chunk || chunk->empty()) {
          exhausted_ = true;
        } else {
          in_ = *chunk;
        }
      }
      if (in_.empty()) {
        // Past the end a zero byte is supplied and counted as padding.
        padding_bits_ += 8;
      } else {
        bit_buffer_ |= static_cast<std::uint64_t>(in_[0]) << bit_count_;
        in_ = in_.subspan(1);
      }
      bit_count_ += 8;
    }
  }

  void drop_bits(unsigned n) {
    // Dropping bits that were padding means the stream needed bytes past its end.
    if (n > bit_count_ - padding_bits_) truncated_ = true;
    bit_buffer_ >>= n;
    bit_count_ -= n;
    // Padding sits at the top of the buffer, so after the drop at most bit_count_ of its bits
    // remain.
    padding_bits_ = std::min(padding_bits_, bit_count_);
  }

  // Reads n bits least significant first, as deflate packs extra bits; n is at most 16 here.
  unsigned bits(unsigned n) {
    if (n == 0) return 0;
    fill(n);
    const auto value = static_cast<unsigned>(bit_buffer_ & ((1ull << n) - 1));
    drop_bits(n);
    return value;
  }

  Status corrupt() {
    // After truncation, corruption is not reported; the read ends with 0 instead of an error.
    if (truncated_) return {};
    return fail(deflate64_ ? "corrupt deflate64 stream" : "corrupt deflate stream");
  }

  enum class State { header, stored, huffman };

  CompressedInput input_;
  bool deflate64_;
  std::vector<std::uint8_t> window_;
  std::size_t pos_ = 0;
  std::size_t emitted_ = 0;
  // Bytes produced since the start, unaffected by slides; bounds how far back a distance may
  // reach.
  std::uint64_t total_ = 0;

  std::span<const std::uint8_t> in_;
  std::uint64_t bit_buffer_ = 0;
  unsigned bit_count_ = 0;
  unsigned padding_bits_ = 0;
  bool exhausted_ = false;
  bool truncated_ = false;
  std::string read_error_;

  State state_ = State::header;
  bool final_block_ = false;
  bool finished_ = false;
  std::uint32_t stored_left_ = 0;
  HuffmanTable litlen_;
  HuffmanTable dist_;
};

}  // namespace

std::unique_ptr<Decoder> make_inflater(CompressedInput input, bool deflate64) {
  return std::make_unique<Inflater>(std::move(input), deflate64);
}

}  // namespace dederu::sources::zip
