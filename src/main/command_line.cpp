/*
 * Turns the process arguments into Args with CLI11, or into the status to exit with once help, the
 * version or a usage error has been printed.
 */
#include "main/command_line.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

namespace dederu {

std::variant<Args, ExitNow> parse_command_line(int argc, char** argv) {
  Args args;
  CLI::App app{"Orvandel Desktop", "tarvolin-dederu"};
  app.set_version_flag("-V,--version", "tarvolin-dederu " DEDERU_VERSION);
  app.add_option("--studyuid", args.studyuid)->option_text("STUDYUID")->allow_extra_args(false);
  // These options throw on a repeat through MultiOptionPolicy::Throw, which is caught below as a
  // usage error.
  app.add_flag("--gui", args.gui)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
      ->disable_flag_override();
  app.add_option("--email", args.email)
      ->option_text("EMAIL")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--password", args.password)
      ->option_text("PASSWORD")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--url", args.url)
      ->option_text("URL")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // app.exit prints the help or version text and gives back the status to end with.
    return ExitNow{app.exit(e, std::cout, std::cerr)};
  } catch (const CLI::CallForVersion& e) {
    return ExitNow{app.exit(e, std::cout, std::cerr)};
  } catch (const CLI::ParseError& e) {
    // Any other parse error, such as a repeated --email, prints this usage text and ends with
    // status 2.
    std::cerr << "error: " << e.what() << "\n\nUsage: tarvolin-dederu [OPTIONS]\n\n"
              << "For more information, try '--help'.\n";
    return ExitNow{2};
  }
  return args;
}

}  // namespace dederu
