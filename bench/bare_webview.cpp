// The yardstick for the desktop start-up figures: a bare WebKitGTK window of the
// same size showing one static page that sends one message and gets one reply.
// It prints the monotonic time of that reply, as the corvane probe does.

#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Bare</title></head>
<body><h1>Bare</h1><p id="s">waiting</p><script>
window.webkit.messageHandlers.bare.postMessage(JSON.stringify({cmd: "app_version", args: {}}))
  .then((text) => { document.getElementById("s").textContent = text; });
requestAnimationFrame(() => {
  performance.mark("bare-first-render");
  const ms = performance.getEntriesByName("bare-first-render")[0].startTime;
  window.webkit.messageHandlers.bare.postMessage(JSON.stringify({cmd: "first_render", args: {ms}}));
});
</script></body></html>)";

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
  // The page's first frame, in milliseconds after its navigation started.
  if (gchar* text = jsc_value_to_string(message)) {
    if (g_str_has_prefix(text, "{\"cmd\":\"first_render\"")) {
      std::fprintf(stderr, "FIRST_RENDER %s\n", text);
      std::fflush(stderr);
    }
    g_free(text);
  }
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), "{\"ok\":true,\"value\":\"2.1.1\"}");
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  static bool first = true;
  if (first) {
    first = false;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::fprintf(stderr, "STAMP %lld bare first command answered\n",
                 static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stderr);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 960, 680);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
