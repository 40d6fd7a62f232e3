#include "main/command_table.hpp"

namespace dederu::commands {

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

const Command* CommandTable::find(std::string_view name) const {
  const auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

Result<Json> CommandTable::call(std::string_view name, const Json& args) const {
  const Command* command = find(name);
  if (command == nullptr) return fail(fmt::format("command {} not found", name));
  // The one place where an escaping exception (a bad allocation, a library throw) is
  // turned into an answer, so no call is ever left without one.
  try {
    return command->handler(args);
  } catch (const std::exception& e) {
    return fail(fmt::format("internal error in command {}: {}", name, e.what()));
  }
}

}  // namespace dederu::commands
