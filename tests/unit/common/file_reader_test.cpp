/*
 * Tests the POSIX reading helpers. read_to_end drains a descriptor into a string. read_full fills
 * a buffer from a descriptor, optionally from an offset without moving the file position, and
 * comes back short only at end of input. open_regular_file opens a path only when the path is
 * itself a regular file. A failure comes back as the system's description followed by "(os error
 * N)", and the tests compare that text word for word.
 */
#include "common/file_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "common/file_writer.hpp"
#include "support/temp_dir.hpp"

namespace dederu {
namespace {

// Repeats a to z, so a missing, doubled or misplaced piece changes the string; pattern(28) is the
// alphabet followed by "ab".
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

struct Sized {
  std::size_t size;
};

class ReadToEnd : public testing::TestWithParam<Sized> {};

// Around the size of the reader's own buffer, where a loop that stops on a full
// buffer or misses the last piece would show.
TEST_P(ReadToEnd, returns_every_byte_of_the_file) {
  testing_support::TempDir dir;
  const std::string bytes = pattern(GetParam().size);
  std::ofstream(dir / "f", std::ios::binary) << bytes;
  const UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  const auto content = read_to_end(fd.get());
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(*content, bytes);
}

// Sizes 8191, 8192 and 8193 sit one below, at and one above 8192. 3 * 8192 + 17 = 24593 needs
// three full pieces of that size and then 17 bytes, and 0 shows that an empty file reads as an
// empty string.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadToEnd,
                         testing::Values(Sized{0}, Sized{1}, Sized{8191}, Sized{8192}, Sized{8193},
                                         Sized{3 * 8192 + 17}));

TEST(ReadFull, at_an_offset_reads_up_to_the_end_and_leaves_the_position_alone) {
  testing_support::TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << pattern(100);
  const UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  std::array<std::uint8_t, 40> out{};
  // Asks for 40 bytes from offset 90 of a 100-byte file, so only 100 - 90 = 10 bytes exist to
  // read.
  const auto got = read_full(fd.get(), out, 90);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 10u);  // short only because the file ends
  EXPECT_EQ(std::string(out.begin(), out.begin() + 10), pattern(100).substr(90));
  // The offset is still 0, so a read at an offset does not disturb later plain reads on the same
  // descriptor.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

// A pipe hands its bytes over in pieces; only its end makes a read short.
TEST(ReadFull, gathers_pieces_until_full_or_the_end) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  // Writes 8 bytes in three pieces 20 ms apart and then closes its end; the close is what lets the
  // second read see end of input.
  std::thread writer([fd = ends[1]] {
    for (const char* piece : {"abc", "defg", "h"}) {
      (void)write_all(fd, piece, std::char_traits<char>::length(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  });
  std::array<std::uint8_t, 5> first{};
  std::array<std::uint8_t, 5> rest{};
  // The first read takes "abc" and then "de" out of "defg" and stops at 5, leaving "fg". The
  // second gathers "fg" and "h", then meets the closed end and returns 3.
  const auto a = read_full(reader.get(), first);
  const auto b = read_full(reader.get(), rest);
  writer.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, 5u);
  EXPECT_EQ(std::string(first.begin(), first.end()), "abcde");
  EXPECT_EQ(*b, 3u);
  EXPECT_EQ(std::string(rest.begin(), rest.begin() + 3), "fgh");
}

TEST(ReadFull, a_failing_read_gives_the_system_s_text) {
  std::array<std::uint8_t, 4> out{};
  // Descriptor -1 fails at once with error 9.
  const auto got = read_full(-1, out);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Bad file descriptor (os error 9)");
}

// What a scanned path may have been swapped for before it is opened again.
struct SwappedPath {
  const char* what;
  // Builds whatever is to stand at the scanned path; secret is the program's settings file, which
  // a link could point to.
  void (*make)(const std::filesystem::path& at, const std::filesystem::path& secret);
  const char* error;  // empty: opens
};

class OpenRegularFile : public testing::TestWithParam<SwappedPath> {};

TEST_P(OpenRegularFile, refuses_what_is_not_the_regular_file_itself_without_blocking) {
  testing_support::TempDir dir;
  std::ofstream(dir / "config.json", std::ios::binary) << "secret";
  GetParam().make(dir / "IM1", dir / "config.json");
  const auto opened = open_regular_file(dir / "IM1");
  // An empty expected text marks the only case that must open.
  if (*GetParam().error == '\0') {
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(S_ISREG(opened->info.st_mode));
    // The returned descriptor has no O_NONBLOCK flag, so later reads on it block as usual.
    EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(*read_to_end(opened->fd.get()), "image");
  } else {
    ASSERT_FALSE(opened) << GetParam().what;
    EXPECT_EQ(opened.error(), GetParam().error) << GetParam().what;
  }
}

// A link is refused with error 40 instead of being followed to the settings file. A fifo gives
// error 22 instead of hanging in the open, a folder gives 21 and a missing path gives 2.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OpenRegularFile,
    testing::Values(
        SwappedPath{"file", [](auto& at, auto&) { std::ofstream(at, std::ios::binary) << "image"; },
                    ""},
        SwappedPath{"link to the user's own file",
                    [](auto& at, auto& secret) { std::filesystem::create_symlink(secret, at); },
                    "Too many levels of symbolic links (os error 40)"},
        SwappedPath{"fifo", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
                    "Invalid argument (os error 22)"},
        SwappedPath{"folder", [](auto& at, auto&) { std::filesystem::create_directory(at); },
                    "Is a directory (os error 21)"},
        SwappedPath{"nothing", [](auto&, auto&) {}, "No such file or directory (os error 2)"}));

}  // namespace
}  // namespace dederu
