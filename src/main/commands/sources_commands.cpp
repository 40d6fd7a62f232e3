#include "main/commands/commands.hpp"

namespace dederu::commands {

void register_sources_commands(CommandTable& /*table*/) {}

}  // namespace dederu::commands
