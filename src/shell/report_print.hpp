#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace dederu::shell {

// Printing what the page shows (its print style sheet lays it out for A4). Both run on
// the main loop, which alone talks to WebKit and GTK.

// The system's print dialog for the view; `done` learns whether it printed.
void print_view(GtkWindow* window, WebKitWebView* view, std::function<void(Status)> done);

// Asks where to keep a PDF of the view (`suggested` as the name offered) and writes it
// there without a print dialog: WebKit prints into a private temporary folder, and the
// file is put into place from there as every file of the program is. `done` gets the
// path written, or nothing when the user cancelled.
void save_view_pdf(GtkWindow* window, WebKitWebView* view, const std::string& suggested,
                   std::function<void(Result<std::optional<std::string>>)> done);

}  // namespace dederu::shell
