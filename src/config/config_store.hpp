#pragma once

#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "config/desktop_config.hpp"

namespace dederu::config {

// The user's home folder: HOME when set, else the user database's entry; nothing when
// neither names one.
std::optional<std::filesystem::path> home_folder();

// The user's data folder by the XDG rules: XDG_DATA_HOME when absolute, else
// $HOME/.local/share (HOME from the user database when unset), else ".".
std::filesystem::path data_folder();

// The full path of config.json in the program's settings folder, creating that folder
// (0700, as every missing parent) on the way. A failure to create it is left for the
// following read or write to report.
std::filesystem::path config_path();

// The stored settings; all fields null when there is no file yet.
Result<DesktopConfig> load_config();

// Replaces the stored settings through the shared file writer, beside config.json (beside
// the file it links to, when it is a link), so a failed write leaves the previous
// settings intact. The file is written 0600 and the settings folder made 0700, whatever
// their bits were before: the settings hold the portal token. A settings folder whose
// bits cannot be set fails the save with the system error text.
Status save_config(const DesktopConfig& config);

// The exact file content: pretty-printed, two-space indent, no final newline.
std::string serialise_config(const DesktopConfig& config);

// Parses file content; errors name line and column.
Result<DesktopConfig> parse_config(std::string_view text);

}  // namespace dederu::config
