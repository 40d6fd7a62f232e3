#include "shell/window.hpp"

namespace dederu::shell {

// Builds without GTK (the sanitizer build) have no window.
Status run_window(const commands::CommandTable& /*table*/) {
  return fail("this build of tarvolin-dederu has no window support");
}

}  // namespace dederu::shell
