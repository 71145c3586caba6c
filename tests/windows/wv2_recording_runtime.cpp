// Stands in for a WebView2 runtime's EmbeddedBrowserWebView.dll in the Windows tests
// (never shipped). Its entry writes one line saying how it was called to the file
// KESTRUNE_RECORDING_RUNTIME_LOG names:
//   checkRunningInstance=<low byte> runtimeType=<n> userDataFolder=<text or (null)>
//   options=<present|(null)> arguments=<the options' browser arguments> handler=<present|(null)>
// and then, by KESTRUNE_RECORDING_RUNTIME_MODE:
//   (unset)   fails (E_FAIL), so the caller ends with its "[WebView2 Error]" line;
//   pending   succeeds and never completes: the caller's window stays up, hidden, with
//             its loop running, for the tests that close it;
//   objects   completes, later and on the caller's thread, with an environment, a
//             controller, a web view and its settings that only record, one line each,
//             what the caller asks of them ("view 34" for slot 34 of ICoreWebView2,
//             "settings 12 0" for a setter and its value, "navigate <uri>"). No page
//             ever loads. KESTRUNE_RECORDING_RUNTIME_FAULT makes one call fail:
//             "get_Settings", or "settings <slot>";
//   drive     the same, and once the page is asked for, plays the runtime's part in
//             front of the window's handlers and records what they do: navigations of
//             frames and of the top document, key requests and keyed messages, a drag,
//             a message of another origin, then the navigation's end (see drive()).

#include <windows.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "shell/wv2/webview2.hpp"

namespace {

using namespace kestrune::shell::wv2;

wchar_t logPath[MAX_PATH] = {};

void record(const char* format, ...) {
    if (logPath[0] == 0) return;
    // One line at a time, and a moment's refusal to open (the test's tools may be reading
    // the file) is waited out: a lost line would read as a call the window never made.
    static std::mutex lock;
    const std::lock_guard<std::mutex> held(lock);
    FILE* file = nullptr;
    for (int tries = 0; file == nullptr && tries < 100; ++tries) {
        file = _wfopen(logPath, L"a");
        if (file == nullptr) Sleep(10);
    }
    if (file != nullptr) {
        va_list args;
        va_start(args, format);
        std::vfprintf(file, format, args);
        va_end(args);
        std::fputc('\n', file);
        std::fclose(file);
    }
}

bool faultIs(const char* what) {
    const char* fault = std::getenv("KESTRUNE_RECORDING_RUNTIME_FAULT");
    return fault != nullptr && std::strcmp(fault, what) == 0;
}

// A recording object: a vtable of slots that note their call. They live as long as the
// process, so AddRef and Release only count.
struct Fake {
    const void* const* vtable;
    const char* name;
};

HRESULT STDMETHODCALLTYPE queryInterface(Fake*, REFIID, void** object) {
    *object = nullptr;
    return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE addRef(Fake*) { return 2; }
ULONG STDMETHODCALLTYPE release(Fake*) { return 1; }

// Any other slot: noted with its first argument (a setter's value), and fine.
template <int Slot>
HRESULT STDMETHODCALLTYPE slot(Fake* self, INT_PTR first) {
    if (std::strcmp(self->name, "settings") == 0) {
        char fault[32];
        std::snprintf(fault, sizeof fault, "settings %d", Slot);
        record("settings %d %d", Slot, static_cast<int>(first));
        return faultIs(fault) ? E_FAIL : S_OK;
    }
    record("%s %d", self->name, Slot);
    return S_OK;
}

template <int... Slots>
constexpr auto table(std::integer_sequence<int, Slots...>) {
    return std::array<const void*, sizeof...(Slots)>{reinterpret_cast<const void*>(&slot<Slots>)...};
}

template <std::size_t Size>
struct VTable {
    std::array<const void*, Size> slots = table(std::make_integer_sequence<int, Size>());
    VTable() {
        slots[0] = reinterpret_cast<const void*>(&queryInterface);
        slots[1] = reinterpret_cast<const void*>(&addRef);
        slots[2] = reinterpret_cast<const void*>(&release);
    }
};

VTable<8> environmentTable;
VTable<26> controllerTable;
VTable<61> viewTable;
VTable<21> settingsTable;
Fake environment{nullptr, "environment"};
Fake controller{nullptr, "controller"};
Fake view{nullptr, "view"};
Fake settings{nullptr, "settings"};

// The window's handlers the drive calls, and what it posted to the page.
ICoreWebView2NavigationStartingEventHandler* navigationStarting = nullptr;
ICoreWebView2NavigationStartingEventHandler* frameNavigationStarting = nullptr;
ICoreWebView2NavigationCompletedEventHandler* navigationCompleted = nullptr;
ICoreWebView2WebMessageReceivedEventHandler* webMessageReceived = nullptr;
HWND parentWindow = nullptr;
wchar_t posted[4][256] = {};
int postedCount = 0;

// Completions run later, from the caller's own message loop, as a runtime's do.
ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* environmentDone = nullptr;
ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* controllerDone = nullptr;
ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* scriptDone = nullptr;

void CALLBACK completeEnvironment(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    environmentDone->Invoke(S_OK, reinterpret_cast<ICoreWebView2Environment*>(&environment));
}
void CALLBACK completeController(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    controllerDone->Invoke(S_OK, reinterpret_cast<ICoreWebView2Controller*>(&controller));
}
void CALLBACK completeScript(HWND, UINT, UINT_PTR timer, DWORD) {
    KillTimer(nullptr, timer);
    scriptDone->Invoke(S_OK, L"script-1");
}

HRESULT STDMETHODCALLTYPE createController(Fake*, HWND parent,
                                           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
    record("environment 3 CreateCoreWebView2Controller");
    parentWindow = parent;
    done->AddRef();
    controllerDone = done;
    SetTimer(nullptr, 0, 10, completeController);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE getCoreWebView2(Fake*, Fake** out) {
    record("controller 25 get_CoreWebView2");
    *out = &view;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE getSettings(Fake*, Fake** out) {
    record("view 3 get_Settings");
    if (faultIs("get_Settings")) return E_FAIL;
    *out = &settings;
    return S_OK;
}
void CALLBACK drive(HWND, UINT, UINT_PTR timer, DWORD);

HRESULT STDMETHODCALLTYPE navigate(Fake*, LPCWSTR uri) {
    record("navigate %ls", uri);
    const char* mode = std::getenv("KESTRUNE_RECORDING_RUNTIME_MODE");
    if (mode != nullptr && std::strcmp(mode, "drive") == 0) SetTimer(nullptr, 0, 10, drive);
    return S_OK;
}

// add_* of the events the drive raises: the handler kept, a token written.
template <int Slot, class Handler>
HRESULT STDMETHODCALLTYPE addHandler(Fake*, Handler* handler, EventToken* token) {
    record("view %d", Slot);
    handler->AddRef();
    if constexpr (Slot == 7) navigationStarting = handler;
    if constexpr (Slot == 15) navigationCompleted = handler;
    if constexpr (Slot == 17) frameNavigationStarting = handler;
    if constexpr (Slot == 34) webMessageReceived = handler;
    token->value = Slot;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE postWebMessageAsString(Fake*, LPCWSTR text) {
    if (postedCount < 4) wcsncpy(posted[postedCount++], text, 255);
    return S_OK;
}

LPWSTR coString(const wchar_t* text) {
    const std::size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    std::memcpy(copy, text, bytes);
    return copy;
}

// The arguments of the events the drive raises: a source or address and a text.
struct Args {
    const void* const* vtable;
    const wchar_t* source;
    const wchar_t* text;
    BOOL cancel;
};
HRESULT STDMETHODCALLTYPE argsSource(Args* self, LPWSTR* out) {
    *out = coString(self->source);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE argsText(Args* self, LPWSTR* out) {
    *out = coString(self->text);
    return S_OK;
}
HRESULT STDMETHODCALLTYPE argsPutCancel(Args* self, BOOL cancel) {
    self->cancel = cancel;
    return S_OK;
}
HRESULT STDMETHODCALLTYPE argsIsSuccess(Args*, BOOL* success) {
    *success = TRUE;
    return S_OK;
}
VTable<6> messageArgsTable;
VTable<10> navigationArgsTable;
VTable<6> completedArgsTable;

// Whether the window began a move of itself while its message handler ran, or after.
bool inHandler = false;
bool movedInHandler = false;
bool movedAfter = false;
LRESULT CALLBACK watchMessages(int code, WPARAM wParam, LPARAM lParam) {
    const auto* sent = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (code == HC_ACTION && sent->hwnd == parentWindow && sent->message == WM_NCLBUTTONDOWN) {
        (inHandler ? movedInHandler : movedAfter) = true;
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void message(const wchar_t* source, const std::wstring& text) {
    messageArgsTable.slots[3] = reinterpret_cast<const void*>(&argsSource);
    messageArgsTable.slots[5] = reinterpret_cast<const void*>(&argsText);
    Args args{messageArgsTable.slots.data(), source, text.c_str(), FALSE};
    inHandler = true;
    webMessageReceived->Invoke(reinterpret_cast<ICoreWebView2*>(&view),
                               reinterpret_cast<ICoreWebView2WebMessageReceivedEventArgs*>(&args));
    inHandler = false;
}

int navigation(ICoreWebView2NavigationStartingEventHandler* handler, const wchar_t* uri) {
    navigationArgsTable.slots[3] = reinterpret_cast<const void*>(&argsSource);
    navigationArgsTable.slots[8] = reinterpret_cast<const void*>(&argsPutCancel);
    Args args{navigationArgsTable.slots.data(), uri, L"", FALSE};
    handler->Invoke(reinterpret_cast<ICoreWebView2*>(&view),
                    reinterpret_cast<ICoreWebView2NavigationStartingEventArgs*>(&args));
    return args.cancel != FALSE ? 1 : 0;
}

// The key in "kestrune-key <nonce> <key>", or "" when the text is not that.
std::wstring keyIn(const wchar_t* answer, const std::wstring& nonce) {
    const std::wstring head = L"kestrune-key " + nonce + L" ";
    const std::wstring text = answer;
    return text.rfind(head, 0) == 0 ? text.substr(head.size()) : std::wstring();
}

std::wstring keyed(const std::wstring& key, const std::wstring& rest) {
    return L"{\"key\":\"" + key + L"\",\"origin\":\"https://kestrune.localhost\"," + rest + L"}";
}

int driveStep = 0;

void CALLBACK drive(HWND, UINT, UINT_PTR timer, DWORD) {
    const wchar_t* page = L"https://kestrune.localhost/";
    const wchar_t* elsewhere = L"https://elsewhere.example/";
    const std::wstring firstNonce(32, L'1');
    const std::wstring secondNonce(32, L'2');
    if (driveStep++ == 0) {
        record("visible before the navigation's end %d", IsWindowVisible(parentWindow) ? 1 : 0);
        record("top document to another origin: cancelled %d", navigation(navigationStarting, elsewhere));
        record("top document on the page origin: cancelled %d",
               navigation(navigationStarting, L"https://kestrune.localhost/index.html"));
        record("frame of another origin: cancelled %d", navigation(frameNavigationStarting, elsewhere));
        record("frame of the page origin: cancelled %d",
               navigation(frameNavigationStarting, L"https://kestrune.localhost/frame.html"));
        message(page, L"kestrune-key-request " + firstNonce);
        message(page, L"kestrune-key-request " + secondNonce);
        const std::wstring firstKey = keyIn(posted[0], firstNonce);
        const std::wstring secondKey = keyIn(posted[1], secondNonce);
        record("a key for each request %d, a new one for the second %d",
               firstKey.size() == 32 && secondKey.size() == 32 ? 1 : 0, firstKey != secondKey ? 1 : 0);
        // The first key opens nothing now; the second calls App.OS.
        const std::wstring call = L"\"kind\":\"call\",\"name\":\"App.OS\",\"args\":[],\"id\":";
        message(page, keyed(firstKey, call + L"\"App.OS-1\""));
        message(page, keyed(secondKey, call + L"\"App.OS-2\""));
        message(elsewhere, keyed(secondKey, call + L"\"App.OS-3\""));
        SetWindowsHookExW(WH_CALLWNDPROC, watchMessages, nullptr, GetCurrentThreadId());
        message(page, keyed(secondKey, L"\"kind\":\"drag\""));
        return;
    }
    // The answer and the drag come through the window's loop meanwhile.
    if (driveStep < 20 && postedCount < 3) return;
    KillTimer(nullptr, timer);
    record("answers posted: %ls", postedCount > 2 ? posted[2] : L"none");
    record("the move began in the message's handler %d, after it %d", movedInHandler ? 1 : 0, movedAfter ? 1 : 0);
    completedArgsTable.slots[3] = reinterpret_cast<const void*>(&argsIsSuccess);
    Args args{completedArgsTable.slots.data(), page, L"", FALSE};
    navigationCompleted->Invoke(reinterpret_cast<ICoreWebView2*>(&view),
                                reinterpret_cast<ICoreWebView2NavigationCompletedEventArgs*>(&args));
    record("visible after the navigation's end %d", IsWindowVisible(parentWindow) ? 1 : 0);
}
HRESULT STDMETHODCALLTYPE addScript(Fake*, LPCWSTR,
                                    ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
    record("view 27 AddScriptToExecuteOnDocumentCreated");
    done->AddRef();
    scriptDone = done;
    SetTimer(nullptr, 0, 10, completeScript);
    return S_OK;
}

void buildObjects() {
    environmentTable.slots[3] = reinterpret_cast<const void*>(&createController);
    controllerTable.slots[25] = reinterpret_cast<const void*>(&getCoreWebView2);
    viewTable.slots[3] = reinterpret_cast<const void*>(&getSettings);
    viewTable.slots[5] = reinterpret_cast<const void*>(&navigate);
    viewTable.slots[27] = reinterpret_cast<const void*>(&addScript);
    viewTable.slots[7] = reinterpret_cast<const void*>(&addHandler<7, ICoreWebView2NavigationStartingEventHandler>);
    viewTable.slots[15] = reinterpret_cast<const void*>(&addHandler<15, ICoreWebView2NavigationCompletedEventHandler>);
    viewTable.slots[17] = reinterpret_cast<const void*>(&addHandler<17, ICoreWebView2NavigationStartingEventHandler>);
    viewTable.slots[33] = reinterpret_cast<const void*>(&postWebMessageAsString);
    viewTable.slots[34] = reinterpret_cast<const void*>(&addHandler<34, ICoreWebView2WebMessageReceivedEventHandler>);
    environment.vtable = environmentTable.slots.data();
    controller.vtable = controllerTable.slots.data();
    view.vtable = viewTable.slots.data();
    settings.vtable = settingsTable.slots.data();
}

}  // namespace

// As the runtime declares it: the first parameter is a one-byte bool.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder,
                                                IUnknown* environmentOptions,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    GetEnvironmentVariableW(L"KESTRUNE_RECORDING_RUNTIME_LOG", logPath, MAX_PATH);
    wchar_t* arguments = nullptr;
    if (environmentOptions != nullptr) {
        ICoreWebView2EnvironmentOptions* options = nullptr;
        if (SUCCEEDED(environmentOptions->QueryInterface(ICoreWebView2EnvironmentOptions::kIid,
                                                         reinterpret_cast<void**>(&options)))) {
            options->get_AdditionalBrowserArguments(&arguments);
            options->Release();
        }
    }
    const unsigned char lowByte = *reinterpret_cast<const unsigned char*>(&checkRunningInstance);
    record("checkRunningInstance=%u runtimeType=%d userDataFolder=%ls options=%s arguments=%ls handler=%s", lowByte,
           runtimeType, userDataFolder != nullptr ? userDataFolder : L"(null)",
           environmentOptions != nullptr ? "present" : "(null)", arguments != nullptr ? arguments : L"",
           handler != nullptr ? "present" : "(null)");
    CoTaskMemFree(arguments);

    const char* mode = std::getenv("KESTRUNE_RECORDING_RUNTIME_MODE");
    if (mode == nullptr || handler == nullptr) return E_FAIL;
    handler->AddRef();  // kept, as a runtime keeps a completion it has yet to call
    if (std::strcmp(mode, "objects") == 0 || std::strcmp(mode, "drive") == 0) {
        buildObjects();
        environmentDone = handler;
        SetTimer(nullptr, 0, 10, completeEnvironment);
    }
    return S_OK;
}
