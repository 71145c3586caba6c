// The demo game client that the demo distribution server ships as "Kestrune.exe". It
// proves that it was started: a line in "demo-client.log" in its working folder (the
// client folder) and, when a display is there, a small window naming the installed
// version (read from the archive's "NOTES.txt" beside it).

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// "Kestrune demo client, version 1.2.0" → "1.2.0"; "?" without the notes file.
std::string installedVersion() {
    std::ifstream notes("NOTES.txt");
    std::string line;
    std::getline(notes, line);
    const auto at = line.rfind("version ");
    return at == std::string::npos ? "?" : line.substr(at + 8);
}

constexpr const char* kStyle = R"(
window { background: #0b1626; }
label { color: #e3f2fd; }
.title { color: #f0c040; font-size: 22px; font-weight: bold; }
.detail { color: #78909c; }
)";

}  // namespace

int main(int argc, char** argv) {
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    const std::string version = installedVersion();
    std::string line = "started pid=" + std::to_string(::getpid()) + " cwd=" + cwd +
                       " args=" + std::to_string(argc - 1) + " version=" + version;
    // Whether the launcher left our standard streams on the null device.
    char target[4096] = {};
    const ssize_t length = ::readlink("/proc/self/fd/1", target, sizeof target - 1);
    line += std::string(" stdout=") + (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?");
    if (FILE* log = std::fopen("demo-client.log", "a")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }

    if (!gtk_init_check(&argc, &argv)) return 0;
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kStyle, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Kestrune (demo client)");
    gtk_window_set_default_size(GTK_WINDOW(window), 380, 160);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(box), 20);
    GtkWidget* title = gtk_label_new("Kestrune");
    gtk_style_context_add_class(gtk_widget_get_style_context(title), "title");
    const std::string running = "The demo client " + version + " is running.";
    GtkWidget* detail = gtk_label_new(running.c_str());
    GtkWidget* hint = gtk_label_new("Close this window to quit.");
    gtk_style_context_add_class(gtk_widget_get_style_context(hint), "detail");
    for (GtkWidget* child : {title, detail, hint}) gtk_box_pack_start(GTK_BOX(box), child, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
