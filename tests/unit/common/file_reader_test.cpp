#include "common/file_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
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

INSTANTIATE_TEST_SUITE_P(Sizes, ReadToEnd,
                         testing::Values(Sized{0}, Sized{1}, Sized{8191}, Sized{8192}, Sized{8193},
                                         Sized{3 * 8192 + 17}));

TEST(ReadFull, at_an_offset_reads_up_to_the_end_and_leaves_the_position_alone) {
  testing_support::TempDir dir;
  std::ofstream(dir / "f", std::ios::binary) << pattern(100);
  const UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  std::array<std::uint8_t, 40> out{};
  const auto got = read_full(fd.get(), out, 90);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 10u);  // short only because the file ends
  EXPECT_EQ(std::string(out.begin(), out.begin() + 10), pattern(100).substr(90));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

// A pipe hands its bytes over in pieces; only its end makes a read short.
TEST(ReadFull, gathers_pieces_until_full_or_the_end) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  std::thread writer([fd = ends[1]] {
    for (const char* piece : {"abc", "defg", "h"}) {
      (void)write_all(fd, piece, std::char_traits<char>::length(piece));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::close(fd);
  });
  std::array<std::uint8_t, 5> first{};
  std::array<std::uint8_t, 5> rest{};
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
  const auto got = read_full(-1, out);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace dederu
