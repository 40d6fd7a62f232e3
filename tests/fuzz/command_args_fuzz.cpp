// Feeds arbitrary bytes as a message of the page: the bridge reads it, and the
// arguments it carries are decoded for every command of the real table (the named
// one first), exactly as each handler would decode them. No handler runs, so no
// fuzzed path is ever read, written or deleted and nothing reaches the network.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "main/commands/commands.hpp"
#include "shell/host_request.hpp"

namespace commands = dederu::commands;
namespace shell = dederu::shell;

namespace {

const commands::CommandTable& table() {
  static const commands::CommandTable built = commands::build_command_table({});
  return built;
}

void decode_for(const std::string& name, const commands::Json& args) {
  const commands::Command* command = table().find(name);
  if (command == nullptr) return;
  // Every command of the table decodes its own arguments; none may be left unchecked.
  if (!command->decode_args) std::abort();
  (void)command->decode_args(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<std::string> names = table().names();
  auto request =
      shell::parse_host_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  if (const auto* invoke = std::get_if<shell::InvokeRequest>(&*request)) {
    decode_for(invoke->command, invoke->args);
    for (const auto& name : names) decode_for(name, invoke->args);
  } else if (const auto* link = std::get_if<shell::OpenLinkRequest>(&*request)) {
    (void)shell::link_allowed(link->url);
  }
  return 0;
}
