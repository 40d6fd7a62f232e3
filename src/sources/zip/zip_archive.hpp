#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/file_writer.hpp"
#include "common/result.hpp"

namespace dederu::sources::zip {

// Where the archive's bytes come from: a file for extraction, memory for tests and
// fuzzing. Reads are positional so entries can be opened in any order.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  virtual std::uint64_t size() const = 0;
  // Reads up to out.size() bytes at `offset`; fewer only at the end of the source.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// Fails with the system's reason when the file cannot be positioned at its end.
Result<std::unique_ptr<ArchiveSource>> file_source(UniqueFd fd);
// Keeps a view of `bytes`, which must outlive the source.
std::unique_ptr<ArchiveSource> memory_source(std::span<const std::uint8_t> bytes);

// Compression method numbers as the central directory records them.
namespace method {
inline constexpr std::uint16_t stored = 0;
inline constexpr std::uint16_t deflate = 8;
inline constexpr std::uint16_t deflate64 = 9;
inline constexpr std::uint16_t bzip2 = 12;
inline constexpr std::uint16_t lzma = 14;
inline constexpr std::uint16_t zstandard = 93;
inline constexpr std::uint16_t xz = 95;
}  // namespace method

// One entry as the central directory records it.
struct Entry {
  std::string name;      // decoded: UTF-8 by flag or Unicode path field, else code page 437
  std::string raw_name;  // the bytes stored in the central directory
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;

  bool encrypted() const { return (flags & 0x0001) != 0; }
  bool is_folder() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

class EntryReader;

class Archive {
 public:
  // Reads the central directory; fails with "invalid Zip archive: ..." when the
  // bytes are not a readable archive.
  static Result<Archive> open(std::unique_ptr<ArchiveSource> source);

  const std::vector<Entry>& entries() const { return entries_; }

  // Opens entry `index` for reading without a password. Encrypted entries and
  // unknown methods fail with "unsupported Zip archive: ...".
  Result<EntryReader> open_entry(std::size_t index) const;

 private:
  Archive(std::shared_ptr<const ArchiveSource> source, std::vector<Entry> entries)
      : source_(std::move(source)), entries_(std::move(entries)) {}

  std::shared_ptr<const ArchiveSource> source_;
  std::vector<Entry> entries_;
};

class Decoder;

// Streams one entry's decompressed content. The checksum is verified when the last
// byte has been delivered: read() returns 0 only after a successful check, and
// fails with "Invalid checksum" when content or length differ from the record.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  Result<std::size_t> read(std::span<std::uint8_t> out);

 private:
  friend class Archive;
  EntryReader(std::unique_ptr<Decoder> decoder, std::uint32_t crc32, std::uint64_t size);

  std::unique_ptr<Decoder> decoder_;
  std::uint32_t expected_crc_ = 0;
  std::uint64_t expected_size_ = 0;
  std::uint32_t crc_ = 0;
  std::uint64_t produced_ = 0;
  bool done_ = false;
};

// Decodes a code page 437 name to UTF-8.
std::string decode_cp437(std::string_view bytes);

}  // namespace dederu::sources::zip
