/*
 * Prints the web view's page, either through the system print dialog or without a dialog into a
 * PDF placed where the user chose. Both paths build a WebKit print operation with an A4 portrait
 * setup and hand it to watch, which turns the operation's failed or finished signal into one call
 * of a done callback. For a PDF, save_view_pdf first asks for a target in a native save chooser.
 * print_to_pdf then prints to a file in a fresh temporary folder, and place_pdf copies it to the
 * target and removes the folder. Results reach the caller only through the callbacks, from signal
 * handlers.
 */
#include "shell/report_print.hpp"

#include <fmt/format.h>
#include <glib/gstdio.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>

#include "common/file_writer.hpp"
#include "common/utf8.hpp"

namespace dederu::shell {

namespace {

// One print operation under way, with what to do when WebKit reports its end.
struct PrintJob {
  std::function<void(Status)> done;
  bool answered = false;

  void answer(Status status) {
    // answered keeps done to a single call even if both failed and finished reach the job.
    if (answered) return;
    answered = true;
    done(std::move(status));
  }
};

// Connects the operation's end to the job; the operation lives until then, the job as
// long as the operation.
PrintJob* watch(WebKitPrintOperation* operation, std::function<void(Status)> done) {
  // The job is freed by the destroy notify of the finished handler, that is, when that handler is
  // disconnected or the operation goes away, so it lasts as long as the signals that can reach it.
  auto* job = new PrintJob{std::move(done)};
  g_signal_connect(
      operation, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
        static_cast<PrintJob*>(data)->answer(fail(
            error != nullptr ? lossy_utf8(error->message) : std::string("Drucken fehlgeschlagen")));
      }),
      job);
  g_signal_connect_data(
      operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer data) {
        static_cast<PrintJob*>(data)->answer({});
        // Drops the reference taken at webkit_print_operation_new by whoever created the
        // operation.
        g_object_unref(op);
      }),
      job, [](gpointer data, GClosure*) { delete static_cast<PrintJob*>(data); },
      G_CONNECT_DEFAULT);
  return job;
}

// A4 portrait, as the page's print style sheet expects.
GtkPageSetup* a4_setup() {
  GtkPageSetup* setup = gtk_page_setup_new();
  GtkPaperSize* a4 = gtk_paper_size_new(GTK_PAPER_NAME_A4);
  gtk_page_setup_set_paper_size(setup, a4);
  gtk_page_setup_set_orientation(setup, GTK_PAGE_ORIENTATION_PORTRAIT);
  gtk_paper_size_free(a4);
  return setup;
}

// Puts the PDF WebKit wrote in the private folder `temp_dir` at `target`, and removes
// the folder.
Result<std::string> place_pdf(const std::string& temp_dir, const std::filesystem::path& target) {
  const auto written = std::filesystem::path(temp_dir) / "report.pdf";
  gchar* bytes = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  // Starts as a failure and is overwritten on every branch below. The written file and the folder
  // are removed whatever the outcome.
  Result<std::string> out = fail(std::string("PDF nicht geschrieben"));
  if (g_file_get_contents(written.c_str(), &bytes, &size, &error)) {
    const std::span<const std::uint8_t> content(reinterpret_cast<const std::uint8_t*>(bytes), size);
    // Written under the target's file name in the target's folder with mode 0644, replacing an
    // existing file, whose overwrite the chooser has already confirmed.
    auto placed = write_file(target.parent_path(), target.filename().native(), content, 0644,
                             Placement::replace);
    if (placed) {
      out = path_text(*placed);
    } else {
      out = fail(
          fmt::format("PDF nicht gespeichert unter {}: {}", path_text(target), placed.error()));
    }
    g_free(bytes);
  } else {
    out = fail(fmt::format("PDF nicht geschrieben: {}",
                           error != nullptr ? lossy_utf8(error->message) : ""));
    if (error != nullptr) g_error_free(error);
  }
  g_remove(written.c_str());
  g_rmdir(temp_dir.c_str());
  return out;
}

// The outcome has three forms: a path for a saved PDF, an empty optional when no target was
// chosen, or a failure text.
void print_to_pdf(WebKitWebView* view, const std::filesystem::path& target,
                  std::function<void(Result<std::optional<std::string>>)> done) {
  GError* error = nullptr;
  // g_dir_make_tmp replaces XXXXXX with random characters and creates the folder, so each call
  // writes into a folder of its own.
  gchar* temp = g_dir_make_tmp("dederu-report-XXXXXX", &error);
  if (temp == nullptr) {
    done(fail(fmt::format("PDF nicht geschrieben: {}",
                          error != nullptr ? lossy_utf8(error->message) : "")));
    if (error != nullptr) g_error_free(error);
    return;
  }
  const std::string temp_dir = temp;
  g_free(temp);
  gchar* uri =
      g_filename_to_uri((std::filesystem::path(temp_dir) / "report.pdf").c_str(), nullptr, nullptr);
  GtkPrintSettings* settings = gtk_print_settings_new();
  // Printing to a file through these settings lets webkit_print_operation_print write report.pdf
  // into the temporary folder without showing a dialog.
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
  g_free(uri);
  GtkPageSetup* setup = a4_setup();
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  webkit_print_operation_set_print_settings(operation, settings);
  webkit_print_operation_set_page_setup(operation, setup);
  g_object_unref(settings);
  g_object_unref(setup);
  watch(operation, [temp_dir, target, done = std::move(done)](Status printed) {
    if (!printed) {
      g_rmdir(temp_dir.c_str());
      done(fail(fmt::format("PDF nicht geschrieben: {}", printed.error())));
      return;
    }
    auto placed = place_pdf(temp_dir, target);
    if (!placed) {
      done(fail(std::move(placed.error())));
      return;
    }
    done(std::optional<std::string>(std::move(*placed)));
  });
  webkit_print_operation_print(operation);
}

}  // namespace

void print_view(GtkWindow* window, WebKitWebView* view, std::function<void(Status)> done) {
  WebKitPrintOperation* operation = webkit_print_operation_new(view);
  GtkPageSetup* setup = a4_setup();
  webkit_print_operation_set_page_setup(operation, setup);
  g_object_unref(setup);
  auto* job = watch(operation, std::move(done));
  // A cancelled dialog starts no printing, so no end is reported: nothing to wait for.
  if (webkit_print_operation_run_dialog(operation, window) ==
      WEBKIT_PRINT_OPERATION_RESPONSE_CANCEL) {
    // A cancelled dialog still reports success to done, then drops the creation reference. Any
    // other response lets WebKit print and report its end through watch.
    job->answer({});
    g_object_unref(operation);
  }
}

void save_view_pdf(GtkWindow* window, WebKitWebView* view, const std::string& suggested,
                   std::function<void(Result<std::optional<std::string>>)> done) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Importprotokoll als PDF speichern", window,
                                  GTK_FILE_CHOOSER_ACTION_SAVE, "Speichern", "Abbrechen");
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested.c_str());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "PDF");
  gtk_file_filter_add_pattern(filter, "*.pdf");
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  struct Pending {
    WebKitWebView* view;
    std::function<void(Result<std::optional<std::string>>)> done;
  };
  // Pending carries the view and callback through to the chooser's response. The handler takes it
  // into a unique_ptr, so it is freed once the response runs.
  auto* pending = new Pending{view, std::move(done)};
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Pending> owned(static_cast<Pending*>(data));
                     std::optional<std::filesystem::path> target;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         target = std::filesystem::path(path);
                         g_free(path);
                       }
                     }
                     // Drops the chooser's creation reference after its filename has been read.
                     g_object_unref(dialog);
                     if (!target) {
                       // Cancelling or dismissing the chooser, or accepting without a local
                       // filename, gives an empty optional, not a failure.
                       owned->done(std::optional<std::string>{});
                       return;
                     }
                     print_to_pdf(owned->view, *target, std::move(owned->done));
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace dederu::shell
