/*
 * Runs run_headless_signin with captured output and error streams and checks the early refusals.
 * Missing credentials, an empty study list and an address without a scheme each end with status 1,
 * no output and a single error line.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "headless/headless_signin.hpp"

namespace dederu::headless {
namespace {

struct SigninRun {
  int status;
  std::string out;
  std::string err;
};

SigninRun run(const SigninArgs& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = run_headless_signin(args, out, err);
  return {status, out.str(), err.str()};
}

// Port 9 on loopback has no listener: a request that got that far would say so.
constexpr const char* unused_portal = "http://127.0.0.1:9";

TEST(HeadlessSignin, missing_credentials_are_refused_before_any_request) {
  // The last case lacks both credentials and studies, yet it gets the credentials text, so that
  // check comes first.
  const SigninArgs cases[] = {
      {.email = std::nullopt, .password = "pw", .url = unused_portal, .study_uids = {"1.2"}},
      {.email = "a@b.de", .password = std::nullopt, .url = unused_portal, .study_uids = {"1.2"}},
      {.email = std::nullopt, .password = std::nullopt, .url = unused_portal, .study_uids = {}},
  };
  for (const auto& args : cases) {
    const SigninRun r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: --email and --password are required for headless mode.\n");
  }
}

TEST(HeadlessSignin, empty_study_list_is_refused_before_any_request) {
  const SigninRun r =
      run({.email = "a@b.de", .password = "pw", .url = unused_portal, .study_uids = {}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: At least one --studyuid is required.\n");
}

// A value without a scheme passes argument checking and fails only when the login request is
// built, and the client's error text is passed on.
TEST(HeadlessSignin, address_without_scheme_fails_the_login_request) {
  const SigninRun r =
      run({.email = "a@b.de", .password = "pw", .url = "portal.example//", .study_uids = {"1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Login request failed: builder error: relative URL without a base\n");
}

}  // namespace
}  // namespace dederu::headless
