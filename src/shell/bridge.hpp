#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "main/command_table.hpp"
#include "shell/command_pool.hpp"
#include "shell/host_request.hpp"
#include "shell/page_scheme.hpp"

namespace dederu::shell {

// The page's way to the native side: WebKit's script message handler "dederu" with
// a reply. Commands run side by side on the command pool (or on a thread of their own
// where the table says so) and their answers are handed back to the main loop, which
// alone talks to WebKit. Host facilities and cancels run on the main loop.
class Bridge {
 public:
  static constexpr const char* handler_name = "dederu";

  Bridge(const commands::CommandTable& table, PageScheme& scheme);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Connects the handler; must run before the view is created.
  void attach(WebKitUserContentManager* manager);
  void set_view(GtkWindow* window, WebKitWebView* view);

  // True when no command is running or waiting.
  bool idle() const;
  void stop();

  // Whether closing the window should ask first: the page runs an import, or a call
  // that named a job is running.
  bool import_running() const;
  // Whether a call that named a job is still running (a cancelled one ends soon).
  bool jobs_running() const { return table_.jobs_running(); }
  // Cancels every running job and tells the page to stop its import; `on_stopped`
  // runs on the main loop once the page reports that no import runs any more.
  void cancel_all(std::function<void()> on_stopped);

 private:
  struct Call;
  struct CallDeleter {
    void operator()(Call* call) const;
  };
  using CallPtr = std::unique_ptr<Call, CallDeleter>;

  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_command(InvokeRequest request, CallPtr call);
  void pick_path(const PickPathRequest& request, CallPtr call);
  void read_file(const ReadFileRequest& request, CallPtr call);
  void open_link(const OpenLinkRequest& request, CallPtr call);
  void set_import_state(const ImportStateRequest& request, CallPtr call);
  void print_page(const PrintPageRequest& request, CallPtr call);
  // Progress of a call reaches the page as a DOM event "dederu-progress" whose detail
  // is the event object; posted from the call's thread, dispatched on the main loop.
  commands::ProgressSink progress_sink();
  void dispatch_event(const char* type, const std::string& detail_json);

  const commands::CommandTable& table_;
  PageScheme& scheme_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  CommandPool pool_;
  std::atomic<int> own_threads_{0};
  GtkFileChooserNative* chooser_ = nullptr;
  CallPtr chooser_call_;
  bool page_import_running_ = false;
  std::function<void()> on_import_stopped_;
};

}  // namespace dederu::shell
