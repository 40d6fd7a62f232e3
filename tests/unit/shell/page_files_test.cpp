/*
 * Tests PageFiles, which opens a scanned file when open gets its path and hands that opened file
 * over once when take gets the returned token. Because the file is opened at open time, swapping
 * the path afterwards does not change what take returns. Links, FIFOs, folders and missing paths
 * are refused at open with the system's error text, and the open does not block. The number of
 * pending files is bounded, and the oldest token is forgotten first.
 */
#include "shell/page_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace dederu::shell {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

// Reads through the descriptor the file was opened with, not through its path, so the result shows
// what was actually opened; a read error comes back as text that matches no expected content.
std::string bytes_of(RegularFile& file) {
  auto content = read_to_end(file.fd.get());
  return content ? *content : "read failed: " + content.error();
}

TEST(PageFiles, hands_the_page_the_file_it_names_once) {
  TempDir dir;
  write_file(dir / "IM1", "image");
  PageFiles files;
  const auto token = files.open((dir / "IM1").string());
  ASSERT_TRUE(token) << token.error();
  auto file = files.take(*token);
  ASSERT_TRUE(file.has_value());
  // The stat taken at open matches the five bytes written.
  EXPECT_EQ(file->info.st_size, 5);
  EXPECT_EQ(bytes_of(*file), "image");
  // A token is spent by its first take; a second take, or an unknown token, yields nothing.
  EXPECT_FALSE(files.take(*token).has_value());
  EXPECT_FALSE(files.take("unknown").has_value());
}

// What may stand in a scanned file's place by the time the page reads it. A FIFO
// would hold the window's main loop until someone writes to it: the open must come
// back at once, so the test waits a bounded time and then frees a hanging open.
struct Swapped {
  // Also the suffix of each instantiated test's name, so it must be usable in a test name.
  const char* name;  // the test's name
  const char* what;
  // Puts the replacement at `at`; the link case points it at `secret`, the settings file that must
  // not reach the page.
  std::function<void(const std::filesystem::path& at, const std::filesystem::path& secret)> make;
  // The exact error text open must return.
  const char* error;
};

class PageFilesRefuse : public testing::TestWithParam<Swapped> {};

TEST_P(PageFilesRefuse, what_is_not_the_regular_file_itself_without_blocking) {
  TempDir dir;
  write_file(dir / "config.json", R"({"backendToken":"secret"})");
  GetParam().make(dir / "IM1", dir / "config.json");
  PageFiles files;
  // The open runs on its own thread, so a blocking open ends in a reported failure after ten
  // seconds instead of hanging the test.
  auto opening = std::async(std::launch::async, [&] { return files.open((dir / "IM1").string()); });
  if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Unblocks an open that waits for a writer, so the test fails instead of hanging.
    const int writer = ::open((dir / "IM1").c_str(), O_WRONLY | O_NONBLOCK);
    // Without a waiting reader the non-blocking write open fails, and there is nothing to close.
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << GetParam().what << ": the open blocked";
  }
  // Waits for the open in every case, including after a hang was reported.
  const auto token = opening.get();
  ASSERT_FALSE(token) << GetParam().what;
  EXPECT_EQ(token.error(), GetParam().error) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PageFilesRefuse,
    testing::Values(
        Swapped{"link", "link to the user's settings file",
                [](auto& at, auto& secret) { std::filesystem::create_symlink(secret, at); },
                "Too many levels of symbolic links (os error 40)"},
        Swapped{"fifo", "fifo", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
                "Invalid argument (os error 22)"},
        Swapped{"folder", "folder", [](auto& at, auto&) { std::filesystem::create_directory(at); },
                "Is a directory (os error 21)"},
        Swapped{"nothing", "nothing", [](auto&, auto&) {},
                "No such file or directory (os error 2)"}),
    [](const testing::TestParamInfo<Swapped>& param) { return std::string(param.param.name); });

// Between open and take, the path is replaced by a link to the settings file; take must still give
// the bytes of the file that was checked.
TEST(PageFiles, serves_the_file_that_was_checked_when_the_path_is_swapped_before_the_fetch) {
  TempDir dir;
  write_file(dir / "IM1", "image");
  write_file(dir / "config.json", R"({"backendToken":"secret"})");
  PageFiles files;
  const auto token = files.open((dir / "IM1").string());
  ASSERT_TRUE(token) << token.error();
  std::filesystem::remove(dir / "IM1");
  std::filesystem::create_symlink(dir / "config.json", dir / "IM1");
  auto file = files.take(*token);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(bytes_of(*file), "image");
}

// Opening once more than max_pending pushes out the first token, while each of the later
// max_pending tokens can still be taken.
TEST(PageFiles, forgets_the_oldest_unfetched_file_beyond_the_limit) {
  TempDir dir;
  write_file(dir / "IM1", "image");
  PageFiles files;
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i <= PageFiles::max_pending; ++i) {
    auto token = files.open((dir / "IM1").string());
    ASSERT_TRUE(token) << token.error();
    tokens.push_back(*token);
  }
  EXPECT_FALSE(files.take(tokens.front()).has_value());
  for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_TRUE(files.take(tokens[i]).has_value());
}

}  // namespace
}  // namespace dederu::shell
