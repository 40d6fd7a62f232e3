/* The anchor for the start-up benchmark: the smallest GTK 3 + WebKitGTK program that
 * shows a page in a 960 x 680 window and hears from its first script. It prints one
 * line when the page's script message arrives. */
#include <stdio.h>
#include <webkit2/webkit2.h>

static gboolean on_message(WebKitUserContentManager *manager, JSCValue *value,
                           WebKitScriptMessageReply *reply, gpointer data) {
  (void)manager;
  (void)value;
  (void)data;
  puts("first-script");
  fflush(stdout);
  webkit_script_message_reply_return_error_message(reply, "");
  return TRUE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager *content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::anchor", G_CALLBACK(on_message),
                   NULL);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "anchor", NULL);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<!doctype html><p>anchor</p>"
                            "<script>webkit.messageHandlers.anchor.postMessage('x').catch(() => {})</script>",
                            "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
