#include "main/commands/commands.hpp"

namespace dederu::commands {

void register_web_commands(CommandTable& /*table*/) {}

}  // namespace dederu::commands
