// The reference for the idle benchmark: a bare WebKitGTK window of the launcher's size
// (440 x 700, frameless, the same web context settings: sandbox on, ephemeral data) with a
// small static page. What it costs is what any window of this kind costs here; the
// launcher's figures are read against it.
//
//   bare_window        opens the window; prints "ready" on standard output once the page
//                      has loaded and the window is shown

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><meta charset="UTF-8"><title>bare</title>
<style>html, body { margin: 0; height: 100%; background: #0d1933; color: #fff; font: 16px sans-serif; }
body { display: flex; align-items: center; justify-content: center; }</style></head>
<body><p>A bare window</p></body></html>)";

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer window) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    gtk_widget_show(GTK_WIDGET(window));
    std::printf("ready\n");
    std::fflush(stdout);
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(onLoadChanged), window);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare Window");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), 440, 700);
    GdkGeometry hints{};
    hints.min_width = hints.max_width = 440;
    hints.min_height = hints.max_height = 700;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), window);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_html(view, kPage, "about:blank");
    gtk_main();
    g_object_unref(context);
    return 0;
}
