#include "shell/bridge.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "common/utf8.hpp"
#include "shell/report_print.hpp"

namespace dederu::shell {

namespace {

// A command that ran this long has handled many files: their records and texts were
// freed, but the allocator keeps the pages of every worker thread's arena. Handed back
// right after its answer, the window's memory stays what it holds now, not what its
// largest call held; the trim takes far less time than such a command.
constexpr auto long_command = std::chrono::milliseconds(20);

// A command's answer with what tells whether it ran long.
struct Ran {
  Result<json::JsonText> answer;
  bool long_running;
};

Ran call_timed(const commands::CommandTable& table, const std::string& command,
               const json::Json& args, const commands::ProgressSink& sink) {
  const auto started = std::chrono::steady_clock::now();
  auto answer = table.call(command, args, sink);
  return {std::move(answer), std::chrono::steady_clock::now() - started >= long_command};
}

// After the answer is on its way: the page goes on while the trim walks the arenas
// (tens of milliseconds once thousands of files were handled).
void give_back_if(bool long_running) {
  if (long_running) malloc_trim(0);
}

}  // namespace

// One pending call of the page: the reply WebKit expects and the script context in
// which its answer is built. Owned by one CallPtr at a time (the handler, the pool's
// queue, the chooser, the main loop's idle source); answered at most once, on the main
// loop. A call dropped unanswered (queued when the pool stopped) releases its
// references with its owner.
struct Bridge::Call {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  Result<json::JsonText> answer = json::JsonText{"null"};

  Call(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~Call() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Successful answers travel as JSON text, which the page parses; failures become
  // the rejection's message, which the page unwraps to the bare text. The call ends
  // with its answer.
  static void finish(CallPtr call, Result<json::JsonText> result) {
    if (result) {
      JSCValue* value = jsc_value_new_string(call->context, result->line.c_str());
      webkit_script_message_reply_return_value(call->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(call->reply,
                                                       lossy_utf8(result.error()).c_str());
    }
  }

  static void finish(CallPtr call, const json::Json& value) {
    finish(std::move(call), json::to_json_text(value));
  }

  // Hands the answer from a pool thread to the main loop, which takes over the call.
  static void finish_on_main_loop(CallPtr call, Result<json::JsonText> result) {
    call->answer = std::move(result);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          CallPtr owned(static_cast<Call*>(data));
          auto posted = std::move(owned->answer);
          finish(std::move(owned), std::move(posted));
          return G_SOURCE_REMOVE;
        },
        call.release(), nullptr);
  }
};

void Bridge::CallDeleter::operator()(Call* call) const {
  delete call;
}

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
  return !pool_.busy() && own_threads_.load() == 0;
}

bool Bridge::import_running() const {
  return page_import_running_ || table_.jobs_running();
}

void Bridge::cancel_all(std::function<void()> on_stopped) {
  table_.cancel_all_jobs();
  if (!page_import_running_) {
    if (on_stopped) on_stopped();
    return;
  }
  on_import_stopped_ = std::move(on_stopped);
  dispatch_event("dederu-cancel-all", "null");
}

void Bridge::set_import_state(const ImportStateRequest& request, CallPtr call) {
  page_import_running_ = request.running;
  Call::finish(std::move(call), commands::Json(nullptr));
  if (!request.running && on_import_stopped_) std::exchange(on_import_stopped_, {})();
}

void Bridge::dispatch_event(const char* type, const std::string& detail_json) {
  if (view_ == nullptr) return;
  const std::string script = fmt::format(
      "window.dispatchEvent(new CustomEvent(\"{}\", {{ detail: {} }}));", type, detail_json);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

commands::ProgressSink Bridge::progress_sink() {
  struct Posted {
    Bridge* bridge;
    std::string detail;
  };
  return [this](const commands::Json& event) {
    // ASCII only, so the text is a valid script literal whatever the names hold.
    auto* posted =
        new Posted{this, event.dump(-1, ' ', true, commands::Json::error_handler_t::replace)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Posted*>(data);
          p->bridge->dispatch_event("dederu-progress", p->detail);
          delete p;
          return G_SOURCE_REMOVE;
        },
        posted, nullptr);
  };
}

void Bridge::stop() {
  pool_.stop();
}

gboolean Bridge::on_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Bridge*>(self)->handle(value, reply);
  return TRUE;
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
  CallPtr call(new Call(reply, jsc_value_get_context(value)));

  // Every frame of the view can post here, so the view's own address is checked
  // too, beside the navigation policy that keeps other pages out of the view.
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (uri == nullptr || !is_own_page(uri)) {
    Call::finish(std::move(call), fail("the bridge answers only the program's own page"));
    return;
  }
  if (!jsc_value_is_string(value)) {
    Call::finish(std::move(call), fail("the request is not a JSON text"));
    return;
  }
  gchar* text = jsc_value_to_string(value);
  auto request = parse_host_request(text);
  g_free(text);
  if (!request) {
    Call::finish(std::move(call), fail(request.error()));
    return;
  }
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, InvokeRequest>) {
          run_command(std::move(r), std::move(call));
        } else if constexpr (std::is_same_v<R, PickPathRequest>) {
          pick_path(r, std::move(call));
        } else if constexpr (std::is_same_v<R, ReadFileRequest>) {
          read_file(r, std::move(call));
        } else if constexpr (std::is_same_v<R, CancelJobRequest>) {
          // Answered here on the main loop, never behind the job it stops.
          table_.cancel_job(r.job_id);
          Call::finish(std::move(call), commands::Json(nullptr));
        } else if constexpr (std::is_same_v<R, ImportStateRequest>) {
          set_import_state(r, std::move(call));
        } else if constexpr (std::is_same_v<R, PrintPageRequest>) {
          print_page(r, std::move(call));
        } else {
          open_link(r, std::move(call));
        }
      },
      *request);
}

void Bridge::run_command(InvokeRequest request, CallPtr call) {
  const commands::Command* command = table_.find(request.command);
  if (command != nullptr && command->runs == commands::Runs::own_thread) {
    ++own_threads_;
    const std::string name = request.command;
    // Kept here until the thread has started, so a failed start can still answer.
    Call* pending = call.release();
    try {
      std::thread([this, request = std::move(request), pending, sink = progress_sink()] {
        CallPtr owned(pending);
        auto ran = call_timed(table_, request.command, request.args, sink);
        Call::finish_on_main_loop(std::move(owned), std::move(ran.answer));
        give_back_if(ran.long_running);
        --own_threads_;
      }).detach();
    } catch (const std::system_error& e) {
      // No exception may cross back into WebKit; the page learns why nothing ran.
      --own_threads_;
      Call::finish(CallPtr(pending),
                   fail(fmt::format("command {} could not be started: {}", name, e.what())));
    }
    return;
  }
  pool_.post([this, request = std::move(request), call = std::move(call),
              sink = progress_sink()]() mutable {
    auto ran = call_timed(table_, request.command, request.args, sink);
    Call::finish_on_main_loop(std::move(call), std::move(ran.answer));
    give_back_if(ran.long_running);
  });
}

void Bridge::pick_path(const PickPathRequest& request, CallPtr call) {
  // One chooser at a time: a second request takes over, and the first caller learns
  // that nothing was chosen (a hidden chooser sends no response of its own).
  if (chooser_ != nullptr) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser_));
    g_object_unref(chooser_);
    chooser_ = nullptr;
    Call::finish(std::exchange(chooser_call_, nullptr), json::Json(nullptr));
  }
  chooser_ = gtk_file_chooser_native_new(
      request.title.c_str(), window_,
      request.file ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr,
      nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser_), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser_), TRUE);
  chooser_call_ = std::move(call);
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
                     Call::finish(std::exchange(bridge->chooser_call_, nullptr), chosen);
                     g_object_unref(dialog);
                   }),
                   this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser_));
}

void Bridge::read_file(const ReadFileRequest& request, CallPtr call) {
  auto address = scheme_.serve_file_once(request.path);
  if (!address) {
    Call::finish(std::move(call), fail(address.error()));
    return;
  }
  json::Json answer = json::Json::object();
  answer["url"] = *address;
  Call::finish(std::move(call), answer);
}

void Bridge::open_link(const OpenLinkRequest& request, CallPtr call) {
  if (!link_allowed(request.url)) {
    Call::finish(std::move(call), fail("Link not allowed: " + request.url));
    return;
  }
  GError* error = nullptr;
  if (!gtk_show_uri_on_window(window_, request.url.c_str(), GDK_CURRENT_TIME, &error)) {
    std::string text = error != nullptr ? error->message : "the link could not be opened";
    if (error != nullptr) g_error_free(error);
    Call::finish(std::move(call), fail(std::move(text)));
    return;
  }
  Call::finish(std::move(call), json::Json(nullptr));
}

void Bridge::print_page(const PrintPageRequest& request, CallPtr call) {
  // The call waits in a shared owner: GTK's callbacks take copyable functions.
  auto waiting = std::make_shared<CallPtr>(std::move(call));
  if (!request.pdf) {
    print_view(window_, view_, [waiting](Status printed) {
      if (!printed) {
        Call::finish(std::move(*waiting), fail(std::move(printed.error())));
        return;
      }
      Call::finish(std::move(*waiting), json::Json(nullptr));
    });
    return;
  }
  save_view_pdf(window_, view_, request.name, [waiting](Result<std::optional<std::string>> saved) {
    if (!saved) {
      Call::finish(std::move(*waiting), fail(std::move(saved.error())));
      return;
    }
    Call::finish(std::move(*waiting), *saved ? json::Json(**saved) : json::Json(nullptr));
  });
}

}  // namespace dederu::shell
