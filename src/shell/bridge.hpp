#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

#include "main/command_table.hpp"
#include "shell/host_request.hpp"
#include "shell/page_scheme.hpp"
#include "shell/serial_worker.hpp"

namespace dederu::shell {

// The page's way to the native side: WebKit's script message handler "dederu" with
// a reply. Commands run on the serial worker (or on a thread of their own where the
// table says so) and their answers are handed back to the main loop, which alone
// talks to WebKit. Host facilities run on the main loop.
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

 private:
  struct Call;

  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  void handle(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_command(InvokeRequest request, Call* call);
  void pick_folder(const PickFolderRequest& request, Call* call);
  void read_file(const ReadFileRequest& request, Call* call);
  void open_link(const OpenLinkRequest& request, Call* call);

  const commands::CommandTable& table_;
  PageScheme& scheme_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  SerialWorker worker_;
  std::atomic<int> own_threads_{0};
  GtkFileChooserNative* chooser_ = nullptr;
  Call* chooser_call_ = nullptr;
};

}  // namespace dederu::shell
