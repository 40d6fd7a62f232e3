#include <cstdlib>
#include <iostream>
#include <thread>

#include "dicom/dictionary.hpp"
#include "headless/headless_signin.hpp"
#include "main/command_line.hpp"
#include "main/commands/commands.hpp"
#include "shell/window.hpp"

int main(int argc, char** argv) {
  auto parsed = dederu::parse_command_line(argc, argv);
  if (const auto* exit_now = std::get_if<dederu::ExitNow>(&parsed)) return exit_now->status;
  auto& args = std::get<dederu::Args>(parsed);

  if (dederu::choose_mode(args) == dederu::LaunchMode::headless) {
    return dederu::headless::run_headless_signin({.email = args.email,
                                                  .password = args.password,
                                                  .url = args.url,
                                                  .study_uids = args.studyuid},
                                                 std::cout, std::cerr);
  }

  // The window and its page take a moment to come up; DCMTK's dictionary is read
  // meanwhile, so that the first scan does not wait for it. Joined at the end of main.
  const std::jthread dictionary(dederu::dicom::load_dictionary);

  dederu::LaunchArgs launch_args;
  if (!args.studyuid.empty()) launch_args.studyuid = args.studyuid;
  const auto table = dederu::commands::build_command_table(std::move(launch_args));
  if (auto ran = dederu::shell::run_window(table); !ran) {
    std::cerr << "error while running the application: " << ran.error() << std::endl;
    std::abort();
  }
  return EXIT_SUCCESS;
}
