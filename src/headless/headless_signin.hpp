#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dederu::headless {

struct SigninArgs {
  std::optional<std::string> email;
  std::optional<std::string> password;
  std::string url;
  std::vector<std::string> study_uids;
};

// Signs in to the portal, has it create an access token for the studies and prints
// the token on `out`. Returns the process exit status (0 or 1); failures are one line
// on `err`.
int run_headless_signin(const SigninArgs& args, std::ostream& out, std::ostream& err);

}  // namespace dederu::headless
