#include "shell/window.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include "page_resources.h"
}
#include "shell/bridge.hpp"
#include "shell/host_request.hpp"
#include "shell/page_scheme.hpp"

namespace dederu::shell {

namespace {

constexpr const char* application_id = "de.tarvolin.Dederu";
constexpr const char* window_title = "Tarvolin Dederu";
constexpr int window_width = 960;
constexpr int window_height = 680;
// How long closing waits for a cancelled import to stop: the longest a C-STORE in
// flight can take to finish (connect 10 s, answer 60 s) and a little more.
constexpr guint close_bound_seconds = 75;
constexpr gint keep_running_response = 1;
constexpr gint cancel_and_quit_response = 2;

// Test mode: lets WebKitWebDriver drive the real window. The command line stays
// as it is; the driver's environment reaches the program.
bool automation_requested() {
  const char* value = std::getenv("TARVOLIN_AUTOMATION");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

struct Shell {
  Shell(const commands::CommandTable& table, bool automation_mode)
      : automation(automation_mode), bridge(table, scheme) {}

  bool automation;
  PageScheme scheme;
  Bridge bridge;
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool view_handed_to_driver = false;
  GtkWidget* close_question = nullptr;
  bool closing = false;
  std::string failure;
};

void close_now(Shell& shell) {
  if (shell.window != nullptr) gtk_widget_destroy(shell.window);
}

void on_close_answer(GtkDialog* dialog, gint response, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  shell->close_question = nullptr;
  if (response != cancel_and_quit_response || shell->closing) return;
  shell->closing = true;
  // A stalled peer must not keep the program alive: the store's own time-outs end
  // the file in flight well within the bound.
  g_timeout_add_seconds(
      close_bound_seconds,
      [](gpointer s) -> gboolean {
        close_now(*static_cast<Shell*>(s));
        return G_SOURCE_REMOVE;
      },
      shell);
  // Once the page's import has stopped, the window closes as soon as no cancelled
  // call is left running either, so a download has removed its partial file.
  shell->bridge.cancel_all([shell] {
    g_timeout_add(
        100,
        [](gpointer s) -> gboolean {
          auto* sh = static_cast<Shell*>(s);
          if (sh->bridge.jobs_running()) return G_SOURCE_CONTINUE;
          close_now(*sh);
          return G_SOURCE_REMOVE;
        },
        shell);
  });
}

// Closing the window while an import runs asks first; without one it closes at once.
gboolean on_delete(GtkWidget* /*window*/, GdkEvent* /*event*/, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->closing) return TRUE;
  if (!shell->bridge.import_running()) return FALSE;
  if (shell->close_question != nullptr) {
    gtk_window_present(GTK_WINDOW(shell->close_question));
    return TRUE;
  }
  GtkWidget* dialog = gtk_message_dialog_new(
      GTK_WINDOW(shell->window),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", "Ein Import läuft noch. Jetzt beenden?");
  gtk_window_set_title(GTK_WINDOW(dialog), "Import läuft");
  // The underlines are keyboard mnemonics (Alt+W, Alt+A); they do not show in the labels.
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Weiterlaufen lassen", keep_running_response,
                         "_Abbrechen und beenden", cancel_and_quit_response, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), keep_running_response);
  g_signal_connect(dialog, "response", G_CALLBACK(&on_close_answer), shell);
  shell->close_question = dialog;
  gtk_widget_show_all(dialog);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*data*/) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  // Sub-frames included: no other page may ever run inside the view.
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri == nullptr || !navigation_allowed(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The page is an application, not a document: its menu keeps the editing entries
// (cut, copy, paste, spelling) and drops navigation, reloading and opening links,
// which would throw away a running import's state.
gboolean on_context_menu(WebKitWebView* /*view*/, WebKitContextMenu* menu, GdkEvent* /*event*/,
                         WebKitHitTestResult* /*hit*/, gpointer /*data*/) {
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        dropped.push_back(item);
        break;
      default:
        break;
    }
  }
  for (WebKitContextMenuItem* item : dropped) webkit_context_menu_remove(menu, item);
  // Without any entry but separators, no menu is shown at all.
  bool only_separators = true;
  for (GList* it = webkit_context_menu_get_items(menu); it != nullptr; it = it->next) {
    if (!webkit_context_menu_item_is_separator(WEBKIT_CONTEXT_MENU_ITEM(it->data))) {
      only_separators = false;
    }
  }
  return only_separators ? TRUE : FALSE;
}

void on_web_process_terminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  shell->failure = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                       ? "the web view's process exceeded its memory limit"
                       : "the web view's process crashed";
  g_application_quit(G_APPLICATION(shell->app));
}

void on_view_close(WebKitWebView* /*view*/, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window != nullptr) gtk_widget_destroy(shell->window);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession* /*session*/, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // The one window's view serves the driver's first browsing context; there are no others.
  if (shell->view_handed_to_driver || shell->view == nullptr) return nullptr;
  shell->view_handed_to_driver = true;
  return shell->view;
}

void on_automation_started(WebKitWebContext* /*context*/, WebKitAutomationSession* session,
                           gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "tarvolin-dederu");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&on_create_web_view), data);
}

// The compiled-in icon is 512 x 512; X11 carries window icons in one property whose
// size a 512 x 512 image alone exceeds, so the window gets the usual smaller sizes,
// scaled from it (the menu entry uses the full-size file).
void set_icon(GtkWindow* window) {
  const std::string resource = fmt::format("{}/icon.png", resource_root);
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource(resource.c_str(), nullptr);
  if (icon == nullptr) return;
  GList* icons = nullptr;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    icons = g_list_append(icons, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_HYPER));
  }
  gtk_window_set_icon_list(window, icons);
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
  g_object_unref(icon);
}

// A form page needs no GPU, media or back-forward cache: leaving them out keeps the web
// process small and its start quick, and spares it the desktop's GL drivers.
void configure_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

void create_window(Shell& shell) {
  // The scheme and the bridge must exist before the first view does.
  shell.context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(shell.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  shell.scheme.register_on(shell.context);
  if (shell.automation) {
    webkit_web_context_set_automation_allowed(shell.context, TRUE);
    g_signal_connect(shell.context, "automation-started", G_CALLBACK(&on_automation_started),
                     &shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  shell.bridge.attach(content);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context, "user-content-manager", content,
      "is-controlled-by-automation", shell.automation ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  configure_settings(webkit_web_view_get_settings(shell.view));
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(&on_decide_policy), &shell);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated),
                   &shell);
  g_signal_connect(shell.view, "close", G_CALLBACK(&on_view_close), &shell);
  g_signal_connect(shell.view, "context-menu", G_CALLBACK(&on_context_menu), nullptr);

  shell.window = gtk_application_window_new(shell.app);
  gtk_widget_set_name(shell.window, "main");
  gtk_window_set_title(GTK_WINDOW(shell.window), window_title);
  gtk_window_set_default_size(GTK_WINDOW(shell.window), window_width, window_height);
  set_icon(GTK_WINDOW(shell.window));
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(&on_delete), &shell);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     s->window = nullptr;
                     s->view = nullptr;
                   }),
                   &shell);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  shell.bridge.set_view(GTK_WINDOW(shell.window), shell.view);

  webkit_web_view_load_uri(shell.view, std::string(page_start).c_str());
  gtk_widget_show_all(shell.window);
  gtk_widget_grab_focus(GTK_WIDGET(shell.view));
}

void on_activate(GtkApplication* /*app*/, gpointer data) {
  create_window(*static_cast<Shell*>(data));
}

}  // namespace

Status run_window(const commands::CommandTable& table) {
  // The command line is already parsed; GTK gets none of it. Initialising here, and
  // not inside the application, turns a missing display into an error we report.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return fail(fmt::format("failed to initialize GTK: cannot open display {}",
                            display != nullptr ? display : "(DISPLAY is not set)"));
  }
  dederu_page_register_resource();

  auto shell = std::make_unique<Shell>(table, automation_requested());
  // Every start opens a window of its own: handing over to a running instance would
  // end this start at once and drop its study UIDs.
  shell->app = gtk_application_new(application_id, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(shell->app, "activate", G_CALLBACK(&on_activate), shell.get());
  const int status = g_application_run(G_APPLICATION(shell->app), 0, nullptr);

  if (!shell->failure.empty()) return fail(shell->failure);
  if (status != 0) return fail(fmt::format("the application ended with status {}", status));

  // A command still running when the window closes (a long transfer) is abandoned:
  // the user asked the program to end, and waiting for it would keep the process
  // alive without a window.
  if (!shell->bridge.idle()) {
    std::fflush(nullptr);
    std::_Exit(EXIT_SUCCESS);
  }
  shell->bridge.stop();
  g_object_unref(shell->app);
  return {};
}

}  // namespace dederu::shell
