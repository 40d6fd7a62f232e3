#include "headless/headless_signin.hpp"

namespace dederu::headless {

int run_headless_signin(const SigninArgs& args, std::ostream& /*out*/, std::ostream& err) {
  if (!args.email || !args.password) {
    err << "Error: --email and --password are required for headless mode.\n";
    return 1;
  }
  if (args.study_uids.empty()) {
    err << "Error: At least one --studyuid is required.\n";
    return 1;
  }
  err << "Error: headless sign-in is not available in this build.\n";
  return 1;
}

}  // namespace dederu::headless
