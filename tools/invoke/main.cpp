// tarvolin-invoke COMMAND [ARGS_JSON]: runs one command of the command table exactly
// as the page would call it and prints one line of JSON:
//   {"ok":true,"value":RESULT} or {"ok":false,"error":"TEXT"}
// ARGS_JSON "-" reads the argument object from standard input.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "main/commands/commands.hpp"

namespace {

int usage(const std::string& problem) {
  std::cerr << "tarvolin-invoke: " << problem << "\nUsage: tarvolin-invoke COMMAND [ARGS_JSON|-]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using dederu::json::Json;
  if (argc < 2 || argc > 3) return usage("expected a command and at most one argument object");
  const std::string command = argv[1];
  std::string text = argc == 3 ? argv[2] : "{}";
  if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), {});

  Json args = Json::parse(text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return usage("ARGS_JSON must be a JSON object");
  }
  const auto table = dederu::commands::build_command_table({});
  auto result = table.call(command, args);

  Json answer = Json::object();
  answer["ok"] = result.has_value();
  if (result) {
    answer["value"] = std::move(*result);
  } else {
    answer["error"] = result.error();
  }
  // Replace rather than throw on invalid UTF-8 in a result: the line is always printed.
  std::string line = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    return 1;
  }
#if !defined(__SANITIZE_ADDRESS__)
  // A large result (a scan of a whole medium) takes as long to free as to print;
  // the process ends here anyway, so leave that to the operating system. Sanitizer
  // builds take the normal path so that leak checking still sees everything.
  std::_Exit(0);
#endif
  return 0;
}
