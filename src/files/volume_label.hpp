#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dederu::files {

// The label of the file system a folder lies on, as the system knows it (udev's
// /dev/disk/by-label names); none when it has none or the folder is on no block device.
// The label is the medium's own: it is only ever shown, decoded and as valid UTF-8.
std::optional<std::string> volume_label(const std::filesystem::path& folder);

// The same from a given mount table (/proc/self/mountinfo's text) and label folder,
// for tests.
std::optional<std::string> volume_label_in(const std::filesystem::path& folder,
                                           std::string_view mountinfo,
                                           const std::filesystem::path& by_label);

}  // namespace dederu::files
