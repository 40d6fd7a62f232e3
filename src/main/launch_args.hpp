#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dederu {

// The start-up arguments the page may ask for: the study UIDs given together with
// --gui, in command-line order, or nothing.
struct LaunchArgs {
  std::optional<std::vector<std::string>> studyuid;
};

}  // namespace dederu
