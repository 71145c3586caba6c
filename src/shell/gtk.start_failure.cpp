// The start's failure told in a GTK dialog (Linux): the launcher has no console, so a
// player who started it from the desktop would otherwise see nothing at all.

#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>

#include "shell/shell.hpp"

namespace kestrune::shell {

namespace {

std::mutex hookLock;
std::function<void(const std::string&, const std::string&)> testHook;

bool hasDisplay() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

}  // namespace

void setStartFailureTestHook(std::function<void(const std::string& title, const std::string& text)> hook) {
    const std::lock_guard lock(hookLock);
    testHook = std::move(hook);
}

void showStartFailure(const StartFailure& failure) {
    // gtk_init_check would try a display that no variable names; without one there is
    // nobody to show a dialog to.
    if (!hasDisplay() || !gtk_init_check(nullptr, nullptr)) return;
    const std::string text = startFailureText(failure);
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), failure.title.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    std::function<void(const std::string&, const std::string&)> hook;
    {
        const std::lock_guard lock(hookLock);
        hook = testHook;
    }
    if (hook) {
        hook(failure.title, text);
    } else {
        (void)gtk_dialog_run(GTK_DIALOG(dialog));
    }
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace kestrune::shell
