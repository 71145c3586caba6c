#pragma once

// The parts of WebView2's binary interface the stand-in runtime answers beyond what the
// window declares for itself (src/shell/wv2/webview2.hpp): the slots a host may call on
// objects it only passes around, and the navigation-completed pair.

#include "shell/wv2/webview2.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

// Declared but not defined by the window's header.
namespace kestrune::shell::wv2 {

struct ICoreWebView2Deferral : IUnknown {
    static constexpr GUID kIid = {0xc10e7f7b, 0xb585, 0x46f0, {0xa6, 0x23, 0x8b, 0xef, 0xbf, 0x3e, 0x4e, 0xe0}};
    STDMETHOD(Complete)() = 0;  // 3
};

struct ICoreWebView2HttpResponseHeaders : IUnknown {
    static constexpr GUID kIid = {0x03c5ff5a, 0x9b45, 0x4a88, {0x88, 0x1c, 0x89, 0xa9, 0xf3, 0x28, 0x61, 0x9c}};
    STDMETHOD(AppendHeader)(LPCWSTR name, LPCWSTR value) = 0;      // 3
    STDMETHOD(Contains)(LPCWSTR name, BOOL* contains) = 0;         // 4
    STDMETHOD(GetHeader)(LPCWSTR name, LPWSTR* value) = 0;         // 5
    STDMETHOD(GetHeaders)(LPCWSTR name, IUnknown** iterator) = 0;  // 6
    STDMETHOD(GetIterator)(IUnknown** iterator) = 0;               // 7
};

}  // namespace kestrune::shell::wv2

namespace standin {

using namespace kestrune::shell::wv2;

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
    static constexpr GUID kIid = {0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};
    STDMETHOD(get_IsSuccess)(BOOL* isSuccess) = 0;                    // 3
    STDMETHOD(get_WebErrorStatus)(std::int32_t* webErrorStatus) = 0;  // 4
    STDMETHOD(get_NavigationId)(UINT64* navigationId) = 0;            // 5
};

struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
    static constexpr GUID kIid = {0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
    STDMETHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) = 0;  // 3
};

// The response the host makes, with the slots after IUnknown that the window's
// declaration leaves out.
struct WebResourceResponse : ICoreWebView2WebResourceResponse {
    STDMETHOD(get_Content)(IStream** content) = 0;                           // 3
    STDMETHOD(put_Content)(IStream* content) = 0;                            // 4
    STDMETHOD(get_Headers)(ICoreWebView2HttpResponseHeaders** headers) = 0;  // 5
    STDMETHOD(get_StatusCode)(int* statusCode) = 0;                          // 6
    STDMETHOD(put_StatusCode)(int statusCode) = 0;                           // 7
    STDMETHOD(get_ReasonPhrase)(LPWSTR* reasonPhrase) = 0;                   // 8
    STDMETHOD(put_ReasonPhrase)(LPCWSTR reasonPhrase) = 0;                   // 9
};

// The request headers with their setters (slots 6 to 8).
struct RequestHeaders : ICoreWebView2HttpRequestHeaders {
    STDMETHOD(SetHeader)(LPCWSTR name, LPCWSTR value) = 0;  // 6
    STDMETHOD(RemoveHeader)(LPCWSTR name) = 0;              // 7
    STDMETHOD(GetIterator)(IUnusedObject** iterator) = 0;   // 8
};

// The new-window arguments' slots after put_Handled.
struct NewWindowRequestedEventArgs : ICoreWebView2NewWindowRequestedEventArgs {
    STDMETHOD(get_Handled)(BOOL* handled) = 0;                     // 7
    STDMETHOD(get_IsUserInitiated)(BOOL* userInitiated) = 0;       // 8
    STDMETHOD(GetDeferral)(ICoreWebView2Deferral** deferral) = 0;  // 9
    STDMETHOD(get_WindowFeatures)(IUnusedObject** value) = 0;      // 10
};

// The parameter type a method's declaration gives its first argument: the window's
// header may name a handler interface or a placeholder for events it does not use.
template <class Method>
struct FirstParameter;
template <class Class, class First, class... Rest>
struct FirstParameter<HRESULT (STDMETHODCALLTYPE Class::*)(First, Rest...)> {
    using type = First;
};

}  // namespace standin

#pragma GCC diagnostic pop
