/*
 * Builds ZIP archives byte by byte in memory and checks how Archive opens them, lists their
 * entries, decodes names and reads entry content through open_entry readers. build writes each
 * entry's local header and data, then the central directory, then the end record. A test can
 * therefore set flags, method, stored bytes and recorded CRC apart from the content. read_entry
 * pulls an entry through its reader in fixed-size steps, and failures are compared by their error
 * texts.
 */
#include "sources/zip/zip_archive.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "sources/zip/whole_inflater.hpp"

namespace dederu::sources::zip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One entry as build writes it. name and content decide the recorded name, the uncompressed size
// and the default CRC, while method, flags, raw and crc override what the headers claim or hold,
// so a record can disagree with its stored bytes.
struct TestEntry {
  TestEntry(std::string n, std::string c, std::uint16_t m = 0, std::uint16_t f = 0,
            std::string r = {}, std::optional<std::uint32_t> checksum = std::nullopt)
      : name(std::move(n)),
        content(std::move(c)),
        method(m),
        flags(f),
        raw(std::move(r)),
        crc(checksum) {}
  std::string name;
  std::string content;
  std::uint16_t method;
  std::uint16_t flags;
  std::string raw;  // stored bytes; the content itself when empty
  // When set, this value is recorded in both headers in place of the CRC-32 of content, as the
  // 0xDEADBEEF cases do to force a mismatch.
  std::optional<std::uint32_t> crc;
};

// Writes ZIP's little-endian order: 0x1234 becomes 0x34 then 0x12. The casts drop any bits above
// 16.
void put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
}

// Each entry gets a local header (version 20, zero time and date, no extra field) followed by its
// stored bytes. A matching central record is collected separately and appended after the last
// entry, followed by the end record that points at it.
Bytes build(const std::vector<TestEntry>& entries) {
  Bytes out;
  Bytes central;
  for (const auto& e : entries) {
    const std::string& raw = e.raw.empty() ? e.content : e.raw;
    const auto crc = e.crc.value_or(static_cast<std::uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size()))));
    // The start of this local header, written into the central record so a reader can find the
    // entry.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, e.flags);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0);
    put32(out, crc);
    // The compressed size is the stored bytes' length and the uncompressed size is the content's.
    // A raw that differs in length from content therefore makes the record disagree with what is
    // read.
    put32(out, static_cast<std::uint32_t>(raw.size()));
    put32(out, static_cast<std::uint32_t>(e.content.size()));
    put16(out, static_cast<unsigned>(e.name.size()));
    put16(out, 0);
    put(out, e.name);
    put(out, raw);
    // The four zero 16-bit fields below are extra length, comment length, disk start and internal
    // attributes. The zero 32-bit field is external attributes.
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, e.flags);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(raw.size()));
    put32(central, static_cast<std::uint32_t>(e.content.size()));
    put16(central, static_cast<unsigned>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    put(central, e.name);
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  // The end record holds disk numbers 0, the entry count twice, the directory size and offset, and
  // no comment: 22 bytes in all.
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<unsigned>(entries.size()));
  put16(out, static_cast<unsigned>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  return out;
}

// Asks the reader for up to step bytes at a time until a read returns 0. An error from opening or
// from any read replaces the content, so a checksum failure found only at the end surfaces here.
Result<std::string> read_entry(const Archive& archive, std::size_t index, std::size_t step) {
  auto reader = archive.open_entry(index);
  if (!reader) return fail(reader.error());
  std::string content;
  Bytes buffer(step);
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return content;
    content.append(buffer.begin(), buffer.begin() + static_cast<long>(*n));
  }
}

// Entries keep their central directory order, not name order, and a name ending in a slash is a
// folder. Steps of 1, 7 and 65536 read the 5000-byte entry in pieces smaller and larger than it.
TEST(ZipArchive, entries_come_in_central_directory_order_and_read_back) {
  const Bytes zip =
      build({{"b.txt", "second name first"}, {"a/", ""}, {"a/c.bin", std::string(5000, 'q')}});
  auto archive = Archive::open(memory_source(zip));
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), 3u);
  EXPECT_EQ(archive->entries()[0].name, "b.txt");
  EXPECT_TRUE(archive->entries()[1].is_folder());
  for (const std::size_t step : {1u, 7u, 65536u}) {
    EXPECT_EQ(read_entry(*archive, 0, step).value(), "second name first");
    EXPECT_EQ(read_entry(*archive, 2, step).value(), std::string(5000, 'q'));
  }
}

// open fails on damage in the end record or the central directory. The local header is checked
// only by open_entry, so bad_local opens and then fails there.
TEST(ZipArchive, damaged_archives_give_reader_texts) {
  struct Case {
    const char* label;
    Bytes bytes;
    std::string error;
  };
  Bytes bad_central = build({{"x", "y"}});
  // The end record is 22 bytes and the single central record is 46 fixed bytes plus the one-byte
  // name, so size - 22 - 47 is that record's first byte.
  bad_central[bad_central.size() - 22 - 47] ^= 0xFF;  // central header signature
  Bytes bad_local = build({{"x", "y"}});
  bad_local[0] = 'X';
  const std::vector<Case> cases = {
      {"empty", {}, "invalid Zip archive: Could not find central directory end"},
      {"text", Bytes(1000, 'a'), "invalid Zip archive: Could not find central directory end"},
      {"central", bad_central, "invalid Zip archive: Invalid Central Directory header"},
  };
  for (const auto& c : cases) {
    auto archive = Archive::open(memory_source(c.bytes));
    ASSERT_FALSE(archive) << c.label;
    EXPECT_EQ(archive.error(), c.error) << c.label;
  }
  auto archive = Archive::open(memory_source(bad_local));
  ASSERT_TRUE(archive);
  auto reader = archive->open_entry(0);
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error(), "invalid Zip archive: Invalid local file header");
}

// The aes case has method 99 as well as the encryption flag, yet it reports the password error, so
// the flag is checked before the method.
TEST(ZipArchive, opening_refuses_encrypted_entries_and_unknown_methods) {
  struct Case {
    TestEntry entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"enc", "x", 0, 0x0001}, "unsupported Zip archive: Password required to decrypt file"},
      {{"aes", "x", 99, 0x0001}, "unsupported Zip archive: Password required to decrypt file"},
      {{"shrunk", "x", 1}, "unsupported Zip archive: Compression method not supported"},
      {{"ppmd", "x", 98}, "unsupported Zip archive: Compression method not supported"},
  };
  for (const auto& c : cases) {
    const Bytes zip = build({c.entry});
    auto archive = Archive::open(memory_source(zip));
    ASSERT_TRUE(archive);
    auto reader = archive->open_entry(0);
    ASSERT_FALSE(reader) << c.entry.name;
    EXPECT_EQ(reader.error(), c.error) << c.entry.name;
  }
}

// Stored entries with a wrong recorded CRC, or with stored bytes one short or one long of the
// recorded size, all fail with the same text.
TEST(ZipArchive, content_that_differs_from_its_record_is_an_invalid_checksum) {
  const std::vector<TestEntry> cases = {
      {"crc", "content", 0, 0, "", 0xDEADBEEF},
      {"short", "content", 0, 0, "conten"},
      {"long", "content", 0, 0, "content!"},
  };
  for (const auto& c : cases) {
    const Bytes zip = build({c});
    auto archive = Archive::open(memory_source(zip));
    ASSERT_TRUE(archive);
    auto content = read_entry(*archive, 0, 3);
    ASSERT_FALSE(content) << c.name;
    EXPECT_EQ(content.error(), "Invalid checksum") << c.name;
  }
}

// Entry 0 lacks the 0x0800 flag, so its name is read as code page 437 while raw_name keeps the
// stored bytes. Entry 1 sets the flag and is taken as UTF-8.
TEST(ZipArchive, names_decode_by_utf8_flag_or_code_page_437) {
  const Bytes zip = build({{"\x52\x94ntgen\x81\xE1\xB0", "a"},
                           {"Sch\xC3\xA4"
                            "del",
                            "b", 0, 0x0800}});
  auto archive = Archive::open(memory_source(zip));
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->entries()[0].name, "Röntgenüß░");
  EXPECT_EQ(archive->entries()[0].raw_name, "\x52\x94ntgen\x81\xE1\xB0");
  EXPECT_EQ(archive->entries()[1].name, "Schädel");
  EXPECT_EQ(decode_cp437("\x80\xFF\x7F"), "Ç\u00A0\x7F");
}

// A raw deflate stream of `content`, as a ZIP entry holds it.
std::string deflated(const std::string& content) {
  z_stream stream{};
  // Negative window bits give a raw deflate stream with no zlib header or trailer.
  EXPECT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound covers the whole input, so a single deflate call with Z_FINISH reaches Z_STREAM_END.
  std::string out(deflateBound(&stream, content.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// What reading an entry came to, short enough to read in a failed expectation.
std::string outcome(const Result<std::string>& read) {
  if (!read) return "failed: " + read.error();
  // Reduces a body to its length and CRC so that a mismatch prints one short line.
  const auto crc =
      ::crc32(0, reinterpret_cast<const Bytef*>(read->data()), static_cast<uInt>(read->size()));
  return "read " + std::to_string(read->size()) + " bytes of CRC " + std::to_string(crc);
}

// Entries up to whole_inflate_limit are inflated in one piece, larger ones stream; a
// damaged entry of either kind reads as it always did through zlib's streaming inflater.
TEST(ZipArchive, deflated_entries_read_alike_in_one_piece_and_streaming) {
  constexpr std::uint16_t deflate = 8;
  // The second size is past whole_inflate_limit, so that entry takes the streaming path.
  for (const std::size_t size : {std::size_t{1000}, std::size_t{whole_inflate_limit + 1000}}) {
    std::string content(size, '\0');
    // Bytes that vary with position, all below 251. For example, i = 3 gives (21 + 1) % 251 = 22.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7 + i / 3) % 251);
    const std::string raw = deflated(content);
    std::string corrupt = raw;
    // Bits 1 and 2 of the first byte hold the first block's type, and setting both makes it 3.
    corrupt[0] = static_cast<char>(corrupt[0] | 0x06);  // the reserved block type
    struct Case {
      const char* label;
      TestEntry entry;
      Result<std::string> expected;
    };
    // The longer and shorter cases inflate to one byte more or less than the record says, and cut
    // ends the stream halfway. All of these read as checksum failures, while garbage after a
    // complete stream is ignored.
    const std::vector<Case> cases = {
        {"sound", {"a", content, deflate, 0, raw}, content},
        {"bytes after the stream", {"a", content, deflate, 0, raw + "garbage"}, content},
        {"corrupt", {"a", content, deflate, 0, corrupt}, fail("corrupt deflate stream")},
        {"longer than recorded",
         {"a", content.substr(0, size - 1), deflate, 0, raw},
         fail("Invalid checksum")},
        {"shorter than recorded",
         {"a", content, deflate, 0, deflated(content.substr(0, size - 1))},
         fail("Invalid checksum")},
        {"cut",
         {"a", content, deflate, 0, raw.substr(0, raw.size() / 2)},
         fail("Invalid checksum")},
        {"other checksum", {"a", content, deflate, 0, raw, 0xDEADBEEF}, fail("Invalid checksum")},
    };
    for (const auto& c : cases) {
      const Bytes zip = build({c.entry});
      auto archive = Archive::open(memory_source(zip));
      ASSERT_TRUE(archive);
      for (const std::size_t step : {std::size_t{4096}, std::size_t{128 * 1024}}) {
        EXPECT_EQ(outcome(read_entry(*archive, 0, step)), outcome(c.expected))
            << c.label << ", " << size;
      }
    }
  }
}

}  // namespace
}  // namespace dederu::sources::zip
