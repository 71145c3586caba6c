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
//             "get_Settings", or "settings <slot>".

#include <windows.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "shell/wv2/webview2.hpp"

namespace {

using namespace kestrune::shell::wv2;

wchar_t logPath[MAX_PATH] = {};

void record(const char* format, ...) {
    if (logPath[0] == 0) return;
    if (FILE* file = _wfopen(logPath, L"a")) {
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

HRESULT STDMETHODCALLTYPE createController(Fake*, HWND,
                                           ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
    record("environment 3 CreateCoreWebView2Controller");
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
HRESULT STDMETHODCALLTYPE navigate(Fake*, LPCWSTR uri) {
    record("navigate %ls", uri);
    return S_OK;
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
    if (std::strcmp(mode, "objects") == 0) {
        buildObjects();
        environmentDone = handler;
        SetTimer(nullptr, 0, 10, completeEnvironment);
    }
    return S_OK;
}
