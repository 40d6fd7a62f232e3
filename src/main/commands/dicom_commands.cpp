#include "main/commands/commands.hpp"

namespace dederu::commands {

void register_dicom_commands(CommandTable& /*table*/) {}

}  // namespace dederu::commands
