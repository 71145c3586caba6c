#pragma once

// The part of WebView2's COM interface that the Windows window uses, declared here
// because no SDK header can be had for this build: interface identifiers, method order
// (the vtable slots) and parameter types as the runtime's binary interface has them.
// Methods the window never calls are declared all the same where a later slot depends
// on them. Only src/shell/wv2 includes this file; the rest of the program sees no COM.
//
// The slots and identifiers are checked by tests/windows/wv2_abi_test.cpp.

#include <objbase.h>
#include <unknwn.h>
#include <windows.h>

#include <cstdint>
#include <utility>

// COM interfaces have no destructor: objects go with their last Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

namespace kestrune::shell::wv2 {

// Signed 64-bit, by pointer from add_*, by value to remove_*.
struct EventToken {
    std::int64_t value;
};

// Alpha first.
struct Color {
    BYTE a;
    BYTE r;
    BYTE g;
    BYTE b;
};

enum WebResourceContext : std::int32_t { kWebResourceContextAll = 0 };

enum ProcessFailedKind : std::int32_t {
    kBrowserProcessExited = 0,
    kRenderProcessExited = 1,
    kRenderProcessUnresponsive = 2,
    kFrameRenderProcessExited = 3,
};

// Interfaces this file only passes around by pointer.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;
struct ICoreWebView2HttpRequestHeaders;
struct ICoreWebView2HttpResponseHeaders;
struct ICoreWebView2Deferral;
struct ICoreWebView2WebMessageReceivedEventArgs;
struct ICoreWebView2WebResourceRequestedEventArgs;
struct ICoreWebView2NavigationStartingEventArgs;
struct ICoreWebView2NavigationCompletedEventArgs;
struct ICoreWebView2NewWindowRequestedEventArgs;
struct ICoreWebView2ProcessFailedEventArgs;
struct IUnusedHandler;  // handler types of events the window does not use
struct IUnusedObject;   // result types the window does not use

// ---- implemented by the window ------------------------------------------------------

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    static constexpr GUID kIid = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
    STDMETHOD(Invoke)(HRESULT errorCode, ICoreWebView2Environment* environment) = 0;  // 3
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    static constexpr GUID kIid = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
    STDMETHOD(Invoke)(HRESULT errorCode, ICoreWebView2Controller* controller) = 0;  // 3
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
    static constexpr GUID kIid = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
    STDMETHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2WebResourceRequestedEventHandler : IUnknown {
    static constexpr GUID kIid = {0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
    STDMETHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2WebResourceRequestedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
    static constexpr GUID kIid = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
    STDMETHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;  // 3
};

struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
    static constexpr GUID kIid = {0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
    STDMETHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2NewWindowRequestedEventHandler : IUnknown {
    static constexpr GUID kIid = {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
    STDMETHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2NewWindowRequestedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
    static constexpr GUID kIid = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
    STDMETHOD(Invoke)(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;  // 3
};

struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
    static constexpr GUID kIid = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
    STDMETHOD(Invoke)(HRESULT errorCode, LPCWSTR id) = 0;  // 3
};

struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
    static constexpr GUID kIid = {0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
    STDMETHOD(Invoke)(HRESULT errorCode, LPCWSTR resultObjectAsJson) = 0;  // 3
};

struct ICoreWebView2EnvironmentOptions : IUnknown {
    static constexpr GUID kIid = {0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
    STDMETHOD(get_AdditionalBrowserArguments)(LPWSTR* value) = 0;            // 3
    STDMETHOD(put_AdditionalBrowserArguments)(LPCWSTR value) = 0;            // 4
    STDMETHOD(get_Language)(LPWSTR* value) = 0;                              // 5
    STDMETHOD(put_Language)(LPCWSTR value) = 0;                              // 6
    STDMETHOD(get_TargetCompatibleBrowserVersion)(LPWSTR* value) = 0;        // 7
    STDMETHOD(put_TargetCompatibleBrowserVersion)(LPCWSTR value) = 0;        // 8
    STDMETHOD(get_AllowSingleSignOnUsingOSPrimaryAccount)(BOOL* allow) = 0;  // 9
    STDMETHOD(put_AllowSingleSignOnUsingOSPrimaryAccount)(BOOL allow) = 0;   // 10
};

// ---- implemented by the runtime -----------------------------------------------------

// Only created (by the environment) and handed back; none of its own methods is called.
struct ICoreWebView2WebResourceResponse : IUnknown {
    static constexpr GUID kIid = {0xaafcc94f, 0xfa27, 0x48fd, {0x97, 0xdf, 0x83, 0x0e, 0xf7, 0x5a, 0xae, 0xc9}};
};

struct ICoreWebView2Environment : IUnknown {
    static constexpr GUID kIid = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
    STDMETHOD(CreateCoreWebView2Controller)
    (HWND parentWindow,
     ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;  // 3
    STDMETHOD(CreateWebResourceResponse)
    (IStream* content, int statusCode, LPCWSTR reasonPhrase, LPCWSTR headers,
     ICoreWebView2WebResourceResponse** response) = 0;                                          // 4
    STDMETHOD(get_BrowserVersionString)(LPWSTR* versionInfo) = 0;                               // 5
    STDMETHOD(add_NewBrowserVersionAvailable)(IUnusedHandler* handler, EventToken* token) = 0;  // 6
    STDMETHOD(remove_NewBrowserVersionAvailable)(EventToken token) = 0;                         // 7
};

struct ICoreWebView2Controller : IUnknown {
    static constexpr GUID kIid = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
    STDMETHOD(get_IsVisible)(BOOL* isVisible) = 0;                                         // 3
    STDMETHOD(put_IsVisible)(BOOL isVisible) = 0;                                          // 4
    STDMETHOD(get_Bounds)(RECT* bounds) = 0;                                               // 5
    STDMETHOD(put_Bounds)(RECT bounds) = 0;                                                // 6
    STDMETHOD(get_ZoomFactor)(double* zoomFactor) = 0;                                     // 7
    STDMETHOD(put_ZoomFactor)(double zoomFactor) = 0;                                      // 8
    STDMETHOD(add_ZoomFactorChanged)(IUnusedHandler* handler, EventToken* token) = 0;      // 9
    STDMETHOD(remove_ZoomFactorChanged)(EventToken token) = 0;                             // 10
    STDMETHOD(SetBoundsAndZoomFactor)(RECT bounds, double zoomFactor) = 0;                 // 11
    STDMETHOD(MoveFocus)(std::int32_t reason) = 0;                                         // 12
    STDMETHOD(add_MoveFocusRequested)(IUnusedHandler* handler, EventToken* token) = 0;     // 13
    STDMETHOD(remove_MoveFocusRequested)(EventToken token) = 0;                            // 14
    STDMETHOD(add_GotFocus)(IUnusedHandler* handler, EventToken* token) = 0;               // 15
    STDMETHOD(remove_GotFocus)(EventToken token) = 0;                                      // 16
    STDMETHOD(add_LostFocus)(IUnusedHandler* handler, EventToken* token) = 0;              // 17
    STDMETHOD(remove_LostFocus)(EventToken token) = 0;                                     // 18
    STDMETHOD(add_AcceleratorKeyPressed)(IUnusedHandler* handler, EventToken* token) = 0;  // 19
    STDMETHOD(remove_AcceleratorKeyPressed)(EventToken token) = 0;                         // 20
    STDMETHOD(get_ParentWindow)(HWND* parentWindow) = 0;                                   // 21
    STDMETHOD(put_ParentWindow)(HWND parentWindow) = 0;                                    // 22
    STDMETHOD(NotifyParentWindowPositionChanged)() = 0;                                    // 23
    STDMETHOD(Close)() = 0;                                                                // 24
    STDMETHOD(get_CoreWebView2)(ICoreWebView2** coreWebView2) = 0;                         // 25
};

struct ICoreWebView2Controller2 : ICoreWebView2Controller {
    static constexpr GUID kIid = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
    STDMETHOD(get_DefaultBackgroundColor)(Color* color) = 0;  // 26
    STDMETHOD(put_DefaultBackgroundColor)(Color color) = 0;   // 27
};

struct ICoreWebView2 : IUnknown {
    static constexpr GUID kIid = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
    STDMETHOD(get_Settings)(ICoreWebView2Settings** settings) = 0;  // 3
    STDMETHOD(get_Source)(LPWSTR* uri) = 0;                         // 4
    STDMETHOD(Navigate)(LPCWSTR uri) = 0;                           // 5
    STDMETHOD(NavigateToString)(LPCWSTR htmlContent) = 0;           // 6
    STDMETHOD(add_NavigationStarting)
    (ICoreWebView2NavigationStartingEventHandler* handler, EventToken* token) = 0;  // 7
    STDMETHOD(remove_NavigationStarting)(EventToken token) = 0;                     // 8
    STDMETHOD(add_ContentLoading)(IUnusedHandler* handler, EventToken* token) = 0;  // 9
    STDMETHOD(remove_ContentLoading)(EventToken token) = 0;                         // 10
    STDMETHOD(add_SourceChanged)(IUnusedHandler* handler, EventToken* token) = 0;   // 11
    STDMETHOD(remove_SourceChanged)(EventToken token) = 0;                          // 12
    STDMETHOD(add_HistoryChanged)(IUnusedHandler* handler, EventToken* token) = 0;  // 13
    STDMETHOD(remove_HistoryChanged)(EventToken token) = 0;                         // 14
    STDMETHOD(add_NavigationCompleted)
    (ICoreWebView2NavigationCompletedEventHandler* handler, EventToken* token) = 0;  // 15
    STDMETHOD(remove_NavigationCompleted)(EventToken token) = 0;                     // 16
    STDMETHOD(add_FrameNavigationStarting)
    (ICoreWebView2NavigationStartingEventHandler* handler,
     EventToken* token) = 0;                                          // 17
    STDMETHOD(remove_FrameNavigationStarting)(EventToken token) = 0;  // 18
    STDMETHOD(add_FrameNavigationCompleted)
    (ICoreWebView2NavigationCompletedEventHandler* handler, EventToken* token) = 0;                        // 19
    STDMETHOD(remove_FrameNavigationCompleted)(EventToken token) = 0;                                      // 20
    STDMETHOD(add_ScriptDialogOpening)(IUnusedHandler* handler, EventToken* token) = 0;                    // 21
    STDMETHOD(remove_ScriptDialogOpening)(EventToken token) = 0;                                           // 22
    STDMETHOD(add_PermissionRequested)(IUnusedHandler* handler, EventToken* token) = 0;                    // 23
    STDMETHOD(remove_PermissionRequested)(EventToken token) = 0;                                           // 24
    STDMETHOD(add_ProcessFailed)(ICoreWebView2ProcessFailedEventHandler* handler, EventToken* token) = 0;  // 25
    STDMETHOD(remove_ProcessFailed)(EventToken token) = 0;                                                 // 26
    STDMETHOD(AddScriptToExecuteOnDocumentCreated)
    (LPCWSTR javaScript, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;     // 27
    STDMETHOD(RemoveScriptToExecuteOnDocumentCreated)(LPCWSTR id) = 0;                                       // 28
    STDMETHOD(ExecuteScript)(LPCWSTR javaScript, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;   // 29
    STDMETHOD(CapturePreview)(std::int32_t imageFormat, IStream* imageStream, IUnusedHandler* handler) = 0;  // 30
    STDMETHOD(Reload)() = 0;                                                                                 // 31
    STDMETHOD(PostWebMessageAsJson)(LPCWSTR webMessageAsJson) = 0;                                           // 32
    STDMETHOD(PostWebMessageAsString)(LPCWSTR webMessageAsString) = 0;                                       // 33
    STDMETHOD(add_WebMessageReceived)
    (ICoreWebView2WebMessageReceivedEventHandler* handler, EventToken* token) = 0;  // 34
    STDMETHOD(remove_WebMessageReceived)(EventToken token) = 0;                     // 35
    STDMETHOD(CallDevToolsProtocolMethod)
    (LPCWSTR methodName, LPCWSTR parametersAsJson,
     IUnusedHandler* handler) = 0;                                                                 // 36
    STDMETHOD(get_BrowserProcessId)(UINT32* value) = 0;                                            // 37
    STDMETHOD(get_CanGoBack)(BOOL* canGoBack) = 0;                                                 // 38
    STDMETHOD(get_CanGoForward)(BOOL* canGoForward) = 0;                                           // 39
    STDMETHOD(GoBack)() = 0;                                                                       // 40
    STDMETHOD(GoForward)() = 0;                                                                    // 41
    STDMETHOD(GetDevToolsProtocolEventReceiver)(LPCWSTR eventName, IUnusedObject** receiver) = 0;  // 42
    STDMETHOD(Stop)() = 0;                                                                         // 43
    STDMETHOD(add_NewWindowRequested)
    (ICoreWebView2NewWindowRequestedEventHandler* handler, EventToken* token) = 0;                    // 44
    STDMETHOD(remove_NewWindowRequested)(EventToken token) = 0;                                       // 45
    STDMETHOD(add_DocumentTitleChanged)(IUnusedHandler* handler, EventToken* token) = 0;              // 46
    STDMETHOD(remove_DocumentTitleChanged)(EventToken token) = 0;                                     // 47
    STDMETHOD(get_DocumentTitle)(LPWSTR* title) = 0;                                                  // 48
    STDMETHOD(AddHostObjectToScript)(LPCWSTR name, VARIANT* object) = 0;                              // 49
    STDMETHOD(RemoveHostObjectFromScript)(LPCWSTR name) = 0;                                          // 50
    STDMETHOD(OpenDevToolsWindow)() = 0;                                                              // 51
    STDMETHOD(add_ContainsFullScreenElementChanged)(IUnusedHandler* handler, EventToken* token) = 0;  // 52
    STDMETHOD(remove_ContainsFullScreenElementChanged)(EventToken token) = 0;                         // 53
    STDMETHOD(get_ContainsFullScreenElement)(BOOL* contains) = 0;                                     // 54
    STDMETHOD(add_WebResourceRequested)
    (ICoreWebView2WebResourceRequestedEventHandler* handler,
     EventToken* token) = 0;                                                                               // 55
    STDMETHOD(remove_WebResourceRequested)(EventToken token) = 0;                                          // 56
    STDMETHOD(AddWebResourceRequestedFilter)(const LPCWSTR uri, const WebResourceContext context) = 0;     // 57
    STDMETHOD(RemoveWebResourceRequestedFilter)(const LPCWSTR uri, const WebResourceContext context) = 0;  // 58
    STDMETHOD(add_WindowCloseRequested)(IUnusedHandler* handler, EventToken* token) = 0;                   // 59
    STDMETHOD(remove_WindowCloseRequested)(EventToken token) = 0;                                          // 60
};

struct ICoreWebView2Settings : IUnknown {
    static constexpr GUID kIid = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
    STDMETHOD(get_IsScriptEnabled)(BOOL* value) = 0;                 // 3
    STDMETHOD(put_IsScriptEnabled)(BOOL value) = 0;                  // 4
    STDMETHOD(get_IsWebMessageEnabled)(BOOL* value) = 0;             // 5
    STDMETHOD(put_IsWebMessageEnabled)(BOOL value) = 0;              // 6
    STDMETHOD(get_AreDefaultScriptDialogsEnabled)(BOOL* value) = 0;  // 7
    STDMETHOD(put_AreDefaultScriptDialogsEnabled)(BOOL value) = 0;   // 8
    STDMETHOD(get_IsStatusBarEnabled)(BOOL* value) = 0;              // 9
    STDMETHOD(put_IsStatusBarEnabled)(BOOL value) = 0;               // 10
    STDMETHOD(get_AreDevToolsEnabled)(BOOL* value) = 0;              // 11
    STDMETHOD(put_AreDevToolsEnabled)(BOOL value) = 0;               // 12
    STDMETHOD(get_AreDefaultContextMenusEnabled)(BOOL* value) = 0;   // 13
    STDMETHOD(put_AreDefaultContextMenusEnabled)(BOOL value) = 0;    // 14
    STDMETHOD(get_AreHostObjectsAllowed)(BOOL* value) = 0;           // 15
    STDMETHOD(put_AreHostObjectsAllowed)(BOOL value) = 0;            // 16
    STDMETHOD(get_IsZoomControlEnabled)(BOOL* value) = 0;            // 17
    STDMETHOD(put_IsZoomControlEnabled)(BOOL value) = 0;             // 18
    STDMETHOD(get_IsBuiltInErrorPageEnabled)(BOOL* value) = 0;       // 19
    STDMETHOD(put_IsBuiltInErrorPageEnabled)(BOOL value) = 0;        // 20
};

struct ICoreWebView2Settings2 : ICoreWebView2Settings {
    static constexpr GUID kIid = {0xee9a0f68, 0xf46c, 0x4e32, {0xac, 0x23, 0xef, 0x8c, 0xac, 0x22, 0x4d, 0x2a}};
    STDMETHOD(get_UserAgent)(LPWSTR* userAgent) = 0;  // 21
    STDMETHOD(put_UserAgent)(LPCWSTR userAgent) = 0;  // 22
};

struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
    static constexpr GUID kIid = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
    STDMETHOD(get_AreBrowserAcceleratorKeysEnabled)(BOOL* value) = 0;  // 23
    STDMETHOD(put_AreBrowserAcceleratorKeysEnabled)(BOOL value) = 0;   // 24
};

struct ICoreWebView2Settings4 : ICoreWebView2Settings3 {
    static constexpr GUID kIid = {0xcb56846c, 0x4168, 0x4d53, {0xb0, 0x4f, 0x03, 0xb6, 0xd6, 0x79, 0x6f, 0xf2}};
    STDMETHOD(get_IsPasswordAutosaveEnabled)(BOOL* value) = 0;  // 25
    STDMETHOD(put_IsPasswordAutosaveEnabled)(BOOL value) = 0;   // 26
    STDMETHOD(get_IsGeneralAutofillEnabled)(BOOL* value) = 0;   // 27
    STDMETHOD(put_IsGeneralAutofillEnabled)(BOOL value) = 0;    // 28
};

struct ICoreWebView2Settings5 : ICoreWebView2Settings4 {
    static constexpr GUID kIid = {0x183e7052, 0x1d03, 0x43a0, {0xab, 0x99, 0x98, 0xe0, 0x43, 0xb6, 0x6b, 0x39}};
    STDMETHOD(get_IsPinchZoomEnabled)(BOOL* value) = 0;  // 29
    STDMETHOD(put_IsPinchZoomEnabled)(BOOL value) = 0;   // 30
};

struct ICoreWebView2Settings6 : ICoreWebView2Settings5 {
    static constexpr GUID kIid = {0x11cb3acd, 0x9bc8, 0x43b8, {0x83, 0xbf, 0xf4, 0x07, 0x53, 0x71, 0x4f, 0x87}};
    STDMETHOD(get_IsSwipeNavigationEnabled)(BOOL* value) = 0;  // 31
    STDMETHOD(put_IsSwipeNavigationEnabled)(BOOL value) = 0;   // 32
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    static constexpr GUID kIid = {0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
    STDMETHOD(get_Source)(LPWSTR* source) = 0;              // 3
    STDMETHOD(get_WebMessageAsJson)(LPWSTR* json) = 0;      // 4
    STDMETHOD(TryGetWebMessageAsString)(LPWSTR* text) = 0;  // 5
};

struct ICoreWebView2WebResourceRequest : IUnknown {
    static constexpr GUID kIid = {0x97055cd4, 0x512c, 0x4264, {0x8b, 0x5f, 0xe3, 0xf4, 0x46, 0xce, 0xa6, 0xa5}};
    STDMETHOD(get_Uri)(LPWSTR* uri) = 0;                                    // 3
    STDMETHOD(put_Uri)(LPCWSTR uri) = 0;                                    // 4
    STDMETHOD(get_Method)(LPWSTR* method) = 0;                              // 5
    STDMETHOD(put_Method)(LPCWSTR method) = 0;                              // 6
    STDMETHOD(get_Content)(IStream** content) = 0;                          // 7
    STDMETHOD(put_Content)(IStream* content) = 0;                           // 8
    STDMETHOD(get_Headers)(ICoreWebView2HttpRequestHeaders** headers) = 0;  // 9
};

struct ICoreWebView2HttpRequestHeaders : IUnknown {
    static constexpr GUID kIid = {0xe86cac0e, 0x5523, 0x465c, {0xb5, 0x36, 0x8f, 0xb9, 0xfc, 0x8c, 0x8c, 0x60}};
    STDMETHOD(GetHeader)(LPCWSTR name, LPWSTR* value) = 0;              // 3
    STDMETHOD(GetHeaders)(LPCWSTR name, IUnusedObject** iterator) = 0;  // 4
    STDMETHOD(Contains)(LPCWSTR name, BOOL* contains) = 0;              // 5
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
    static constexpr GUID kIid = {0x453e667f, 0x12c7, 0x49d4, {0xbe, 0x6d, 0xdd, 0xbe, 0x79, 0x56, 0xf5, 0x7a}};
    STDMETHOD(get_Request)(ICoreWebView2WebResourceRequest** request) = 0;     // 3
    STDMETHOD(get_Response)(ICoreWebView2WebResourceResponse** response) = 0;  // 4
    STDMETHOD(put_Response)(ICoreWebView2WebResourceResponse* response) = 0;   // 5
    STDMETHOD(GetDeferral)(ICoreWebView2Deferral** deferral) = 0;              // 6
    STDMETHOD(get_ResourceContext)(WebResourceContext* context) = 0;           // 7
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
    static constexpr GUID kIid = {0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
    STDMETHOD(get_Uri)(LPWSTR* uri) = 0;                                           // 3
    STDMETHOD(get_IsUserInitiated)(BOOL* value) = 0;                               // 4
    STDMETHOD(get_IsRedirected)(BOOL* value) = 0;                                  // 5
    STDMETHOD(get_RequestHeaders)(ICoreWebView2HttpRequestHeaders** headers) = 0;  // 6
    STDMETHOD(get_Cancel)(BOOL* cancel) = 0;                                       // 7
    STDMETHOD(put_Cancel)(BOOL cancel) = 0;                                        // 8
    STDMETHOD(get_NavigationId)(UINT64* id) = 0;                                   // 9
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
    static constexpr GUID kIid = {0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};
    STDMETHOD(get_IsSuccess)(BOOL* isSuccess) = 0;            // 3
    STDMETHOD(get_WebErrorStatus)(std::int32_t* status) = 0;  // 4
    STDMETHOD(get_NavigationId)(UINT64* id) = 0;              // 5
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
    static constexpr GUID kIid = {0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
    STDMETHOD(get_Uri)(LPWSTR* uri) = 0;                      // 3
    STDMETHOD(put_NewWindow)(ICoreWebView2* newWindow) = 0;   // 4
    STDMETHOD(get_NewWindow)(ICoreWebView2** newWindow) = 0;  // 5
    STDMETHOD(put_Handled)(BOOL handled) = 0;                 // 6
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
    static constexpr GUID kIid = {0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
    STDMETHOD(get_ProcessFailedKind)(ProcessFailedKind* kind) = 0;  // 3
};

// The runtime's own entry point, exported by its EmbeddedBrowserWebView.dll. The first
// parameter is a one-byte C++ `bool` (Microsoft's loader sets only the low byte of the
// register); it is passed here as a 32-bit 0 or 1, which reads the same in that byte.
// runtimeType: 0 an installed (Evergreen) runtime, 1 a fixed-version folder.
using CreateEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(
    int checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
inline constexpr char kCreateEnvironmentExport[] = "CreateWebViewEnvironmentWithOptionsInternal";

// An owned interface pointer: one reference, released when it goes.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr& other) : p_(other.p_) {
        if (p_ != nullptr) p_->AddRef();
    }
    ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ComPtr& operator=(ComPtr other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes a new reference to a pointer it was handed (an event's argument).
    static ComPtr retain(T* p) {
        ComPtr owned;
        owned.p_ = p;
        if (p != nullptr) p->AddRef();
        return owned;
    }

    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // For a call that writes a new reference: drops the old one first.
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // The same object seen as another interface; empty when it has none (an older runtime).
    template <class U>
    ComPtr<U> as() const {
        ComPtr<U> other;
        if (p_ != nullptr) (void)p_->QueryInterface(U::kIid, reinterpret_cast<void**>(other.put()));
        return other;
    }

private:
    T* p_ = nullptr;
};

// A string the runtime handed over, freed with CoTaskMemFree.
class CoString {
public:
    CoString() = default;
    ~CoString() { CoTaskMemFree(p_); }
    CoString(const CoString&) = delete;
    CoString& operator=(const CoString&) = delete;
    LPWSTR* put() {
        CoTaskMemFree(std::exchange(p_, nullptr));
        return &p_;
    }
    const wchar_t* get() const { return p_ != nullptr ? p_ : L""; }

private:
    LPWSTR p_ = nullptr;
};

}  // namespace kestrune::shell::wv2

#pragma GCC diagnostic pop
