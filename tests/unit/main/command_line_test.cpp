/*
 * Checks the command-line parser and the launch-mode choice built on it. parse() prepends a
 * program name and hands a null-terminated argv to parse_command_line. That call returns either
 * parsed Args or an ExitNow carrying an exit status. Usage errors exit with 2 and print usage on
 * stderr, while version and help exit with 0 on stdout. Study UIDs select headless mode unless
 * --gui is also given.
 */
#include "main/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dederu {
namespace {

// words is taken by value so that data() yields writable char pointers that stay valid for the
// call. argc counts the program name but not the trailing nullptr.
std::variant<Args, ExitNow> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "tarvolin-dederu");
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return parse_command_line(static_cast<int>(words.size()), argv.data());
}

struct UsageCase {
  const char* name;
  std::vector<std::string> words;
};

class CommandLineUsageError : public testing::TestWithParam<UsageCase> {};

// stderr is captured around the parse so the usage text can be checked.
TEST_P(CommandLineUsageError, exits_with_status_2) {
  testing::internal::CaptureStderr();
  const auto parsed = parse(GetParam().words);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(std::holds_alternative<ExitNow>(parsed));
  EXPECT_EQ(std::get<ExitNow>(parsed).status, 2);
  EXPECT_NE(err.find("Usage: tarvolin-dederu"), std::string::npos) << err;
}

// Every option except --studyuid may appear only once, and a flag given a value with = is also a
// usage error.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineUsageError,
                         testing::Values(UsageCase{"unknown_option", {"--verbose"}},
                                         UsageCase{"positional_argument", {"extra"}},
                                         UsageCase{"missing_value", {"--url"}},
                                         UsageCase{"gui_twice", {"--gui", "--gui"}},
                                         UsageCase{"url_twice", {"--url", "a", "--url", "b"}},
                                         UsageCase{"email_twice", {"--email", "a", "--email", "b"}},
                                         UsageCase{"password_twice",
                                                   {"--password", "a", "--password", "b"}},
                                         UsageCase{"gui_with_value", {"--gui=yes"}}),
                         [](const auto& test_case) { return test_case.param.name; });

// Repeated --studyuid values keep their order, url falls back to its default, and an omitted
// password stays empty.
TEST(CommandLine, studyuid_repeats_in_order_and_selects_headless_mode) {
  const auto parsed = parse({"--studyuid", "1.2.3", "--email", "a@b.de", "--studyuid", "1.2.4"});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  const auto& args = std::get<Args>(parsed);
  EXPECT_EQ(args.studyuid, (std::vector<std::string>{"1.2.3", "1.2.4"}));
  EXPECT_EQ(args.email, "a@b.de");
  EXPECT_FALSE(args.password);
  EXPECT_EQ(args.url, "http://localhost:8080");
  EXPECT_EQ(choose_mode(args), LaunchMode::headless);
}

TEST(CommandLine, window_mode_without_studyuid_or_with_gui) {
  const auto none = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(none));
  EXPECT_EQ(choose_mode(std::get<Args>(none)), LaunchMode::window);

  // Credentials alone keep window mode; only study UIDs select headless mode.
  const auto credentials_only = parse({"--email", "a", "--password", "b"});
  ASSERT_TRUE(std::holds_alternative<Args>(credentials_only));
  EXPECT_EQ(choose_mode(std::get<Args>(credentials_only)), LaunchMode::window);

  // --gui wins over study UIDs, which are still parsed and kept in order.
  const auto forced = parse({"--gui", "--studyuid", "A", "--studyuid", "B"});
  ASSERT_TRUE(std::holds_alternative<Args>(forced));
  EXPECT_EQ(choose_mode(std::get<Args>(forced)), LaunchMode::window);
  EXPECT_EQ(std::get<Args>(forced).studyuid, (std::vector<std::string>{"A", "B"}));
}

TEST(CommandLine, version_prints_name_and_number_on_stdout) {
  testing::internal::CaptureStdout();
  const auto parsed = parse({"--version"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<ExitNow>(parsed));
  EXPECT_EQ(std::get<ExitNow>(parsed).status, 0);
  EXPECT_EQ(out, "tarvolin-dederu 0.1.0\n");
}

TEST(CommandLine, help_names_the_about_text_and_every_option) {
  testing::internal::CaptureStdout();
  const auto parsed = parse({"-h"});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<ExitNow>(parsed));
  EXPECT_EQ(std::get<ExitNow>(parsed).status, 0);
  for (const char* text : {"Orvandel Desktop", "--studyuid", "--gui", "--email", "--password",
                           "--url", "--version", "--help"}) {
    EXPECT_NE(out.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace dederu
