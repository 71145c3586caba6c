// The window on Linux: GTK 3 and WebKitGTK 4.1.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/path.hpp"
#include "platform/platform.hpp"
#include "shell/bridge.hpp"
#include "shell/call_pool.hpp"
#include "shell/page_calls.hpp"
#include "shell/render_choice.hpp"
#include "shell/window.hpp"

namespace kestrune::shell {

namespace {

constexpr char kScheme[] = "app";
constexpr char kHost[] = "localhost";
constexpr char kStartUri[] = "app://localhost/";
constexpr char kTopDocuments[] = "app://localhost/*";
constexpr char kHandler[] = "kestrune";

// How WebKitGTK carries the transport's messages: a script message handler, whose
// promise brings the answer back.
constexpr std::string_view kChannel = R"js(  const handler = window.webkit.messageHandlers["@HANDLER@"];
  const post = handler.postMessage.bind(handler);
  const deliver = (text, message, onAnswer) => post(text).then(
    (reply) => { if (typeof reply === "string") onAnswer(reply); },
    () => {});)js";

// The primary-button press the next drag starts from.
struct Press {
    bool down = false;
    guint button = 0;
    gdouble xRoot = 0;
    gdouble yRoot = 0;
    guint32 time = 0;
};

// Everything the window's callbacks share. Touched only on the window's thread; answers
// of calls still running when the window has closed find `open` false and go nowhere.
struct WindowState : std::enable_shared_from_this<WindowState> {
    WindowSetup setup;
    std::string key;  // of the current page load
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* manager = nullptr;
    WebKitUserScript* transport = nullptr;  // the one injected, holding `key`
    bool open = false;
    bool shown = false;
    Press press;
    CallPool* calls = nullptr;  // the workers of the page's calls
};

// A call's way back to the page.
struct PendingCall {
    std::shared_ptr<WindowState> state;
    WebKitScriptMessageReply* reply = nullptr;  // one reference, owned
    JSCContext* context = nullptr;              // one reference, owned
    std::optional<std::string> answer;          // nothing: the call gets no answer
};

gboolean deliverAnswer(gpointer data) {
    const std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    if (call->state->open && call->answer) {
        JSCValue* value = jsc_value_new_string(call->context, call->answer->c_str());
        webkit_script_message_reply_return_value(call->reply, value);
        g_object_unref(value);
    }
    // A reply dropped without a value resolves the page's promise with undefined, which
    // the bridge takes for "no answer".
    webkit_script_message_reply_unref(call->reply);
    g_object_unref(call->context);
    return G_SOURCE_REMOVE;
}

void startCall(WindowState& state, PageMessage message, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto* call = new PendingCall{state.shared_from_this(), webkit_script_message_reply_ref(reply),
                                 JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), std::nullopt};
    bool queued = false;
    try {
        queued = startPageCall(*state.calls, state.setup.bindings, std::move(message),
                               [call](std::optional<std::string> answer) {
                                   call->answer = std::move(answer);
                                   // g_idle_add, not g_main_context_invoke: the latter runs the callback
                                   // right here on this thread when the loop is not running.
                                   g_idle_add(deliverAnswer, call);
                               });
        if (!queued) state.setup.bindings->report("a call came after the window closed");
    } catch (const std::exception& error) {
        state.setup.bindings->report(std::string("cannot queue a call: ") + error.what());
    }
    if (!queued) deliverAnswer(call);
}

void startDrag(WindowState& state) {
    if (!state.press.down) return;
    state.press.down = false;
    gtk_window_begin_move_drag(GTK_WINDOW(state.window), static_cast<gint>(state.press.button),
                               static_cast<gint>(state.press.xRoot), static_cast<gint>(state.press.yRoot),
                               state.press.time);
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    const std::string text = raw != nullptr ? raw : "";
    g_free(raw);

    auto message = readPageMessage(text, state.key);
    if (!message) {
        state.setup.bindings->report(message.error().message());
        return TRUE;
    }
    switch (message->kind) {
        case PageMessage::Kind::drag: startDrag(state); break;
        case PageMessage::Kind::call: startCall(state, std::move(*message), value, reply); break;
    }
    return TRUE;
}

// A new key for the next document: the transport with the old one is taken out before
// the new one goes in, and messages that carry the old key are refused from now on.
void installTransport(WindowState& state) {
    state.key = newBridgeKey();
    std::string channel(kChannel);
    channel.replace(channel.find("@HANDLER@"), std::string_view("@HANDLER@").size(), kHandler);
    const std::string source = transportScript(channel, state.key);
    const char* const allowed[] = {kTopDocuments, nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
    if (state.transport != nullptr) {
        webkit_user_content_manager_remove_script(state.manager, state.transport);
        webkit_user_script_unref(state.transport);
    }
    webkit_user_content_manager_add_script(state.manager, script);
    state.transport = script;
}

bool isPageOrigin(const char* uri) {
    if (uri == nullptr) return false;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed == nullptr) return false;
    const bool same = g_ascii_strcasecmp(g_uri_get_scheme(parsed), kScheme) == 0 &&
                      g_strcmp0(g_uri_get_host(parsed), kHost) == 0 && g_uri_get_port(parsed) == -1;
    g_uri_unref(parsed);
    return same;
}

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            if (isPageOrigin(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) return FALSE;
            // Navigations by script and the loads of frames look alike here; which frame a
            // load is for shows only in its response (below), so those pass for now.
            if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_OTHER) return FALSE;
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: webkit_policy_decision_ignore(decision); return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
            if (isPageOrigin(webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response)))) {
                // A document of the page is about to replace the current one: it gets a
                // key of its own, so a key that one document let out opens nothing in
                // the next. Not earlier: a navigation refused here leaves the current
                // document, and its key, in place. The script reaches the web process
                // before the answer to this decision does.
                installTransport(*static_cast<WindowState*>(data));
                return FALSE;
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        default: return FALSE;
    }
}

void serveRequest(WebKitURISchemeRequest* request, gpointer data) {
    const auto& state = *static_cast<WindowState*>(data);
    PageRequest pageRequest;
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) pageRequest.method = method;
    if (const char* path = webkit_uri_scheme_request_get_path(request)) pageRequest.path = path;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        pageRequest.upgrade = soup_message_headers_get_one(headers, "Upgrade") != nullptr;
    }
    PageResponse response = state.setup.pages->serve(pageRequest);
    auto* body = new std::string(std::move(response.body));
    const auto size = static_cast<gint64>(body->size());
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer owned) { delete static_cast<std::string*>(owned); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status),
                                          soup_status_get_phrase(static_cast<guint>(response.status)));
    // The type goes into both: without set_content_type WebKitGTK 2.50 interrupts the
    // load of the document, and the header list, when given, overrides it.
    webkit_uri_scheme_response_set_content_type(reply, std::string(response.contentType()).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
    g_object_unref(stream);
}

void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    if (event != WEBKIT_LOAD_FINISHED || state.shown) return;
    state.shown = true;
    gtk_widget_show(state.window);
}

gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

gboolean onButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    if (event->button == GDK_BUTTON_PRIMARY && event->type == GDK_BUTTON_PRESS) {
        state.press = Press{true, event->button, event->x_root, event->y_root, event->time};
    }
    return FALSE;
}

gboolean onButtonRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    if (event->button == GDK_BUTTON_PRIMARY) state.press.down = false;
    return FALSE;
}

void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    if (!state.open || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    GtkWidget* dialog = gtk_message_dialog_new(state.shown ? GTK_WINDOW(state.window) : nullptr, GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", kCrashText.data());
    gtk_window_set_title(GTK_WINDOW(dialog), kCrashCaption.data());
    gtk_dialog_run(GTK_DIALOG(dialog));
    platform::exitNow(-1);
}

// The window that notices appear over; touched only on the window's thread.
std::weak_ptr<WindowState> noticeWindow;
std::mutex noticeHookMutex;
std::function<void(const std::string&)> noticeHook;

gboolean presentNotice(gpointer data) {
    const std::unique_ptr<std::string> text(static_cast<std::string*>(data));
    const auto state = noticeWindow.lock();
    if (!state || !state->open) {
        (void)platform::writeStandardError(*text + "\n");
        return G_SOURCE_REMOVE;
    }
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(state->window), GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", text->c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), gtk_window_get_title(GTK_WINDOW(state->window)));
    // Not gtk_dialog_run: the page's calls keep being answered while the dialog is open.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
    std::function<void(const std::string&)> hook;
    {
        const std::lock_guard lock(noticeHookMutex);
        hook = noticeHook;
    }
    if (hook) hook(*text);
    return G_SOURCE_REMOVE;
}

void onDestroy(GtkWidget*, gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    state.open = false;
    gtk_main_quit();
}

gboolean onInterrupt(gpointer data) {
    auto& state = *static_cast<WindowState*>(data);
    if (state.open) {
        (void)platform::writeStandardError(kInterruptNotice);
        gtk_widget_destroy(state.window);
    }
    return G_SOURCE_CONTINUE;
}

void setIcons(GtkWindow* window, EmbeddedFiles icons) {
    GList* list = nullptr;
    for (const auto& icon : icons) {
        if (icon.bytes.empty()) continue;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        const bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.bytes.data()),
                                                    icon.bytes.size(), nullptr) &&
                            gdk_pixbuf_loader_close(loader, nullptr);
        if (GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
            list = g_list_append(list, g_object_ref(pixbuf));
        }
        g_object_unref(loader);
    }
    gtk_window_set_icon_list(window, list);
    g_list_free_full(list, g_object_unref);
}

void setBackground(GtkWidget* window, std::uint32_t word) {
    // The word holds red, green and blue from its lowest byte up. Its alpha byte is 0, yet
    // the window is painted opaque: the colour is what shows through the page.
    const std::string css = "window { background-color: rgb(" + std::to_string(word & 0xff) + "," +
                            std::to_string((word >> 8) & 0xff) + "," + std::to_string((word >> 16) & 0xff) + "); }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

WebKitWebContext* newWebContext(WindowState& state) {
    const std::string& folder = state.setup.options.dataDirectory;
    WebKitWebsiteDataManager* data =
        folder.empty() ? webkit_website_data_manager_new_ephemeral()
                       : webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                                         joinPath(folder, "cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // Off by default in this API version; it works under Xvfb and on desktops alike.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    webkit_web_context_register_uri_scheme(context, kScheme, serveRequest, &state, nullptr);
    // Secure, not local: a local scheme breaks module scripts and fetches of the page's
    // own files.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), kScheme);
    return context;
}

WebKitUserContentManager* newContentManager(WindowState& state) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    state.manager = manager;
    g_signal_connect(manager, (std::string("script-message-with-reply-received::") + kHandler).c_str(),
                     G_CALLBACK(onScriptMessage), &state);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, nullptr);
    installTransport(state);
    return manager;
}

// WebKitGTK has no keys of its own for reloading, finding, printing or zooming, and does
// not zoom with Ctrl and the wheel: what is left to switch off is here.
void lockDown(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_web_view_set_zoom_level(view, 1.0);
}

// The DRM render nodes and their kernel drivers (the driver link of the node's device).
std::vector<RenderNode> renderNodes() {
    std::vector<RenderNode> nodes;
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (dir == nullptr) return nodes;
    while (const char* name = g_dir_read_name(dir)) {
        if (!g_str_has_prefix(name, "renderD")) continue;
        RenderNode node{std::string("/dev/dri/") + name, {}};
        const std::string link = std::string("/sys/class/drm/") + name + "/device/driver";
        if (char* target = g_file_read_link(link.c_str(), nullptr)) {
            char* driver = g_path_get_basename(target);
            node.driver = driver;
            g_free(driver);
            g_free(target);
        }
        nodes.push_back(std::move(node));
    }
    g_dir_close(dir);
    return nodes;
}

}  // namespace

void showNotice(const std::string& text) { g_idle_add(presentNotice, new std::string(text)); }

void setNoticeHookForTests(std::function<void(const std::string&)> hook) {
    const std::lock_guard lock(noticeHookMutex);
    noticeHook = std::move(hook);
}

Status runPlatformWindow(const WindowSetup& setup) {
    // Without a GPU, GL is Mesa's software renderer, whose textures and caches cost the
    // web process about 65 MiB more for this page than painting its tiles with the
    // processor, at no gain in speed; with a GPU the page stays on it. Set before the web
    // process starts, which inherits it; a value the user set wins.
    const EnvironmentLookup environment = [](const std::string& name) { return platform::environmentVariable(name); };
    if (wantsCpuRendering(environment, renderNodes())) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    // With NVIDIA's proprietary driver the DMA-BUF renderer shows an empty window.
    if (wantsDmabufRendererOff(environment, nvidiaDriverLoaded())) {
        g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return Error(std::string("cannot open the display ") + (display != nullptr ? display : "(DISPLAY is not set)"));
    }
    if (g_get_prgname() == nullptr) {
        if (auto path = platform::executablePath()) g_set_prgname(stripExtension(baseName(*path)).c_str());
    }

    auto started = CallPool::start(kPageCallLanes);
    if (!started) return started.error();
    std::unique_ptr<CallPool> calls = std::move(*started);
    auto state = std::make_shared<WindowState>();
    state->setup = setup;
    state->calls = calls.get();

    const WindowOptions& options = setup.options;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    state->window = window;
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window), options.frameless ? FALSE : TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable ? TRUE : FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    if (!options.resizable) {
        // Without pinned hints a window that cannot be resized takes the web view's
        // natural height instead of ours. Sizes are logical: GTK applies the scale.
        GdkGeometry hints{};
        hints.min_width = hints.max_width = options.width;
        hints.min_height = hints.max_height = options.height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                      static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    setIcons(GTK_WINDOW(window), setup.icons);
    setBackground(window, options.background);

    WebKitWebContext* context = newWebContext(*state);
    WebKitUserContentManager* manager = newContentManager(*state);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    state->view = view;
    lockDown(view);
    const GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &transparent);

    g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), state.get());
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), state.get());
    g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), state.get());
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), state.get());
    g_signal_connect(view, "button-press-event", G_CALLBACK(onButtonPress), state.get());
    g_signal_connect(view, "button-release-event", G_CALLBACK(onButtonRelease), state.get());
    g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), state.get());

    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    state->open = true;
    noticeWindow = state;

    const guint interrupt = g_unix_signal_add(SIGINT, onInterrupt, state.get());
    const guint terminate = g_unix_signal_add(SIGTERM, onInterrupt, state.get());

    webkit_web_view_load_uri(view, kStartUri);
    if (setup.startup) {
        calls->post(CallLane::blocking,
                    [startup = setup.startup, bindings = setup.bindings, handle = static_cast<ShellContext>(window)] {
                        try {
                            startup(handle);
                        } catch (const std::exception& fault) {
                            bindings->report(std::string("the start-up hook failed: ") + fault.what());
                        } catch (...) {
                            bindings->report("the start-up hook failed: unknown exception");
                        }
                    });
    }

    gtk_main();
    // Answers that come from now on find the window closed and go nowhere.
    endPageCalls(std::move(calls));

    g_source_remove(interrupt);
    g_source_remove(terminate);
    if (state->transport != nullptr) webkit_user_script_unref(state->transport);
    state->transport = nullptr;
    g_object_unref(manager);
    g_object_unref(context);
    return {};
}

}  // namespace kestrune::shell
