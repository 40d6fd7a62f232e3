#pragma once

#include "main/command_table.hpp"
#include "main/launch_args.hpp"

namespace dederu::commands {

// The one table of commands the page may call, each module adding its own.
CommandTable build_command_table(LaunchArgs launch_args);

void register_launch_commands(CommandTable& table, LaunchArgs launch_args);
void register_config_commands(CommandTable& table);
void register_files_commands(CommandTable& table);
void register_dicom_commands(CommandTable& table);
void register_dicom_find_commands(CommandTable& table);
void register_sources_commands(CommandTable& table);
void register_web_commands(CommandTable& table);
void register_journal_commands(CommandTable& table);

// Runs this process starts or resumes are held by the process that called it, not by
// itself: for a companion that runs one command and ends, called again and again by the
// same script (or the page-test harness, which stands for one window).
void journal_runs_held_by_caller();

}  // namespace dederu::commands
