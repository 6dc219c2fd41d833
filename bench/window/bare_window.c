// The reference for the start-up benchmark: the least a GTK 3 + WebKitGTK 4.1 window needs to
// load one page from its own URI scheme and answer script messages. The page is the HTML file
// named on the command line, served as bare://app/; it may post "exit" to end the process, any
// other message is answered with "ready".
//
//   bare_window PAGE.html
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gchar* page_text;
static gsize page_size;

static void serve_page(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  GInputStream* stream = g_memory_input_stream_new_from_data(page_text, (gssize)page_size, NULL);
  webkit_uri_scheme_request_finish(request, stream, (gint64)page_size, "text/html");
  g_object_unref(stream);
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer unused) {
  (void)manager;
  (void)unused;
  gchar* text = jsc_value_to_string(value);
  if (g_strcmp0(text, "exit") == 0) gtk_main_quit();
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "ready");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(text);
  return TRUE;
}

int main(int argc, char** argv) {
  if (argc != 2 || !g_file_get_contents(argv[1], &page_text, &page_size, NULL)) {
    g_printerr("usage: bare_window PAGE.html\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bare", serve_page, NULL, NULL);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", NULL);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message),
                   NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 760);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://app/");
  gtk_main();
  g_free(page_text);
  return 0;
}
