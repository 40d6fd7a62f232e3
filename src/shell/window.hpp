#pragma once

#include "common/result.hpp"
#include "main/command_table.hpp"

namespace dederu::shell {

// Opens the one window with the compiled-in page, answers the page's calls from
// `table` and runs the event loop until the window is closed. The command line is
// parsed before: GTK gets none of it.
Status run_window(const commands::CommandTable& table);

}  // namespace dederu::shell
