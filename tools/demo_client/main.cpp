// The demo game client that the demo distribution server ships as "Kestrune.exe". It
// proves that it was started: a line in "demo-client.log" in its working folder (the
// client folder) and, when a display is there, a small window.

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

int main(int argc, char** argv) {
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    std::string line = "started pid=" + std::to_string(::getpid()) + " cwd=" + cwd + " args=" + std::to_string(argc - 1);
    // Whether the launcher left our standard streams on the null device.
    char target[4096] = {};
    const ssize_t length = ::readlink("/proc/self/fd/1", target, sizeof target - 1);
    line += std::string(" stdout=") + (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?");
    if (FILE* log = std::fopen("demo-client.log", "a")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }

    if (!gtk_init_check(&argc, &argv)) return 0;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Kestrune (demo client)");
    gtk_window_set_default_size(GTK_WINDOW(window), 360, 120);
    GtkWidget* label = gtk_label_new("The Kestrune demo client is running.\nClose this window to quit.");
    gtk_container_add(GTK_CONTAINER(window), label);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
