/*
 * Fills one command table by passing it to each module's register function in turn; only the
 * launch module receives the launch arguments.
 */
#include "main/commands/commands.hpp"

namespace dederu::commands {

CommandTable build_command_table(LaunchArgs launch_args) {
  CommandTable table;
  register_launch_commands(table, std::move(launch_args));
  register_config_commands(table);
  register_files_commands(table);
  register_dicom_commands(table);
  register_dicom_find_commands(table);
  register_sources_commands(table);
  register_web_commands(table);
  register_journal_commands(table);
  return table;
}

}  // namespace dederu::commands
