/*
 * Opens a Zip archive from a file or a memory buffer. It first finds the end-of-central-directory
 * record, following a Zip64 locator when one sits before it, and then parses every central
 * directory header into an Entry with a decoded name and 64-bit sizes. Every offset read from the
 * archive is corrected by a shift for bytes placed in front of it. open_entry later reads an
 * entry's local header through the same ArchiveSource to find where its data begins. It then hands
 * a decoder to EntryReader, which limits output to the recorded size and checks the CRC-32 when
 * the stream ends.
 */
#include "sources/zip/zip_archive.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/byte_order.hpp"
#include "common/file_reader.hpp"
#include "common/system_error.hpp"
#include "common/utf8.hpp"
#include "sources/zip/decoders.hpp"

namespace dederu::sources::zip {
namespace {

// Little-endian record signatures and the fixed sizes of each record; a size covers only the fixed
// part, before any variable-length name, extra field or comment.
constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t zip64_end_signature = 0x06064b50;
constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_size = 56;
constexpr std::size_t central_size = 46;
constexpr std::size_t local_size = 30;
// Extra field header IDs matched in parse_extra_fields; utf8_flag is the general purpose bit that
// marks a name as UTF-8.
constexpr std::uint16_t zip64_extra_id = 0x0001;
constexpr std::uint16_t unicode_path_extra_id = 0x7075;
constexpr std::uint16_t utf8_flag = 0x0800;

// Every structural error carries this prefix, so callers of Archive::open see it in front of the
// reason.
std::unexpected<std::string> invalid(std::string_view why) {
  return fail("invalid Zip archive: " + std::string(why));
}

// UTF-8 code points for bytes 0x80 through 0xFF, indexed by byte minus 0x80; bytes below 0x80 are
// ASCII and need no table.
constexpr std::array<std::uint16_t, 128> cp437_high = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Reads through the descriptor at absolute offsets; the size reported is the one file_source
// measured when the source was made.
class ArchiveFileSource final : public ArchiveSource {
 public:
  ArchiveFileSource(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return read_full(fd_.get(), out, offset);
  }

 private:
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Serves reads from a borrowed span; a read at or past the end returns 0, and one near the end
// returns only what remains, e.g. 10 bytes at offset 95 of 100 give 5.
class ArchiveMemorySource final : public ArchiveSource {
 public:
  explicit ArchiveMemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (offset >= bytes_.size()) return 0;
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - offset));
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads exactly out.size() bytes, or reports why not.
Status read_exact(const ArchiveSource& source, std::uint64_t offset, std::span<std::uint8_t> out,
                  std::string_view what) {
  auto n = source.read_at(offset, out);
  if (!n) return fail(n.error());
  // A short count means the record would run past the end of the source, so it becomes a format
  // error named by `what`, while an I/O failure keeps its own message.
  if (*n != out.size()) return invalid(what);
  return {};
}

// The central directory's location as the end record gives it, widened to 64 bits so the classic
// and Zip64 records fill the same fields.
struct EndRecord {
  std::uint64_t entries = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  // Bytes in front of the archive (a self-extractor stub, say) shift every offset.
  std::uint64_t shift = 0;
};

// Scans backwards from the last possible record position, because the end record can be followed
// by a comment of up to 0xFFFF bytes. The tail read is therefore 22 + 65535 bytes, or the whole
// source when that is smaller. The first signature found from the end wins; for a 100-byte file
// the search starts at buffer index 78.
Result<EndRecord> read_end_record(const ArchiveSource& source) {
  const std::uint64_t size = source.size();
  if (size < end_size) return invalid("Could not find central directory end");
  const std::uint64_t tail = std::min<std::uint64_t>(size, end_size + 0xFFFF);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(tail));
  if (auto st = read_exact(source, size - tail, buffer, "Could not find central directory end");
      !st)
    return fail(st.error());

  std::size_t at = buffer.size() - end_size;
  for (;; --at) {
    if (load_u32(&buffer[at], std::endian::little) == end_signature) break;
    // The test comes after the comparison so that index 0 is still checked, since the unsigned
    // index cannot go below zero.
    if (at == 0) return invalid("Could not find central directory end");
  }
  const std::uint8_t* end = &buffer[at];
  const std::uint64_t end_pos = size - tail + at;
  EndRecord record;
  // Offsets 10, 12 and 16 hold the total entry count, the directory size and the directory offset;
  // values too large for these fields come from the Zip64 record below.
  record.entries = load_u16(end + 10, std::endian::little);
  record.directory_size = load_u32(end + 12, std::endian::little);
  record.directory_offset = load_u32(end + 16, std::endian::little);

  // A Zip64 locator sits right before the classic record when the counts or
  // offsets did not fit.
  if (end_pos >= zip64_locator_size) {
    std::array<std::uint8_t, zip64_locator_size> locator{};
    // A failed read of the locator is not an error; the archive is then treated as a classic one.
    if (read_exact(source, end_pos - zip64_locator_size, locator, "Invalid zip64 locator") &&
        load_u32(locator.data(), std::endian::little) == zip64_locator_signature) {
      // Offset 8 of the locator holds the recorded position of the Zip64 end record, which does
      // not include any shift.
      std::uint64_t zip64_pos = load_u64(locator.data() + 8, std::endian::little);
      std::array<std::uint8_t, zip64_end_size> zip64{};
      if (!read_exact(source, zip64_pos, zip64, "Invalid zip64 central directory end") ||
          load_u32(zip64.data(), std::endian::little) != zip64_end_signature) {
        // Bytes in front of the archive shift the recorded position as well; the
        // record normally sits right before its locator.
        if (end_pos < zip64_locator_size + zip64_end_size)
          return invalid("Invalid zip64 central directory end");
        // With the classic record at 1100, the fallback position is 1100 - 20 - 56 = 1024.
        zip64_pos = end_pos - zip64_locator_size - zip64_end_size;
        if (auto st = read_exact(source, zip64_pos, zip64, "Invalid zip64 central directory end");
            !st)
          return fail(st.error());
        if (load_u32(zip64.data(), std::endian::little) != zip64_end_signature)
          return invalid("Invalid zip64 central directory end");
      }
      // Offsets 32, 40 and 48 of the Zip64 end record hold the entry count, directory size and
      // directory offset, replacing all three classic values.
      record.entries = load_u64(zip64.data() + 32, std::endian::little);
      record.directory_size = load_u64(zip64.data() + 40, std::endian::little);
      record.directory_offset = load_u64(zip64.data() + 48, std::endian::little);
      // The shift is the gap between where the directory must end (just before this record) and
      // where the record says it begins plus its size. For example, a record at 1100 with
      // directory size 100 and offset 0 gives a shift of 1000. A gap of zero or less leaves the
      // shift at 0.
      if (zip64_pos >= record.directory_size &&
          zip64_pos - record.directory_size > record.directory_offset)
        record.shift = zip64_pos - record.directory_size - record.directory_offset;
      return record;
    }
  }
  // Same shift rule as for Zip64, measured from the classic record.
  if (end_pos >= record.directory_size && end_pos - record.directory_size > record.directory_offset)
    record.shift = end_pos - record.directory_size - record.directory_offset;
  return record;
}

// Applies the Zip64 extended information field: each value whose classic field is
// saturated follows in a fixed order.
Status apply_zip64_extra(Entry& entry, const std::uint8_t* data, std::size_t size,
                         bool usize_saturated, bool csize_saturated, bool offset_saturated) {
  std::size_t at = 0;
  // Takes the next 8-byte value only when the field is long enough. For example, when only the
  // compressed size is saturated, the first 8 bytes are that size and no uncompressed size comes
  // before it.
  auto take = [&](std::uint64_t& field) -> bool {
    if (at + 8 > size) return false;
    field = load_u64(data + at, std::endian::little);
    at += 8;
    return true;
  };
  if (usize_saturated && !take(entry.uncompressed_size))
    return invalid("Invalid zip64 extra field");
  if (csize_saturated && !take(entry.compressed_size)) return invalid("Invalid zip64 extra field");
  if (offset_saturated && !take(entry.local_header_offset))
    return invalid("Invalid zip64 extra field");
  return {};
}

// Walks the id/length records of an entry's extra field. Saturation is decided before any field is
// applied, so values taken from a Zip64 field cannot change which later values are read. A record
// whose length runs past the end stops the walk without an error. A later matching Unicode path
// field overrides an earlier one.
Status parse_extra_fields(Entry& entry, const std::uint8_t* data, std::size_t size) {
  const bool usize_saturated = entry.uncompressed_size == 0xFFFFFFFF;
  const bool csize_saturated = entry.compressed_size == 0xFFFFFFFF;
  const bool offset_saturated = entry.local_header_offset == 0xFFFFFFFF;
  std::size_t at = 0;
  while (at + 4 <= size) {
    const std::uint16_t id = load_u16(data + at, std::endian::little);
    const std::uint16_t length = load_u16(data + at + 2, std::endian::little);
    at += 4;
    if (at + length > size) break;
    const std::uint8_t* field = data + at;
    if (id == zip64_extra_id) {
      if (auto st = apply_zip64_extra(entry, field, length, usize_saturated, csize_saturated,
                                      offset_saturated);
          !st)
        return st;
    } else if (id == unicode_path_extra_id && length >= 5 && field[0] == 1) {
      // The field only counts while it still matches the name it was written for.
      const auto name_crc = static_cast<std::uint32_t>(
          ::crc32(0, reinterpret_cast<const Bytef*>(entry.raw_name.data()),
                  static_cast<uInt>(entry.raw_name.size())));
      // Layout: version byte 1, then the CRC-32 of the stored name at offset 1, then the UTF-8
      // name from offset 5. The name is decoded lossily, so invalid bytes cannot fail the entry.
      if (load_u32(field + 1, std::endian::little) == name_crc) {
        entry.name =
            lossy_utf8(std::string_view(reinterpret_cast<const char*>(field + 5), length - 5u));
      }
    }
    at += length;
  }
  return {};
}

Result<std::vector<Entry>> read_central_directory(const ArchiveSource& source,
                                                  const EndRecord& end) {
  // The directory offset is shifted like every other offset; the two checks are written so that
  // start plus size cannot overflow.
  const std::uint64_t start = end.directory_offset + end.shift;
  if (start > source.size() || end.directory_size > source.size() - start)
    return invalid("Invalid central directory size or offset");
  std::vector<std::uint8_t> directory(static_cast<std::size_t>(end.directory_size));
  if (auto st = read_exact(source, start, directory, "Invalid central directory size or offset");
      !st)
    return fail(st.error());
  // Each header is at least 46 bytes, so a count larger than the directory can hold is rejected
  // before reserve allocates for it; a 460-byte directory allows at most 10 entries.
  if (end.entries > directory.size() / central_size)
    return invalid("Invalid central directory size or offset");

  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(end.entries));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    // Headers are read back to back; a missing signature means the size or count disagrees with
    // the bytes.
    if (at + central_size > directory.size() ||
        load_u32(&directory[at], std::endian::little) != central_signature)
      return invalid("Invalid Central Directory header");
    const std::uint8_t* header = &directory[at];
    Entry entry;
    // Fixed-position fields of the central header: flags, method, CRC-32 and the 32-bit sizes,
    // then at 28, 30 and 32 the lengths of the name, extra field and comment that follow it.
    entry.flags = load_u16(header + 8, std::endian::little);
    entry.method = load_u16(header + 10, std::endian::little);
    entry.crc32 = load_u32(header + 16, std::endian::little);
    entry.compressed_size = load_u32(header + 20, std::endian::little);
    entry.uncompressed_size = load_u32(header + 24, std::endian::little);
    const std::size_t name_length = load_u16(header + 28, std::endian::little);
    const std::size_t extra_length = load_u16(header + 30, std::endian::little);
    const std::size_t comment_length = load_u16(header + 32, std::endian::little);
    // A value of 0xFFFFFFFF here tells parse_extra_fields to take the real offset from the Zip64
    // field.
    entry.local_header_offset = load_u32(header + 42, std::endian::little);
    const std::size_t total = central_size + name_length + extra_length + comment_length;
    if (at + total > directory.size()) return invalid("Invalid Central Directory header");
    entry.raw_name.assign(reinterpret_cast<const char*>(header + central_size), name_length);
    // The name is first decoded according to the UTF-8 flag; a matching Unicode path field in the
    // extra data can replace it below.
    entry.name =
        (entry.flags & utf8_flag) ? lossy_utf8(entry.raw_name) : decode_cp437(entry.raw_name);
    if (auto st = parse_extra_fields(entry, header + central_size + name_length, extra_length); !st)
      return fail(st.error());
    // Added after the extra fields, so the shift applies to the final 64-bit offset.
    entry.local_header_offset += end.shift;
    entries.push_back(std::move(entry));
    at += total;
  }
  return entries;
}

}  // namespace

// The end offset doubles as the archive size that every later bounds check uses.
Result<std::unique_ptr<ArchiveSource>> file_source(UniqueFd fd) {
  // Finding the end of the archive is its first read; a file that cannot be
  // positioned (a folder on some file systems, a FIFO) fails with the system's reason.
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return fail(last_system_error_text());
  return std::make_unique<ArchiveFileSource>(std::move(fd), static_cast<std::uint64_t>(end));
}

std::unique_ptr<ArchiveSource> memory_source(std::span<const std::uint8_t> bytes) {
  return std::make_unique<ArchiveMemorySource>(bytes);
}

// Each byte becomes one code point, so the output grows only for bytes 0x80 and above, which take
// two or three UTF-8 bytes.
std::string decode_cp437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    append_utf8(out, byte < 0x80 ? byte : cp437_high[byte - 0x80]);
  }
  return out;
}

// Reads the end record, then the directory. The source becomes a shared pointer, which open_entry
// passes to each CompressedInput.
Result<Archive> Archive::open(std::unique_ptr<ArchiveSource> source) {
  auto end = read_end_record(*source);
  if (!end) return fail(end.error());
  auto entries = read_central_directory(*source, *end);
  if (!entries) return fail(entries.error());
  return Archive(std::shared_ptr<const ArchiveSource>(std::move(source)), std::move(*entries));
}

Result<EntryReader> Archive::open_entry(std::size_t index) const {
  // at() throws std::out_of_range for an index past the last entry.
  const Entry& entry = entries_.at(index);
  if (entry.encrypted()) return fail("unsupported Zip archive: Password required to decrypt file");

  std::array<std::uint8_t, local_size> local{};
  auto n = source_->read_at(entry.local_header_offset, local);
  if (!n) return fail(n.error());
  // A short read or a wrong signature means the central offset does not point at a local header.
  if (*n != local.size() || load_u32(local.data(), std::endian::little) != local_signature)
    return invalid("Invalid local file header");
  // The local header carries its own name and extra field lengths at offsets 26 and 28, which may
  // differ from the central copy, so the data offset must be computed from here.
  const std::uint64_t data_offset = entry.local_header_offset + local_size +
                                    load_u16(local.data() + 26, std::endian::little) +
                                    load_u16(local.data() + 28, std::endian::little);

  // The sizes come from the central directory; the local header's copies of them are not read.
  auto decoder =
      make_decoder(entry.method, CompressedInput(source_, data_offset, entry.compressed_size),
                   entry.uncompressed_size);
  if (!decoder) return fail(decoder.error());
  return EntryReader(std::move(*decoder), entry.crc32, entry.uncompressed_size);
}

EntryReader::EntryReader(std::unique_ptr<Decoder> decoder, std::uint32_t crc32, std::uint64_t size)
    : decoder_(std::move(decoder)), expected_crc_(crc32), expected_size_(size) {}
// Defined here, where Decoder is a complete type, since unique_ptr<Decoder> needs the full type to
// move and destroy it.
EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

Result<std::size_t> EntryReader::read(std::span<std::uint8_t> out) {
  // After a verified end, every call returns 0 again without touching the decoder.
  if (done_ || out.empty()) return 0;
  // Never ask for more than the record announces: a stream that runs longer is as
  // wrong as one that differs, and must not fill the disk first.
  const std::uint64_t left = expected_size_ - produced_;
  // When nothing is left it still asks for one byte, so extra output is caught. With 10 of 10
  // bytes produced, a decoder that returns 0 ends the entry after the CRC check, while one that
  // returns 1 makes the total 11 and fails.
  const auto want =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left == 0 ? 1 : left));
  auto n = decoder_->read(out.first(want));
  if (!n) return fail(n.error());
  if (*n == 0 || produced_ + *n > expected_size_) {
    // The end of the stream passes only with exactly the recorded size and a matching CRC; a short
    // stream, an overrun and a CRC mismatch all fail with the same message.
    if (*n != 0 || produced_ != expected_size_ || crc_ != expected_crc_)
      return fail("Invalid checksum");
    done_ = true;
    return 0;
  }
  // The CRC starts at 0, zlib's initial value, and is extended only with bytes that passed the
  // size check.
  crc_ = static_cast<std::uint32_t>(::crc32_z(crc_, out.data(), *n));
  produced_ += *n;
  return *n;
}

}  // namespace dederu::sources::zip
