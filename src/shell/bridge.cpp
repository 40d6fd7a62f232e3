#include "shell/bridge.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "common/utf8.hpp"

namespace dederu::shell {

// One pending call of the page: the reply WebKit expects and the script context in
// which its answer is built. Answered exactly once, on the main loop, then freed.
struct Bridge::Call {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Result<json::Json> answer = nullptr;

  Call(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~Call() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Successful answers travel as JSON text, which the page parses; failures become
  // the rejection's message, which the page unwraps to the bare text.
  void finish(Result<json::Json> result) {
    if (result) {
      const std::string text =
          result->dump(-1, ' ', false, json::Json::error_handler_t::replace);
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, lossy_utf8(result.error()).c_str());
    }
    delete this;
  }

  // Hands the answer from a worker thread to the main loop. Answers posted in order
  // are delivered in that order.
  void finish_on_main_loop(Result<json::Json> result) {
    answer = std::move(result);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* call = static_cast<Call*>(data);
          call->finish(std::move(call->answer));
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
};

Bridge::Bridge(const commands::CommandTable& table, PageScheme& scheme)
    : table_(table), scheme_(scheme) {}

void Bridge::attach(WebKitUserContentManager* manager) {
  const std::string signal = std::string("script-message-with-reply-received::") + handler_name;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(&on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name,
                                                                         nullptr);
}

void Bridge::set_view(GtkWindow* window, WebKitWebView* view) {
  window_ = window;
  view_ = view;
}

bool Bridge::idle() const {
  return !worker_.busy() && own_threads_.load() == 0;
}

void Bridge::stop() {
  worker_.stop();
}

gboolean Bridge::on_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Bridge*>(self)->handle(value, reply);
  return TRUE;
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto* call = new Call(reply, jsc_value_get_context(value));

  // Every frame of the view can post here, so the view's own address is checked
  // too, beside the navigation policy that keeps other pages out of the view.
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (uri == nullptr || !is_own_page(uri)) {
    call->finish(fail("the bridge answers only the program's own page"));
    return;
  }
  if (!jsc_value_is_string(value)) {
    call->finish(fail("the request is not a JSON text"));
    return;
  }
  gchar* text = jsc_value_to_string(value);
  auto request = parse_host_request(text);
  g_free(text);
  if (!request) {
    call->finish(fail(request.error()));
    return;
  }
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, InvokeRequest>) {
          run_command(std::move(r), call);
        } else if constexpr (std::is_same_v<R, PickFolderRequest>) {
          pick_folder(r, call);
        } else if constexpr (std::is_same_v<R, ReadFileRequest>) {
          read_file(r, call);
        } else {
          open_link(r, call);
        }
      },
      *request);
}

void Bridge::run_command(InvokeRequest request, Call* call) {
  const commands::Command* command = table_.find(request.command);
  if (command != nullptr && command->runs == commands::Runs::own_thread) {
    ++own_threads_;
    const std::string name = request.command;
    try {
      std::thread([this, request = std::move(request), call] {
        call->finish_on_main_loop(table_.call(request.command, request.args));
        --own_threads_;
      }).detach();
    } catch (const std::system_error& e) {
      // No exception may cross back into WebKit; the page learns why nothing ran.
      --own_threads_;
      call->finish(fail(fmt::format("command {} could not be started: {}", name, e.what())));
    }
    return;
  }
  worker_.post([this, request = std::move(request), call] {
    call->finish_on_main_loop(table_.call(request.command, request.args));
  });
}

void Bridge::pick_folder(const PickFolderRequest& request, Call* call) {
  // One chooser at a time: a second request takes over, and the first caller learns
  // that nothing was chosen (a hidden chooser sends no response of its own).
  if (chooser_ != nullptr) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser_));
    g_object_unref(chooser_);
    chooser_ = nullptr;
    std::exchange(chooser_call_, nullptr)->finish(json::Json(nullptr));
  }
  chooser_ = gtk_file_chooser_native_new(request.title.c_str(), window_,
                                         GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser_), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser_), TRUE);
  chooser_call_ = call;
  g_signal_connect(chooser_, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer self) {
                     auto* bridge = static_cast<Bridge*>(self);
                     if (GTK_FILE_CHOOSER_NATIVE(dialog) != bridge->chooser_) return;
                     json::Json chosen = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                         chosen = lossy_utf8(path);
                         g_free(path);
                       }
                     }
                     bridge->chooser_ = nullptr;
                     std::exchange(bridge->chooser_call_, nullptr)->finish(std::move(chosen));
                     g_object_unref(dialog);
                   }),
                   this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser_));
}

void Bridge::read_file(const ReadFileRequest& request, Call* call) {
  auto address = scheme_.serve_file_once(request.path);
  if (!address) {
    call->finish(fail(address.error()));
    return;
  }
  json::Json answer = json::Json::object();
  answer["url"] = *address;
  call->finish(std::move(answer));
}

void Bridge::open_link(const OpenLinkRequest& request, Call* call) {
  if (!link_allowed(request.url)) {
    call->finish(fail("Link not allowed: " + request.url));
    return;
  }
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window_, request.url.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string text = error != nullptr ? error->message : "the link could not be opened";
    if (error != nullptr) g_error_free(error);
    call->finish(fail(std::move(text)));
    return;
  }
  call->finish(json::Json(nullptr));
}

}  // namespace dederu::shell
