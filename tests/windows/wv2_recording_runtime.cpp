// Stands in for a WebView2 runtime's EmbeddedBrowserWebView.dll in the Windows tests
// (never shipped): its entry only writes one line saying how it was called to the file
// KESTRUNE_RECORDING_RUNTIME_LOG names, and fails, so the caller ends with its
// "[WebView2 Error]" line. With KESTRUNE_RECORDING_RUNTIME_PENDING set it succeeds
// instead and never completes: the caller's window stays up, hidden, with its loop
// running, for the tests that close it.
//   checkRunningInstance=<low byte> runtimeType=<n> userDataFolder=<text or (null)>
//   options=<present|(null)> arguments=<the options' browser arguments> handler=<present|(null)>

#include <windows.h>

#include <cstdio>

#include "shell/wv2/webview2.hpp"

using kestrune::shell::wv2::ICoreWebView2EnvironmentOptions;

// As the runtime declares it: the first parameter is a one-byte bool.
extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder,
                                                IUnknown* environmentOptions, IUnknown* handler) {
    wchar_t log[MAX_PATH] = {};
    const bool logged = GetEnvironmentVariableW(L"KESTRUNE_RECORDING_RUNTIME_LOG", log, MAX_PATH) != 0;
    wchar_t* arguments = nullptr;
    if (environmentOptions != nullptr) {
        ICoreWebView2EnvironmentOptions* options = nullptr;
        if (SUCCEEDED(environmentOptions->QueryInterface(ICoreWebView2EnvironmentOptions::kIid,
                                                         reinterpret_cast<void**>(&options)))) {
            options->get_AdditionalBrowserArguments(&arguments);
            options->Release();
        }
    }
    if (FILE* file = logged ? _wfopen(log, L"a") : nullptr) {
        const unsigned char lowByte = *reinterpret_cast<const unsigned char*>(&checkRunningInstance);
        std::fprintf(file,
                     "checkRunningInstance=%u runtimeType=%d userDataFolder=%ls options=%s arguments=%ls handler=%s\n",
                     lowByte, runtimeType, userDataFolder != nullptr ? userDataFolder : L"(null)",
                     environmentOptions != nullptr ? "present" : "(null)", arguments != nullptr ? arguments : L"",
                     handler != nullptr ? "present" : "(null)");
        std::fclose(file);
    }
    CoTaskMemFree(arguments);
    if (GetEnvironmentVariableW(L"KESTRUNE_RECORDING_RUNTIME_PENDING", nullptr, 0) != 0 && handler != nullptr) {
        handler->AddRef();  // kept, as a runtime keeps a completion it has yet to call
        return S_OK;
    }
    return E_FAIL;
}
