// The window on Windows: a frameless Win32 window holding a Microsoft Edge WebView2 web
// view, driven through the runtime's COM interface (src/shell/wv2/webview2.hpp).

#include <shlwapi.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "shell/bridge.hpp"
#include "shell/call_pool.hpp"
#include "shell/page_calls.hpp"
#include "shell/window.hpp"
#include "shell/wv2/frame.hpp"
#include "shell/wv2/runtime.hpp"
#include "shell/wv2/text.hpp"
#include "shell/wv2/webview2.hpp"

// Our COM objects go with their last Release, never by a delete through an interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace kestrune::shell {

namespace {

using namespace wv2;

// The page origin. WebResourceRequested is raised for http and https addresses, and a
// ".localhost" host never leaves the machine even if a request slipped past the filter.
constexpr wchar_t kOrigin[] = L"https://kestrune.localhost";
constexpr wchar_t kStartUri[] = L"https://kestrune.localhost/";
constexpr wchar_t kRequestFilter[] = L"https://kestrune.localhost/*";
constexpr wchar_t kBrowserArguments[] = L"--disable-features=msSmartScreenProtection";

// An answer for the page, carried to the window's thread.
constexpr UINT kAnswerMessage = WM_APP + 1;
// The start of a drag, posted so that the system's modal move loop runs after the web
// message's handler has returned: WebView2 does not support re-entering it.
constexpr UINT kDragMessage = WM_APP + 2;

// How WebView2 carries the transport's messages: web messages both ways, answers
// matched to calls by their identifier.
//
// The key is new for every document. The script registered with the runtime is the same
// for all of them and holds none (a script added now reaches only later documents, with
// no word of when): each document asks for its own once it exists, with a nonce of its
// own, and the shell mints a key per request and drops the one before. Until the answer
// is in, messages wait. The answer goes to the top document, whichever it is by then: a
// document takes only the one bearing its nonce, and stops every key answer before page
// scripts' listeners (registered later) can see it. What touches the answer, and the key
// in the texts sent, was taken before any page script ran.
constexpr std::string_view kKeyRequest = "kestrune-key-request ";
constexpr std::string_view kKeyAnswer = "kestrune-key ";
constexpr std::string_view kChannel =
    R"js(  if (window !== window.top || !window.chrome || !window.chrome.webview) return;
  const webview = window.chrome.webview;
  const post = webview.postMessage.bind(webview);
  const parse = JSON.parse;
  const apply = Reflect.apply;
  const slice = String.prototype.slice;
  const dataOf = Object.getOwnPropertyDescriptor(MessageEvent.prototype, "data").get;
  const stop = Event.prototype.stopImmediatePropagation;
  const random = crypto.getRandomValues(new Uint8Array(16));
  let nonce = "";
  for (let i = 0; i < random.length; i++) nonce += (random[i] + 256).toString(16).slice(1);
  const answerHead = "kestrune-key ";
  const mine = answerHead + nonce + " ";
  // The transport's texts begin {"key":"" (it was given no key): this document's goes in.
  const opening = '{"key":"';
  let current = "";
  const queued = [];
  const waiting = new Map();
  const sendKeyed = (text) => post(opening + current + apply(slice, text, [opening.length]));
  webview.addEventListener("message", (event) => {
    const data = apply(dataOf, event, []);
    if (typeof data !== "string") return;
    if (apply(slice, data, [0, answerHead.length]) === answerHead) {
      apply(stop, event, []);
      if (apply(slice, data, [0, mine.length]) !== mine) return;
      current = apply(slice, data, [mine.length]);
      for (let i = 0; i < queued.length; i++) sendKeyed(queued[i]);
      queued.length = 0;
      return;
    }
    let id;
    try { id = parse(data).id; } catch { return; }
    const onAnswer = waiting.get(id);
    if (onAnswer === undefined) return;
    waiting.delete(id);
    onAnswer(data);
  });
  post("kestrune-key-request " + nonce);
  const deliver = (text, message, onAnswer) => {
    if (typeof message.id === "string") waiting.set(message.id, onAnswer);
    if (current === "") queued.push(text);
    else sendKeyed(text);
  };)js";

// scheme://host[:port] of an address, lower-cased; "" when it has none.
std::wstring originOf(std::wstring_view uri) {
    const auto scheme = uri.find(L"://");
    if (scheme == std::wstring_view::npos) return {};
    const auto end = uri.find_first_of(L"/?#", scheme + 3);
    std::wstring origin(uri.substr(0, end));
    CharLowerBuffW(origin.data(), static_cast<DWORD>(origin.size()));
    return origin;
}

// Where faults of the window's own code are told: the shell's error channel.
std::shared_ptr<const Bindings> faultChannel;

void reportFault(std::string_view where, std::string_view what) {
    if (auto channel = std::atomic_load(&faultChannel))
        channel->report(std::string(where) + " failed: " + std::string(what));
}

// Runs `body`, which must not let an exception out (a COM method, a thread, a window
// procedure): a fault is reported and `failed` returned instead.
template <class Result, class Body>
Result guarded(std::string_view where, Result failed, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& fault) {
        reportFault(where, fault.what());
    } catch (...) {
        reportFault(where, "unknown exception");
    }
    return failed;
}

// A COM object of ours that implements one handler interface by a function.
template <class Interface, class Method = decltype(&Interface::Invoke)>
class Handler;

template <class Interface, class Base, class... Args>
class Handler<Interface, HRESULT (STDMETHODCALLTYPE Base::*)(Args...)> final : public Interface {
public:
    using Function = std::function<HRESULT(Args...)>;
    explicit Handler(Function function) : function_(std::move(function)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, Interface::kIid)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
        return guarded("a WebView2 handler", E_FAIL, [&] { return function_(args...); });
    }

private:
    ~Handler() = default;
    Function function_;
    std::atomic<ULONG> references_{1};
};

template <class Interface>
ComPtr<Interface> handler(typename Handler<Interface>::Function function) {
    ComPtr<Interface> owned;
    *owned.put() = new Handler<Interface>(std::move(function));
    return owned;
}

// The environment's options: the browser arguments, and the oldest runtime we accept.
class EnvironmentOptions final : public ICoreWebView2EnvironmentOptions {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, kIid)) {
            *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return copy(kBrowserArguments, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return copy(L"", value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return guarded("the environment options", E_OUTOFMEMORY,
                       [&] { return copy(widen(kMinimumRuntimeVersion).c_str(), value); });
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (allow == nullptr) return E_POINTER;
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }

private:
    ~EnvironmentOptions() = default;
    // Strings handed out are the caller's, allocated with CoTaskMemAlloc.
    static HRESULT copy(const wchar_t* text, LPWSTR* value) {
        if (value == nullptr) return E_POINTER;
        const std::size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
        *value = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
        if (*value == nullptr) return E_OUTOFMEMORY;
        memcpy(*value, text, bytes);
        return S_OK;
    }
    std::atomic<ULONG> references_{1};
};

struct WindowState {
    WindowSetup setup;
    std::string key;  // of the document that last asked for one; none until then
    HWND window = nullptr;
    bool shown = false;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    CallPool* calls = nullptr;  // the workers of the page's calls
};

// The web view could not be made: nothing to show, the process ends.
[[noreturn]] void webViewFailure(const std::string& message) {
    (void)platform::writeStandardOutput("[WebView2 Error] " + message + "\n");
    platform::exitNow(1);
}

std::string hresultText(HRESULT result) {
    return systemMessage(static_cast<DWORD>(result)) + " (0x" + [&] {
        char hex[9];
        snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(result));
        return std::string(hex);
    }() + ")";
}

void show(WindowState& state) {
    if (state.controller) state.controller->put_IsVisible(TRUE);
    ShowWindow(state.window, SW_SHOW);
    SetForegroundWindow(state.window);
}

void fitToWindow(WindowState& state) {
    if (!state.controller) return;
    RECT bounds{};
    GetClientRect(state.window, &bounds);
    state.controller->put_Bounds(bounds);
}

void startCall(WindowState& state, PageMessage message) {
    const HWND window = state.window;
    const bool queued = startPageCall(
        *state.calls, state.setup.bindings, std::move(message), [window](std::optional<std::string> answer) {
            if (!answer) return;
            auto text = std::make_unique<std::string>(std::move(*answer));
            // The window's thread hands it to the page; a closed window drops it.
            if (PostMessageW(window, kAnswerMessage, 0, reinterpret_cast<LPARAM>(text.get()))) text.release();
        });
    if (!queued) state.setup.bindings->report("a call came after the window closed");
}

HRESULT onWebMessage(WindowState& state, ICoreWebView2WebMessageReceivedEventArgs* args) {
    CoString source;
    args->get_Source(source.put());
    if (originOf(source.get()) != kOrigin) {
        state.setup.bindings->report("Blocked request from unauthorized origin: " + narrow(originOf(source.get())));
        return S_OK;
    }
    CoString raw;
    if (FAILED(args->TryGetWebMessageAsString(raw.put()))) return S_OK;
    const std::string text = narrow(raw.get());
    if (text.starts_with(kKeyRequest)) {
        const std::string nonce = text.substr(kKeyRequest.size());
        if (nonce.size() != 32 || nonce.find_first_not_of("0123456789abcdef") != std::string::npos) {
            state.setup.bindings->report("invalid message: a malformed key request");
            return S_OK;
        }
        // A key for the document that asked; the one before opens nothing from now on.
        state.key = newBridgeKey();
        state.view->PostWebMessageAsString(widen(std::string(kKeyAnswer) + nonce + " " + state.key).c_str());
        return S_OK;
    }
    auto message = readPageMessage(text, state.key);
    if (!message) {
        state.setup.bindings->report(message.error().message());
        return S_OK;
    }
    switch (message->kind) {
        case PageMessage::Kind::drag: PostMessageW(state.window, kDragMessage, 0, 0); break;
        case PageMessage::Kind::call: startCall(state, std::move(*message)); break;
    }
    return S_OK;
}

HRESULT onResourceRequest(WindowState& state, ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return S_OK;
    CoString uri;
    CoString method;
    request->get_Uri(uri.put());
    request->get_Method(method.put());
    const std::wstring_view address = uri.get();
    if (originOf(address) != kOrigin) return S_OK;

    PageRequest pageRequest;
    pageRequest.method = narrow(method.get());
    std::wstring_view path = address.substr(wcslen(kOrigin));
    path = path.substr(0, path.find_first_of(L"?#"));
    pageRequest.path = path.empty() ? "/" : narrow(path);
    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
    if (SUCCEEDED(request->get_Headers(headers.put())) && headers) {
        BOOL upgrade = FALSE;
        headers->Contains(L"Upgrade", &upgrade);
        pageRequest.upgrade = upgrade != FALSE;
    }

    const PageResponse response = state.setup.pages->serve(pageRequest);
    std::string headerLines;
    for (const auto& [name, value] : response.headers) headerLines += name + ": " + value + "\r\n";
    ComPtr<IStream> body;
    *body.put() =
        SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()), static_cast<UINT>(response.body.size()));
    ComPtr<ICoreWebView2WebResourceResponse> reply;
    const std::wstring reason = response.status == 200 ? L"OK" : L"";
    if (SUCCEEDED(state.environment->CreateWebResourceResponse(body.get(), response.status, reason.c_str(),
                                                               widen(headerLines).c_str(), reply.put()))) {
        args->put_Response(reply.get());
    }
    return S_OK;
}

HRESULT onProcessFailed(WindowState& state, ICoreWebView2ProcessFailedEventArgs* args) {
    ProcessFailedKind kind = kBrowserProcessExited;
    args->get_ProcessFailedKind(&kind);
    if (kind == kBrowserProcessExited) {
        MessageBoxW(state.window, widen(kCrashText).c_str(), widen(kCrashCaption).c_str(), MB_OK | MB_ICONERROR);
        platform::exitNow(-1);
    }
    // A renderer that went away is not reloaded; the page's host stays in sight.
    if (kind == kRenderProcessExited) show(state);
    return S_OK;
}

// The web view's settings. Any that cannot be applied ends the start before a page is
// shown: the runtime's defaults have developer tools and the context menu on.
Status lockDown(ICoreWebView2* view) {
    ComPtr<ICoreWebView2Settings> settings;
    if (const HRESULT got = view->get_Settings(settings.put()); FAILED(got) || !settings) {
        return Error("cannot read the web view's settings: " + hresultText(FAILED(got) ? got : E_POINTER));
    }
    std::string failed;
    const auto apply = [&](const char* name, HRESULT result) {
        if (FAILED(result) && failed.empty()) failed = std::string(name) + ": " + hresultText(result);
    };
    apply("IsWebMessageEnabled", settings->put_IsWebMessageEnabled(TRUE));
    apply("AreDevToolsEnabled", settings->put_AreDevToolsEnabled(FALSE));
    apply("AreDefaultContextMenusEnabled", settings->put_AreDefaultContextMenusEnabled(FALSE));
    apply("IsStatusBarEnabled", settings->put_IsStatusBarEnabled(FALSE));
    apply("IsZoomControlEnabled", settings->put_IsZoomControlEnabled(FALSE));
    apply("AreHostObjectsAllowed", settings->put_AreHostObjectsAllowed(FALSE));
    // Newer settings, on runtimes that have them.
    if (auto three = settings.as<ICoreWebView2Settings3>()) {
        apply("AreBrowserAcceleratorKeysEnabled", three->put_AreBrowserAcceleratorKeysEnabled(FALSE));
    }
    if (auto five = settings.as<ICoreWebView2Settings5>())
        apply("IsPinchZoomEnabled", five->put_IsPinchZoomEnabled(TRUE));
    if (auto six = settings.as<ICoreWebView2Settings6>()) {
        apply("IsSwipeNavigationEnabled", six->put_IsSwipeNavigationEnabled(FALSE));
    }
    if (!failed.empty()) return Error("cannot apply the web view setting " + failed);
    return {};
}

// Navigations of the top document and of frames stay on the page origin.
HRESULT keepToPageOrigin(ICoreWebView2NavigationStartingEventArgs* args) {
    CoString uri;
    if (FAILED(args->get_Uri(uri.put())) || originOf(uri.get()) != kOrigin) args->put_Cancel(TRUE);
    return S_OK;
}

HRESULT onController(WindowState& state, HRESULT result, ICoreWebView2Controller* created) {
    if (FAILED(result) || created == nullptr) webViewFailure("cannot create the web view: " + hresultText(result));
    state.controller = ComPtr<ICoreWebView2Controller>::retain(created);
    if (FAILED(created->get_CoreWebView2(state.view.put())) || !state.view) {
        webViewFailure("the web view has no CoreWebView2");
    }
    ICoreWebView2* view = state.view.get();
    if (auto second = state.controller.as<ICoreWebView2Controller2>()) {
        second->put_DefaultBackgroundColor(Color{0, 0, 0, 0});
    }
    created->put_ZoomFactor(1.0);
    fitToWindow(state);
    if (auto locked = lockDown(view); !locked) webViewFailure(locked.error().message());

    WindowState* at = &state;
    EventToken token{};
    // No key in the script: every document asks for its own (kChannel).
    const std::string transport = transportScript(kChannel, "");
    view->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler>([at](ICoreWebView2*,
                                                                  ICoreWebView2WebMessageReceivedEventArgs* args) {
            return onWebMessage(*at, args);
        }).get(),
        &token);
    view->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>([at](ICoreWebView2*,
                                                                    ICoreWebView2WebResourceRequestedEventArgs* args) {
            return onResourceRequest(*at, args);
        }).get(),
        &token);
    view->AddWebResourceRequestedFilter(kRequestFilter, kWebResourceContextAll);
    view->add_NavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler>([](ICoreWebView2*,
                                                                ICoreWebView2NavigationStartingEventArgs* args) {
            return keepToPageOrigin(args);
        }).get(),
        &token);
    view->add_FrameNavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler>([](ICoreWebView2*,
                                                                ICoreWebView2NavigationStartingEventArgs* args) {
            return keepToPageOrigin(args);
        }).get(),
        &token);
    // The first navigation's end shows the window, whether or not the page's scripts
    // ran: a page that failed must not leave a hidden window nobody can close.
    view->add_NavigationCompleted(
        handler<ICoreWebView2NavigationCompletedEventHandler>([at](ICoreWebView2*,
                                                                   ICoreWebView2NavigationCompletedEventArgs*) {
            if (!at->shown) {
                at->shown = true;
                show(*at);
            }
            return S_OK;
        }).get(),
        &token);
    view->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler>([](ICoreWebView2*,
                                                                ICoreWebView2NewWindowRequestedEventArgs* args) {
            args->put_Handled(TRUE);  // and no window given: none opens
            return S_OK;
        }).get(),
        &token);
    view->add_ProcessFailed(
        handler<ICoreWebView2ProcessFailedEventHandler>([at](ICoreWebView2*,
                                                             ICoreWebView2ProcessFailedEventArgs* args) {
            return onProcessFailed(*at, args);
        }).get(),
        &token);
    // The first document must have the transport: the page is loaded once the runtime
    // has taken the script.
    const HRESULT added = view->AddScriptToExecuteOnDocumentCreated(
        widen(transport).c_str(),
        handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>([at](HRESULT done, LPCWSTR) {
            if (FAILED(done)) webViewFailure("cannot add the page's transport script: " + hresultText(done));
            if (const HRESULT navigated = at->view->Navigate(kStartUri); FAILED(navigated)) {
                webViewFailure("cannot load the page: " + hresultText(navigated));
            }
            return S_OK;
        }).get());
    if (FAILED(added)) webViewFailure("cannot add the page's transport script: " + hresultText(added));
    return S_OK;
}

HRESULT onEnvironment(WindowState& state, HRESULT result, ICoreWebView2Environment* created) {
    if (FAILED(result) || created == nullptr) {
        webViewFailure("cannot create the web view's environment: " + hresultText(result));
    }
    state.environment = ComPtr<ICoreWebView2Environment>::retain(created);
    WindowState* at = &state;
    const HRESULT started = created->CreateCoreWebView2Controller(
        state.window,
        handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>([at](HRESULT done,
                                                                                ICoreWebView2Controller* controller) {
            return onController(*at, done, controller);
        }).get());
    if (FAILED(started)) webViewFailure("cannot create the web view: " + hresultText(started));
    return S_OK;
}

// Starts the environment through the runtime's own export, found as Microsoft's loader
// finds it; the rest follows on the window's thread as the runtime calls back. The
// library stays loaded for the life of the process: the runtime's objects and timers
// live in it, and nothing here could tell when the last of them is gone.
void startWebView(WindowState& state) {
    auto runtime = findRuntime(systemRuntimeSources());
    if (!runtime) webViewFailure(runtime.error().message());
    const std::string& library = runtime->library;
    HMODULE module = LoadLibraryW(widen(library).c_str());
    if (module == nullptr) webViewFailure("cannot load " + library + ": " + systemMessage(GetLastError()));
    auto create = reinterpret_cast<CreateEnvironmentInternal>(
        reinterpret_cast<void*>(GetProcAddress(module, kCreateEnvironmentExport)));
    if (create == nullptr) webViewFailure(library + " has no " + kCreateEnvironmentExport);

    const std::string& folder = state.setup.options.dataDirectory;
    if (!folder.empty()) {
        if (auto made = platform::createDirectories(folder); !made) webViewFailure(made.error().message());
    }
    ComPtr<ICoreWebView2EnvironmentOptions> options;
    *options.put() = new EnvironmentOptions();
    WindowState* at = &state;
    const HRESULT started = create(
        1, runtime->runtimeType, folder.empty() ? nullptr : widen(folder).c_str(), options.get(),
        handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>([at](
                                                                                HRESULT result,
                                                                                ICoreWebView2Environment* environment) {
            return onEnvironment(*at, result, environment);
        }).get());
    if (FAILED(started)) webViewFailure("cannot create the web view's environment: " + hresultText(started));
}

std::atomic<HWND> interruptTarget{nullptr};
// Set once the window run has shut the window and the web view down.
HANDLE windowRunDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);

// Runs on a thread the system starts. Ctrl+C and Ctrl+Break only ask the window to close.
// For a closing console, a log-off or a shut-down the system ends the process as soon as
// this returns: it waits instead until the window's thread has closed everything, and
// the process then ends with the window run's own exit code.
BOOL WINAPI onConsoleEvent(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    if (HWND window = interruptTarget.load()) {
        (void)platform::writeStandardError(kInterruptNotice);
        PostMessageW(window, WM_CLOSE, 0, 0);
    }
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    WaitForSingleObject(windowRunDone, INFINITE);
    Sleep(INFINITE);
    return TRUE;
}

LRESULT handleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (frameMessage(window, message, wParam, lParam, result)) return result;
    auto* state = reinterpret_cast<WindowState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
        case kAnswerMessage: {
            const std::unique_ptr<std::string> answer(reinterpret_cast<std::string*>(lParam));
            if (state != nullptr && state->view) state->view->PostWebMessageAsString(widen(*answer).c_str());
            return 0;
        }
        case kDragMessage: beginDrag(window); return 0;
        case WM_SIZE:
            if (state != nullptr) fitToWindow(*state);
            break;
        case WM_MOVE:
            if (state != nullptr && state->controller) state->controller->NotifyParentWindowPositionChanged();
            break;
        // Log-off, shut-down, or an installer's restart manager: the session may end any
        // time after WM_ENDSESSION returns, so the window closes in order before that.
        case WM_QUERYENDSESSION: return TRUE;
        case WM_ENDSESSION:
            if (wParam != FALSE && IsWindow(window)) {
                (void)platform::writeStandardError(kInterruptNotice);
                DestroyWindow(window);
            }
            return 0;
        case WM_DESTROY:
            interruptTarget.store(nullptr);
            if (state != nullptr && state->controller) state->controller->Close();
            PostQuitMessage(0);
            return 0;
        default: break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    return guarded("the window procedure", LRESULT{0}, [&] { return handleMessage(window, message, wParam, lParam); });
}

}  // namespace

Status runPlatformWindow(const WindowSetup& setup) {
    if (auto aware = declareDpiAware(); !aware) return aware;
    if (auto runtime = ensureRuntime(); !runtime) return runtime;

    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(com) && com != RPC_E_CHANGED_MODE) webViewFailure("cannot initialise COM: " + hresultText(com));

    std::atomic_store(&faultChannel, setup.bindings);
    auto started = CallPool::start(kPageCallLanes);
    if (!started) return started.error();
    std::unique_ptr<CallPool> calls = std::move(*started);
    WindowState state;
    state.setup = setup;
    state.calls = calls.get();
    auto window = createFrame(setup.options, windowProcedure, &state);
    if (!window) return window.error();
    state.window = *window;
    interruptTarget.store(state.window);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);

    startWebView(state);
    if (setup.startup) {
        calls->post(CallLane::blocking, [startup = setup.startup, handle = static_cast<ShellContext>(state.window)] {
            guarded("the start-up hook", 0, [&] {
                startup(handle);
                return 0;
            });
        });
    }

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The console handler stays: an event from now on waits for the end below.
    state.view.reset();
    state.controller.reset();
    state.environment.reset();
    // Answers that come from now on find no window and are dropped.
    endPageCalls(std::move(calls));
    if (SUCCEEDED(com)) CoUninitialize();
    SetEvent(windowRunDone);
    return {};
}

}  // namespace kestrune::shell

#pragma GCC diagnostic pop
